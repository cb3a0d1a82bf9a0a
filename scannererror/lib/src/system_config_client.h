// SPDX-License-Identifier: Apache-2.0
#pragma once

// SystemConfigClient: tells the state whether a scanner and an automatic
// document feeder are fitted. It reads both answers from the system
// configuration service the first time either is asked and keeps them for
// its lifetime.
//
// When the answers cannot be had (the service cannot be reached, refuses the
// session, or the session holds no scanner configuration) it answers "not
// fitted" and stays unloaded, so that the next question asks again. The
// outage is reported once, when it starts, by a fatal report saying what was
// missing; the questions during it ask again quietly. Answers once read are
// kept, so a later outage is met by the client of a later connect, which
// reports it anew. A session that was opened is always ended.
//
// Thread affinity: the module's active object only.

#include <memory>

#include "active_object.h"

namespace zelvo::lumet::raxas::scannererror {

class SystemConfigClient {
 public:
  explicit SystemConfigClient(std::shared_ptr<ao::IActiveObject> activeObject);

  bool scannerPresent();
  bool adfPresent();

 private:
  struct InnerData {
    bool loaded = false;
    bool scannerPresent = false;
    bool adfPresent = false;
    // Whether the outage in progress has been reported.
    bool outageReported = false;
  };

  void load();

  std::shared_ptr<ao::IActiveObject> activeObject;
  ao::Inner<InnerData> inner;
};

}  // namespace zelvo::lumet::raxas::scannererror

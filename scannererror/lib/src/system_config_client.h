#pragma once

// SystemConfigClient: tells the state whether a scanner and an automatic
// document feeder are fitted. It reads both answers from the system
// configuration service the first time either is asked and keeps them for
// its lifetime.
//
// When the service cannot be reached it makes a fatal report, answers "not
// fitted" and stays unloaded, so that the next question asks again.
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
  };

  void load();

  std::shared_ptr<ao::IActiveObject> activeObject;
  ao::Inner<InnerData> inner;
};

}  // namespace zelvo::lumet::raxas::scannererror

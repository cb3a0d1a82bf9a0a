// SPDX-License-Identifier: Apache-2.0
#pragma once

// ao::Inner<T>: a component's data, bound to the active object whose thread
// alone may touch it.
//
//   class State {
//     struct InnerData { std::vector<raxai::Error> errors; };
//     ao::Inner<InnerData> inner;
//     void addError(raxai::Error e) { inner.get().errors.push_back(std::move(e)); }
//   };
//
// Thread affinity: get() belongs on the active object's thread. Called
// elsewhere it makes the fatal report "Illegal access: active object thread
// required" and still returns the data; with no active object at all it
// reports "The inner data is not associated with an active object." and
// returns the data likewise. It never throws. A reference that get() returns
// must not travel to another thread.

#include <memory>
#include <string>

#include "log.h"
#include "zelvo/iface/ao/active_object.h"

namespace zelvo::lumet::ao {

using zelvo::iface::ao::IActiveObject;

template <class T>
class Inner {
 public:
  explicit Inner(std::shared_ptr<IActiveObject> activeObject)
      : activeObject(std::move(activeObject)), data() {}

  T& get() {
    if (!activeObject) {
      report("The inner data is not associated with an active object.");
    } else if (!activeObject->isCurrentThread()) {
      report("Illegal access: active object thread required");
    }
    return data;
  }

 private:
  void report(const char* message) {
    const std::string function =
        "zelvo::lumet::ao::Inner<" + std::string(log::typeName<T>()) + ">::get";
    ZELVO_FATAL_IN("RAXAS", function.c_str(), "%s", message);
  }

  std::shared_ptr<IActiveObject> activeObject;
  T data;
};

}  // namespace zelvo::lumet::ao

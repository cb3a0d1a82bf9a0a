// SPDX-License-Identifier: Apache-2.0
// The module's one exported entry point and its one module object.

#include <string>

#include "module.h"

namespace {
zelvo::lumet::raxas::scannererror::Module module;
}

// Returns the host framework's module registered under `name`, or null.
extern "C" __attribute__((visibility("default"))) zelvo::iface::velm::IModule* GetVelmModule(
    const std::string& name) {
  return zelvo::iface::velm::Module::GetModule(name);
}

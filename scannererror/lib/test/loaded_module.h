// SPDX-License-Identifier: Apache-2.0
#pragma once

// The built module, loaded by file as the host loads it, and driven through
// its phases by the host framework.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include "raxas/test_support/module_name.h"
#include "zelvo/iface/ao/drain.h"
#include "zelvo/iface/velm/module.h"

namespace zelvo::lumet::raxas::scannererror::testsupport {

using test_support::kModuleName;
using zelvo::iface::velm::IModule;
using zelvo::iface::velm::Phase;

// Holds the library open for exactly its own lifetime: the constructor opens it and looks up the
// entry point, the destructor closes it. Pointers from find lead into the library's code, so they
// must not be used once this object is gone. Copying is deleted because a copy would close the
// same handle a second time.
class LoadedModule {
 public:
  // RTLD_NOW resolves every undefined function at load, so a missing one fails here and not at its
  // first call.
  LoadedModule() : handle_(dlopen(RAXAS_MODULE_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(dlerror());
    entry_ = reinterpret_cast<Entry>(dlsym(handle_, "GetVelmModule"));
    if (entry_ == nullptr) throw std::runtime_error("GetVelmModule not found");
  }
  ~LoadedModule() { dlclose(handle_); }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  IModule* find(const std::string& name) const { return entry_(name); }

 private:
  using Entry = IModule* (*)(const std::string&);
  void* handle_;
  Entry entry_ = nullptr;
};

// Calls each phase and waits for its confirmation.
inline void drive(IModule& module, std::initializer_list<Phase> phases) {
  for (Phase p : phases) {
    // Read before the call, so that a confirmation arriving before the wait begins still counts as
    // new.
    const auto seen = module.confirmations(p);
    zelvo::iface::velm::CallPhase(module, p);
    ASSERT_TRUE(module.waitForConfirmation(p, seen, std::chrono::seconds(30)))
        << zelvo::iface::velm::ToString(p);
  }
}

// The order matters: drive runs the phases one by one, from left to right.
inline const std::initializer_list<Phase> kStart = {
    Phase::initModule,           Phase::infraRegisterModule,   Phase::registerModule,
    Phase::connectModule,        Phase::recoverInternalModule, Phase::recoverSynchronizeModule,
    Phase::recoverCleanupModule, Phase::startupExternalModule, Phase::prepareModule,
    Phase::startModule};
inline const std::initializer_list<Phase> kShutdown = {
    Phase::stopModule, Phase::infraStopModule, Phase::disconnectModule, Phase::terminateModule};

inline void drainModule() { zelvo::iface::ao::drainNamed(kModuleName); }

}  // namespace zelvo::lumet::raxas::scannererror::testsupport

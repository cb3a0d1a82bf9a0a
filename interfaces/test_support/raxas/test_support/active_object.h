// SPDX-License-Identifier: Apache-2.0
#pragma once

// Test helpers for code that lives on an active object: making one, and
// running a callable on it and waiting for its result.
//
//   auto ao = test_support::makeActiveObject();
//   auto state = test_support::runOn(*ao, [&] { return std::make_shared<State>(ao); });
//
// Thread affinity: runOn() blocks the calling thread until the callable has
// run on the worker; never call it on that worker (it would wait for ever).

#include <future>
#include <memory>
#include <string>
#include <utility>

#include "zelvo/iface/ao/active_object.h"

namespace zelvo::lumet::raxas::test_support {

inline std::shared_ptr<zelvo::iface::ao::IActiveObject> makeActiveObject(
    const std::string& name = "RAXAS_TEST") {
  return zelvo::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject(name);
}

// Runs `work` on `ao` and returns its result once it has run; what it raises
// is raised here.
template <class F>
auto runOn(zelvo::iface::ao::IActiveObject& ao, F work) {
  std::packaged_task<decltype(work())()> task(std::move(work));
  auto result = task.get_future();
  ao.post([&task] { task(); });
  return result.get();
}

}  // namespace zelvo::lumet::raxas::test_support

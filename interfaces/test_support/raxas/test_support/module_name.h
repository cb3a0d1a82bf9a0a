// SPDX-License-Identifier: Apache-2.0
#pragma once

// The name under which the module is known to the host framework, and which
// its active object and its engine session carry: what the tests and the
// benchmarks find the module by, drain it by and expect to see.
//
//   IModule* module = entry(test_support::kModuleName);
//   zelvo::iface::ao::drainNamed(test_support::kModuleName);
//
// Thread affinity: none; a constant.

namespace zelvo::lumet::raxas::test_support {

inline constexpr char kModuleName[] = "RAXAS_SCANNERERROR";

}  // namespace zelvo::lumet::raxas::test_support

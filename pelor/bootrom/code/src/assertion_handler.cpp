// SPDX-License-Identifier: Apache-2.0
// Boost's hooks for failed assertions (built with BOOST_ENABLE_ASSERT_HANDLER):
// each failure becomes a fatal report of the logging library, component
// "BOOST", naming the file, line and function of the assertion. Nothing is
// reported when the logging library, or either of its two reporting
// functions, cannot be found. Execution goes on after the assertion.
//
// Thread affinity: any thread; the hooks keep nothing between calls.

#include <dlfcn.h>

#include <boost/assert.hpp>

#include "bootrom_internal.h"
#include "log.h"
#include "quast/quast.h"

namespace zelvo::lumet::pelor::detail {

void reportAssertion(const char* library, const char* expression, const char* function,
                     const char* file, long line) {
  // The library is looked up by its file name at the moment of the failure;
  // when it is already loaded the loader hands back that instance. The handle
  // is never closed: the report may come while the library is being used.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return;
  const auto buildReport =
      reinterpret_cast<quast_sds_fatal_fn>(dlsym(handle, "quast_sds_fatal"));
  const auto writeReport = reinterpret_cast<quast_sds_log_fn>(dlsym(handle, "quast_sds_log"));
  // A library that has only one of the two functions gets no call at all.
  if (buildReport == nullptr || writeReport == nullptr) return;
  // Texts that Boost leaves null are handed on empty.
  const auto text = [](const char* given) { return given != nullptr ? given : ""; };
  writeReport(text(file), static_cast<int>(line), text(function), "BOOST",
              buildReport(log::kFatalFacility, log::kFatalCode, "assertion (%s) failed: %s",
                          text(expression), ""));
}

}  // namespace zelvo::lumet::pelor::detail

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  zelvo::lumet::pelor::detail::reportAssertion(zelvo::lumet::pelor::detail::kLoggingLibrary,
                                               expr, function, file, line);
}

// The report carries the expression only; its second text stays empty.
void assertion_failed_msg(char const* expr, char const* /*msg*/, char const* function,
                          char const* file, long line) {
  zelvo::lumet::pelor::detail::reportAssertion(zelvo::lumet::pelor::detail::kLoggingLibrary,
                                               expr, function, file, line);
}

}  // namespace boost

// Boost's hooks for failed assertions (built with BOOST_ENABLE_ASSERT_HANDLER):
// each failure becomes a fatal report of the logging library, component
// "BOOST", naming the file, line and function of the assertion. Execution
// goes on after the assertion.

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
  if (buildReport == nullptr || writeReport == nullptr) return;
  writeReport(file, static_cast<int>(line), function, "BOOST",
              buildReport(log::kFatalFacility, log::kFatalCode, "assertion (%s) failed: %s",
                          expression != nullptr ? expression : "", ""));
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

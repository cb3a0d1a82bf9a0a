// SPDX-License-Identifier: Apache-2.0
// A stand-in logging library for the tests of the Boost assertion hook,
// built three times: with both reporting functions, with only
// quast_sds_fatal (FAKE_LOGGING_FATAL) or only quast_sds_log
// (FAKE_LOGGING_LOG). It links nothing that could lend the hook the missing
// function, and records its calls in variables that the test looks up.

#include <cstdarg>
#include <cstdio>

// Only the declarations: the signatures are the platform's.
#include "quast/quast.h"

extern "C" {

// Calls of either function, and null texts handed to them.
__attribute__((visibility("default"))) int fakeLoggingCalls = 0;
__attribute__((visibility("default"))) int fakeLoggingNullTexts = 0;
// The text of the last report written.
__attribute__((visibility("default"))) char fakeLoggingText[256] = "";

struct quast_sds_report {
  char text[256];
};

#if defined(FAKE_LOGGING_FATAL)
__attribute__((visibility("default"))) quast_sds_report* quast_sds_fatal(int, int,
                                                                        const char* format, ...) {
  static quast_sds_report report;
  ++fakeLoggingCalls;
  if (format == nullptr) {
    ++fakeLoggingNullTexts;
    return &report;
  }
  // The hook's format takes two texts.
  std::va_list args;
  va_start(args, format);
  const char* expression = va_arg(args, const char*);
  const char* message = va_arg(args, const char*);
  va_end(args);
  if (expression == nullptr || message == nullptr) {
    ++fakeLoggingNullTexts;
    return &report;
  }
  std::snprintf(report.text, sizeof report.text, format, expression, message);
  return &report;
}
#endif

#if defined(FAKE_LOGGING_LOG)
__attribute__((visibility("default"))) void quast_sds_log(const char* file, int, const char* function,
                                                          const char* component,
                                                          quast_sds_report* report) {
  ++fakeLoggingCalls;
  if (file == nullptr || function == nullptr || component == nullptr || report == nullptr) {
    ++fakeLoggingNullTexts;
    return;
  }
  std::snprintf(fakeLoggingText, sizeof fakeLoggingText, "%s", report->text);
}
#endif

}  // extern "C"

// SPDX-License-Identifier: Apache-2.0
#pragma once

// Logging and diagnostics library of the platform.
//
// Tracing: ask trace_enabled() first; only when it answers non-zero, format the
// text with quast_trc_msg() and write it with quast_trc_log():
//
//   if (trace_enabled(2)) {
//     std::string text = quast_trc_msg("errorOccurred %s %s", origin, message);
//     quast_trc_log(__FILE__, __LINE__, function, "RAXAS", text.c_str(),
//                   "errorOccurred %s %s", origin, message);
//   }
//
// Fatal reports: quast_sds_fatal() builds a report, quast_sds_log() writes it
// and takes ownership of it:
//
//   quast_sds_log(__FILE__, __LINE__, function, "RAXAS",
//                 quast_sds_fatal(1, 11504, "%s", "Invalid size"));
//
// Formatted text is only ever data: every printf-style function carries the
// format attribute, and text is never passed where a format is expected.
//
// Thread affinity: every function may be called from any thread.

#include <cstdint>
#include <string>

extern "C" {

// An opaque fatal report built by quast_sds_fatal().
typedef struct quast_sds_report quast_sds_report;

// Builds a fatal report from a severity pair and a printf-style message.
// Never returns null.
quast_sds_report* quast_sds_fatal(int facility, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Writes a report built by quast_sds_fatal() to the sink and releases it.
// A null report is ignored.
void quast_sds_log(const char* file, int line, const char* function,
                   const char* component, quast_sds_report* report);

// Signatures of the two functions above, for lookup by name at run time.
typedef quast_sds_report* (*quast_sds_fatal_fn)(int, int, const char*, ...);
typedef void (*quast_sds_log_fn)(const char*, int, const char*, const char*,
                                 quast_sds_report*);

// The record given to SDSengError(): an engine-reported error for the
// platform's diagnostics. The texts are NUL-terminated and only read during
// the call.
struct SDSengErrorRecord {
  std::int32_t type;
  const char* code;
  const char* mri;
  const char* message;
};

// Hands an engine-reported error to the platform's diagnostics. Returns 0.
int SDSengError(const SDSengErrorRecord* record);

}  // extern "C"

// Non-zero when traces of `level` are written (level 1: lifecycle, level 2:
// detail). The level comes from quast::setTraceLevel() or, until that is
// called, from the environment variable QUAST_TRACE_LEVEL (default 0: none).
int trace_enabled(int level);

// Formats a trace text.
std::string quast_trc_msg(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes a trace whose text was made by quast_trc_msg(); the format and its
// values follow for the record.
void quast_trc_log(const char* file, int line, const char* function,
                   const char* component, const char* text, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

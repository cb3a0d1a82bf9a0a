// SPDX-License-Identifier: Apache-2.0
#pragma once

// Control side of the logging library: the trace level and the sink that
// receives every trace, fatal report and diagnostics record.
//
// The default sink writes one readable line a record on standard error. Tests
// and hosts install a sink of their own, for instance quast::CapturingSink.
//
// Thread affinity: all functions may be called from any thread. The sink is
// called on the thread that logs, one record at a time.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace quast {

enum class RecordKind { Trace, Fatal, Diagnostics };

struct Record {
  RecordKind kind = RecordKind::Trace;
  int level = 0;           // trace level; 0 for other kinds
  std::string component;   // "RAXAS", "TAVIR", "BOOST", ...
  std::string function;
  std::string file;
  int line = 0;
  std::string text;        // formatted trace text or report message
  int facility = 0;        // fatal reports: the severity pair
  int code = 0;
  // Diagnostics records (SDSengError): the four fields.
  std::int32_t diagType = 0;
  std::string diagCode;
  std::string diagMri;
  std::string diagMessage;
};

using Sink = std::function<void(const Record&)>;

// Installs `sink` and returns the previous one. An empty sink restores the
// default sink on standard error.
Sink setSink(Sink sink);

// Sets the trace level for trace_enabled(); overrides QUAST_TRACE_LEVEL.
void setTraceLevel(int level);

// The level in force.
int traceLevel();

// Installs itself as the sink for its lifetime and keeps a copy of every record.
class CapturingSink {
 public:
  CapturingSink();
  ~CapturingSink();
  CapturingSink(const CapturingSink&) = delete;
  CapturingSink& operator=(const CapturingSink&) = delete;

  std::vector<Record> records() const;
  std::vector<Record> records(RecordKind kind) const;
  // Texts of the fatal reports, in order.
  std::vector<std::string> fatalMessages() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  Sink previous_;
};

}  // namespace quast

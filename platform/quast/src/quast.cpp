// SPDX-License-Identifier: Apache-2.0
#include "quast/quast.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quast/sink.h"

struct quast_sds_report {
  int facility;
  int code;
  std::string message;
};

namespace quast {
namespace {

std::string vformat(const char* format, std::va_list args) {
  if (format == nullptr) return {};
  std::va_list copy;
  va_copy(copy, args);
  const int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (size <= 0) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

const char* kindName(RecordKind kind) {
  switch (kind) {
    case RecordKind::Trace: return "TRACE";
    case RecordKind::Fatal: return "FATAL";
    case RecordKind::Diagnostics: return "DIAG";
  }
  return "?";
}

void writeToStderr(const Record& r) {
  if (r.kind == RecordKind::Diagnostics) {
    std::fprintf(stderr, "[DIAG] type=%d code=%s mri=%s message=%s\n",
                 static_cast<int>(r.diagType), r.diagCode.c_str(), r.diagMri.c_str(),
                 r.diagMessage.c_str());
    return;
  }
  std::fprintf(stderr, "[%s%s] %s %s (%s:%d): %s\n", kindName(r.kind),
               r.kind == RecordKind::Trace ? std::to_string(r.level).c_str() : "",
               r.component.c_str(), r.function.c_str(), r.file.c_str(), r.line,
               r.text.c_str());
}

int levelFromEnvironment() {
  const char* value = std::getenv("QUAST_TRACE_LEVEL");
  if (value == nullptr) return 0;
  char* end = nullptr;
  const long level = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || level < 0 || level > 1000) return 0;
  return static_cast<int>(level);
}

struct Registry {
  std::mutex mutex;
  Sink sink;
};

// Asked before every trace, so read without a lock. -1: not yet known; the
// environment is read on the first question unless setTraceLevel came first.
std::atomic<int> level{-1};

// Never destroyed: code that logs while the process exits (a module's
// destructor running its last work, say) still finds it, whatever the order
// in which the libraries' statics go.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// Calls the sink under the registry's lock so that records never interleave
// and a sink is not replaced while it runs.
void emit(const Record& record) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (reg.sink) {
    reg.sink(record);
  } else {
    writeToStderr(record);
  }
}

std::string orEmpty(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

Sink setSink(Sink sink) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  Sink previous = std::move(reg.sink);
  reg.sink = std::move(sink);
  return previous;
}

void setTraceLevel(int newLevel) { level.store(newLevel < 0 ? 0 : newLevel); }

int traceLevel() {
  int current = level.load();
  if (current < 0) {
    int unknown = -1;
    const int fromEnvironment = levelFromEnvironment();
    // A level set meanwhile wins over the environment.
    current = level.compare_exchange_strong(unknown, fromEnvironment) ? fromEnvironment : unknown;
  }
  return current;
}

CapturingSink::CapturingSink() {
  previous_ = setSink([this](const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  });
}

CapturingSink::~CapturingSink() { setSink(std::move(previous_)); }

std::vector<Record> CapturingSink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<Record> CapturingSink::records(RecordKind kind) const {
  std::lock_guard lock(mutex_);
  std::vector<Record> result;
  for (const Record& r : records_) {
    if (r.kind == kind) result.push_back(r);
  }
  return result;
}

std::vector<std::string> CapturingSink::fatalMessages() const {
  std::vector<std::string> result;
  for (const Record& r : records(RecordKind::Fatal)) result.push_back(r.text);
  return result;
}

void CapturingSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace quast

extern "C" {

quast_sds_report* quast_sds_fatal(int facility, int code, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  auto* report = new quast_sds_report{facility, code, quast::vformat(format, args)};
  va_end(args);
  return report;
}

void quast_sds_log(const char* file, int line, const char* function, const char* component,
                   quast_sds_report* report) {
  if (report == nullptr) return;
  std::unique_ptr<quast_sds_report> owned(report);
  quast::Record record;
  record.kind = quast::RecordKind::Fatal;
  record.component = quast::orEmpty(component);
  record.function = quast::orEmpty(function);
  record.file = quast::orEmpty(file);
  record.line = line;
  record.text = std::move(owned->message);
  record.facility = owned->facility;
  record.code = owned->code;
  quast::emit(record);
}

int SDSengError(const SDSengErrorRecord* diag) {
  if (diag == nullptr) return 0;
  quast::Record record;
  record.kind = quast::RecordKind::Diagnostics;
  record.diagType = diag->type;
  record.diagCode = quast::orEmpty(diag->code);
  record.diagMri = quast::orEmpty(diag->mri);
  record.diagMessage = quast::orEmpty(diag->message);
  quast::emit(record);
  return 0;
}

}  // extern "C"

// The level last asked for on this thread: quast_trc_log() carries no level of
// its own, and callers ask trace_enabled() right before they write a trace.
thread_local int lastAskedLevel = 0;

int trace_enabled(int level) {
  lastAskedLevel = level;
  return level > 0 && level <= quast::traceLevel() ? 1 : 0;
}

std::string quast_trc_msg(const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  std::string text = quast::vformat(format, args);
  va_end(args);
  return text;
}

void quast_trc_log(const char* file, int line, const char* function, const char* component,
                   const char* text, const char* format, ...) {
  (void)format;  // the text was already formatted from it
  quast::Record record;
  record.kind = quast::RecordKind::Trace;
  record.component = quast::orEmpty(component);
  record.function = quast::orEmpty(function);
  record.file = quast::orEmpty(file);
  record.line = line;
  record.text = quast::orEmpty(text);
  record.level = lastAskedLevel;
  quast::emit(record);
}

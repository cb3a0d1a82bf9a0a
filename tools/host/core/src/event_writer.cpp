// SPDX-License-Identifier: Apache-2.0
#include "event_writer.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelvo::lumet::raxas::host {

namespace {

// Appends `text` as a JSON string. Printable ASCII other than the quote and
// the backslash is copied as it is; any other text is left to the JSON
// library, which escapes it and writes U+FFFD for bytes that are not UTF-8.
void appendString(std::string& line, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    line += '"';
    line += text;
    line += '"';
    return;
  }
  line += nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                 nlohmann::json::error_handler_t::replace);
}

// Appends "key": with the separator before it (none after an opening brace).
void appendKey(std::string& line, std::string_view key) {
  if (line.back() != '{') line += ',';
  line += '"';
  line += key;
  line += "\":";
}

void appendText(std::string& line, std::string_view key, std::string_view text) {
  appendKey(line, key);
  appendString(line, text);
}

void appendNumber(std::string& line, std::string_view key, long long value) {
  appendKey(line, key);
  line += std::to_string(value);
}

}  // namespace

// Large enough that a write call carries hundreds of lines.
constexpr std::size_t kBufferSize = 64 * 1024;

EventWriter::EventWriter(std::FILE* out, std::FILE* err, int traceLevel)
    : out_(out), err_(err), traceLevel_(traceLevel) {
  buffer_.reserve(kBufferSize + 1024);
}

EventWriter::~EventWriter() { flush(); }

void EventWriter::confirmed(iface::velm::Phase phase) { phaseEvent("confirmed", phase); }

void EventWriter::unconfirmed(iface::velm::Phase phase) { phaseEvent("unconfirmed", phase); }

void EventWriter::phaseEvent(const char* event, iface::velm::Phase phase) {
  std::string line = "{";
  appendText(line, "event", event);
  appendText(line, "phase", iface::velm::ToString(phase));
  line += '}';
  writeLine(line);
}

void EventWriter::errors(int client, const std::vector<iface::raxai::Error>& errors) {
  std::string line = "{";
  appendText(line, "event", "onErrors");
  appendNumber(line, "client", client);
  appendKey(line, "errors");
  line += '[';
  for (const iface::raxai::Error& error : errors) {
    if (line.back() != '[') line += ',';
    line += '{';
    appendText(line, "code", error.getCode());
    appendText(line, "message", error.getMessage());
    appendText(line, "mri", error.getMri());
    appendNumber(line, "type", static_cast<int>(error.getType()));
    line += '}';
  }
  line += "]}";
  writeLine(line);
}

void EventWriter::errorLocations(int client, const std::vector<int>& codes) {
  std::string line = "{";
  appendText(line, "event", "onErrorLocations");
  appendNumber(line, "client", client);
  appendKey(line, "codes");
  line += '[';
  for (const int code : codes) {
    if (line.back() != '[') line += ',';
    line += std::to_string(code);
  }
  line += "]}";
  writeLine(line);
}

void EventWriter::record(const quast::Record& record) {
  std::string line = "{";
  switch (record.kind) {
    case quast::RecordKind::Trace:
      if (record.level < 1 || record.level > traceLevel_) return;
      appendText(line, "event", "trace");
      appendNumber(line, "level", record.level);
      appendText(line, "component", record.component);
      appendText(line, "function", record.function);
      appendText(line, "text", record.text);
      break;
    case quast::RecordKind::Fatal:
      appendText(line, "event", "fatal");
      appendText(line, "component", record.component);
      appendText(line, "function", record.function);
      appendText(line, "file", record.file);
      appendNumber(line, "line", record.line);
      appendText(line, "message", record.text);
      break;
    case quast::RecordKind::Diagnostics:
      appendText(line, "event", "diagnostics");
      appendNumber(line, "type", record.diagType);
      appendText(line, "code", record.diagCode);
      appendText(line, "mri", record.diagMri);
      appendText(line, "message", record.diagMessage);
      break;
  }
  line += '}';
  writeLine(line);
}

void EventWriter::message(const std::string& text) {
  tools::MutexLock lock(mutex_);
  // What was written before the message appears before it on a shared terminal.
  writeOut();
  const std::string line = "raxas-host: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
}

void EventWriter::hostEvent(const std::string& jsonLine) { writeLine(jsonLine); }

void EventWriter::flush() {
  tools::MutexLock lock(mutex_);
  writeOut();
}

int EventWriter::outputError() {
  tools::MutexLock lock(mutex_);
  return outputError_;
}

void EventWriter::writeOut() {
  const bool written =
      (buffer_.empty() || std::fwrite(buffer_.data(), 1, buffer_.size(), out_) == buffer_.size()) &&
      std::fflush(out_) == 0;
  if (!written && outputError_ == 0) outputError_ = errno != 0 ? errno : EIO;
  // One long line must not keep a large buffer for the rest of the run.
  if (buffer_.capacity() > 4 * kBufferSize) {
    buffer_ = std::string();
    buffer_.reserve(kBufferSize + 1024);
  }
  buffer_.clear();
}

std::size_t EventWriter::addListener(Listener listener) {
  tools::MutexLock lock(mutex_);
  const std::size_t handle = nextListener_++;
  listeners_.emplace_back(handle, std::move(listener));
  return handle;
}

void EventWriter::removeListener(std::size_t handle) {
  tools::MutexLock lock(mutex_);
  std::erase_if(listeners_, [handle](const auto& entry) { return entry.first == handle; });
}

void EventWriter::writeLine(const std::string& line) {
  tools::MutexLock lock(mutex_);
  buffer_ += line;
  buffer_ += '\n';
  if (buffer_.size() >= kBufferSize) writeOut();
  for (const auto& [handle, listener] : listeners_) listener(line);
}

}  // namespace zelvo::lumet::raxas::host

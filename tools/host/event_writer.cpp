#include "event_writer.h"

#include <nlohmann/json.hpp>

namespace zelvo::lumet::raxas::host {

namespace {

// Keeps the keys in the order in which they are set.
using Json = nlohmann::ordered_json;

std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

EventWriter::EventWriter(std::FILE* out, std::FILE* err, int traceLevel)
    : out_(out), err_(err), traceLevel_(traceLevel) {}

void EventWriter::confirmed(iface::velm::Phase phase) { phaseEvent("confirmed", phase); }

void EventWriter::unconfirmed(iface::velm::Phase phase) { phaseEvent("unconfirmed", phase); }

void EventWriter::phaseEvent(const char* event, iface::velm::Phase phase) {
  Json json;
  json["event"] = event;
  json["phase"] = iface::velm::ToString(phase);
  writeLine(dump(json));
}

void EventWriter::errors(int client, const std::vector<iface::raxai::Error>& errors) {
  Json list = Json::array();
  for (const iface::raxai::Error& error : errors) {
    Json item;
    item["code"] = error.getCode();
    item["message"] = error.getMessage();
    item["mri"] = error.getMri();
    item["type"] = static_cast<int>(error.getType());
    list.push_back(std::move(item));
  }
  Json json;
  json["event"] = "onErrors";
  json["client"] = client;
  json["errors"] = std::move(list);
  writeLine(dump(json));
}

void EventWriter::errorLocations(int client, const std::vector<int>& codes) {
  Json json;
  json["event"] = "onErrorLocations";
  json["client"] = client;
  json["codes"] = codes;
  writeLine(dump(json));
}

void EventWriter::record(const quast::Record& record) {
  Json json;
  switch (record.kind) {
    case quast::RecordKind::Trace:
      if (record.level < 1 || record.level > traceLevel_) return;
      json["event"] = "trace";
      json["level"] = record.level;
      json["component"] = record.component;
      json["function"] = record.function;
      json["text"] = record.text;
      break;
    case quast::RecordKind::Fatal:
      json["event"] = "fatal";
      json["component"] = record.component;
      json["function"] = record.function;
      json["file"] = record.file;
      json["line"] = record.line;
      json["message"] = record.text;
      break;
    case quast::RecordKind::Diagnostics:
      json["event"] = "diagnostics";
      json["type"] = record.diagType;
      json["code"] = record.diagCode;
      json["mri"] = record.diagMri;
      json["message"] = record.diagMessage;
      break;
  }
  writeLine(dump(json));
}

void EventWriter::message(const std::string& text) {
  std::lock_guard lock(mutex_);
  // What was written before the message appears before it on a shared terminal.
  std::fflush(out_);
  const std::string line = "raxas-host: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), err_);
  std::fflush(err_);
}

// The text goes out unchecked, with a line break added, so the caller must pass one complete JSON
// object without a line break in it.
void EventWriter::custom(const std::string& jsonLine) { writeLine(jsonLine); }

void EventWriter::flush() {
  std::lock_guard lock(mutex_);
  std::fflush(out_);
}

std::size_t EventWriter::addListener(Listener listener) {
  std::lock_guard lock(mutex_);
  const std::size_t handle = nextListener_++;
  listeners_.emplace_back(handle, std::move(listener));
  return handle;
}

void EventWriter::removeListener(std::size_t handle) {
  std::lock_guard lock(mutex_);
  // An unknown handle changes nothing. As listeners run under the same lock, the removed one is no
  // longer running or called once this returns.
  std::erase_if(listeners_, [handle](const auto& entry) { return entry.first == handle; });
}

void EventWriter::writeLine(const std::string& line) {
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
  for (const auto& [handle, listener] : listeners_) listener(line);
}

}  // namespace zelvo::lumet::raxas::host

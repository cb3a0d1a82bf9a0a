// SPDX-License-Identifier: Apache-2.0
#include "event_log.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvo::lumet::raxas::host::serve {

namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

EventLog::EventLog(const ServedState& state, std::string instance, std::string commands)
    : state_(state), instance_(std::move(instance)), commands_(std::move(commands)) {
  lastStateBody_ = stateBody(&lastStateVersion_);
  fanOutThread_ = std::thread([this] { fanOut(); });
}

EventLog::~EventLog() {
  {
    tools::MutexLock lock(outgoingMutex_);
    ending_ = true;
  }
  outgoingReady_.notifyAll();
  fanOutThread_.join();
}

std::string EventLog::Timestamp(std::chrono::system_clock::time_point time) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(ms % 1000));
  return text;
}

std::string EventLog::stateBody(std::uint64_t* version) const {
  const ServedState::Document doc = state_.document();
  if (version != nullptr) *version = doc.version;
  const Facts& facts = doc.facts;
  Json json;
  json["version"] = doc.version;
  json["condition"] = std::string(ConditionName(doc.condition));
  json["summary"] = ConditionSummary(doc.conditions.front().held, facts);
  Json conditions = Json::array();
  for (const ServedState::Since& since : doc.conditions) {
    Json item;
    item["condition"] = std::string(ConditionName(since.held.condition));
    item["since"] = Timestamp(since.since);
    item["summary"] = ConditionSummary(since.held, facts);
    if (!since.held.codes.empty()) item["codes"] = since.held.codes;
    if (!since.held.messages.empty()) item["messages"] = since.held.messages;
    conditions.push_back(std::move(item));
  }
  json["conditions"] = std::move(conditions);
  json["started"] = facts.started;
  json["stopping"] = facts.stopping;
  json["feeder"] = FeederKnown(facts) ? "known" : "unknown";
  json["engineSession"] = facts.engineSessionOpen ? "open" : "closed";
  Json config;
  config["reachable"] = facts.configReachable;
  config["read"] = facts.configRead;
  config["scannerFitted"] = facts.scannerFitted;
  config["adfFitted"] = facts.adfFitted;
  json["config"] = std::move(config);
  json["scannerFitted"] = facts.scannerFitted;
  json["adfFitted"] = facts.adfFitted;
  Json errors = Json::array();
  for (const ServedError& error : facts.errors) {
    Json item;
    item["code"] = error.code;
    item["message"] = error.message;
    item["mri"] = error.mri;
    item["type"] = error.type;
    errors.push_back(std::move(item));
  }
  json["errors"] = std::move(errors);
  json["codes"] = facts.codes;
  Json reports = Json::array();
  for (const ServedReport& report : facts.reports) {
    Json item;
    item["time"] = Timestamp(report.time);
    item["function"] = report.function;
    item["message"] = report.message;
    reports.push_back(std::move(item));
  }
  json["reports"] = std::move(reports);
  json["fatalReports"] = facts.fatalReports;
  json["scanJobs"] = facts.activeJobs;
  json["agentx"] = std::string(AgentxLinkName(facts.agentx));
  Json escl;
  escl["state"] = std::string(doc.escl.state);
  escl["adfState"] = doc.escl.adfState ? Json(std::string(*doc.escl.adfState)) : Json(nullptr);
  json["escl"] = std::move(escl);
  json["commands"] = commands_;
  return dump(json);
}

std::string EventLog::stateJsonLocked() const { return stateJsonLocked(stateBody()); }

std::string EventLog::stateJsonLocked(const std::string& body) const {
  // The body is an object: the instance goes first, the last id last.
  std::string out = "{\"instance\":\"" + instance_ + "\"," + body.substr(1);
  out.pop_back();
  out += ",\"lastEventId\":" + std::to_string(lastId_) + "}";
  return out;
}

std::string EventLog::stateJson() const {
  tools::MutexLock lock(mutex_);
  return stateJsonLocked();
}

std::uint64_t EventLog::lastEventId() const {
  tools::MutexLock lock(mutex_);
  return lastId_;
}

void EventLog::add(const std::string& line) {
  tools::MutexLock lock(mutex_);
  const std::uint64_t id = ++lastId_;
  // The line is the writer's own JSON object; it goes in as it is.
  std::string data = "{\"id\":" + std::to_string(id) + ",\"time\":\"" +
                     Timestamp(std::chrono::system_clock::now()) + "\",\"event\":" + line + "}";
  std::string frame = "id: " + std::to_string(id) + "\ndata: " + data + "\n\n";
  broadcast(frame);
  retainedBytes_ += frame.size();
  retained_.emplace_back(id, std::move(frame));
  while (retained_.size() > kRetained ||
         (retainedBytes_ > kRetainedBytes && retained_.size() > 1)) {
    retainedBytes_ -= retained_.front().second.size();
    retained_.pop_front();
  }
  sendStateIfChangedLocked();
}

void EventLog::refreshState() {
  tools::MutexLock lock(mutex_);
  sendStateIfChangedLocked();
}

void EventLog::sendStateIfChangedLocked() {
  // Most events and lines change nothing that the document shows: the
  // version tells so without making the document. Read before the document
  // is: a change in between only makes the next look make it again.
  if (state_.version() == lastStateVersion_) return;
  std::uint64_t version = 0;
  std::string body = stateBody(&version);
  lastStateVersion_ = version;
  if (body == lastStateBody_) return;
  lastStateBody_ = std::move(body);
  broadcast("event: state\ndata: " + stateJsonLocked(lastStateBody_) + "\n\n");
}

void EventLog::broadcast(std::string frame) {
  const std::uint64_t number = ++queued_;
  bool wake = false;
  {
    tools::MutexLock lock(outgoingMutex_);
    // Bounded: a fan-out that falls behind makes the adder wait for room (a
    // frame larger than the bound goes alone).
    while (!outgoing_.empty() && (outgoing_.size() >= kOutgoingFrames ||
                                  outgoingBytes_ + frame.size() > kOutgoingBytes)) {
      outgoingTaken_.wait(outgoingMutex_);
    }
    wake = outgoing_.empty();
    outgoingBytes_ += frame.size();
    outgoing_.emplace_back(number, std::move(frame));
  }
  // A fan-out that is busy looks at the queue again before it sleeps.
  if (wake) outgoingReady_.notifyOne();
}

void EventLog::fanOut() {
  for (;;) {
    std::deque<std::pair<std::uint64_t, std::string>> batch;
    {
      tools::MutexLock lock(outgoingMutex_);
      while (outgoing_.empty() && !ending_) outgoingReady_.wait(outgoingMutex_);
      if (outgoing_.empty()) return;  // ending, and everything given
      batch.swap(outgoing_);
      outgoingBytes_ = 0;
    }
    outgoingTaken_.notifyAll();  // room for the adders
    const std::uint64_t first = batch.front().first;
    const std::uint64_t last = batch.back().first;
    // One string for the batch, and where each frame begins in it: every
    // sink takes all of it in one call, or what follows its start.
    std::string frames;
    std::vector<std::pair<std::uint64_t, std::size_t>> starts;
    starts.reserve(batch.size());
    if (batch.size() == 1) {
      frames = std::move(batch.front().second);
      starts.emplace_back(first, 0);
    } else {
      for (const auto& [number, frame] : batch) {
        starts.emplace_back(number, frames.size());
        frames += frame;
      }
    }
    batch.clear();
    std::shared_ptr<const Subscribers> sinks;
    {
      tools::MutexLock lock(sinksMutex_);
      sinks = sinks_;
    }
    for (const auto& [handle, subscriber] : *sinks) {
      if (subscriber->after >= last) continue;  // subscribed after all of these
      tools::MutexLock lock(subscriber->mutex);
      if (subscriber->gone) continue;
      try {
        if (subscriber->after < first) {
          subscriber->sink(frames);
        } else {
          const auto from = std::upper_bound(
              starts.begin(), starts.end(), subscriber->after,
              [](std::uint64_t after, const auto& start) { return after < start.first; });
          subscriber->sink(frames.substr(from->second));
        }
      } catch (...) {
        // A sink that cannot queue (out of memory) misses these frames;
        // the others get theirs.
      }
    }
    {
      tools::MutexLock lock(outgoingMutex_);
      delivered_ = last;
    }
    outgoingTaken_.notifyAll();  // flush() waits for this
  }
}

void EventLog::flush() {
  std::uint64_t target = 0;
  {
    tools::MutexLock lock(mutex_);
    target = queued_;
  }
  tools::MutexLock lock(outgoingMutex_);
  while (delivered_ < target) outgoingTaken_.wait(outgoingMutex_);
}

EventLog::Subscription EventLog::subscribe(std::optional<std::uint64_t> after, Sink sink) {
  tools::MutexLock lock(mutex_);
  Subscription subscription;
  subscription.initial = "event: state\ndata: " + stateJsonLocked() + "\n\n";
  subscription.replayFrom = after ? *after + 1 : 1;
  subscription.replayTo = lastId_;
  subscription.handle = nextHandle_++;
  // The frames queued so far are in the replay, or older than the state;
  // the next is queued after this sink is listed (both under the log's
  // lock), so the fan-out that takes it sees the sink.
  auto subscriber = std::make_shared<Subscriber>(std::move(sink), queued_);
  tools::MutexLock sinks(sinksMutex_);
  auto changed = std::make_shared<Subscribers>(*sinks_);
  changed->emplace_back(subscription.handle, std::move(subscriber));
  sinks_ = std::move(changed);
  return subscription;
}

EventLog::Chunk EventLog::replay(std::uint64_t from, std::uint64_t to,
                                 std::size_t maxBytes) const {
  tools::MutexLock lock(mutex_);
  Chunk chunk;
  chunk.next = to + 1;
  if (retained_.empty() || from > to) return chunk;
  // The retained ids run without a gap from the oldest on.
  const std::uint64_t oldest = retained_.front().first;
  std::uint64_t id = std::max(from, oldest);
  for (; id <= to && id - oldest < retained_.size(); ++id) {
    const std::string& frame = retained_[id - oldest].second;
    if (!chunk.frames.empty() && chunk.frames.size() + frame.size() > maxBytes) break;
    chunk.frames += frame;
  }
  chunk.next = id > to ? to + 1 : id;
  return chunk;
}

void EventLog::unsubscribe(std::size_t handle) {
  std::shared_ptr<Subscriber> subscriber;
  {
    tools::MutexLock lock(sinksMutex_);
    const auto found = std::lower_bound(
        sinks_->begin(), sinks_->end(), handle,
        [](const auto& entry, std::size_t wanted) { return entry.first < wanted; });
    if (found == sinks_->end() || found->first != handle) return;
    subscriber = found->second;
    auto changed = std::make_shared<Subscribers>();
    changed->reserve(sinks_->size() - 1);
    for (const auto& entry : *sinks_) {
      if (entry.first != handle) changed->push_back(entry);
    }
    sinks_ = std::move(changed);
  }
  // A call of this sink under way ends first; none comes after.
  tools::MutexLock lock(subscriber->mutex);
  subscriber->gone = true;
}

}  // namespace zelvo::lumet::raxas::host::serve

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
  cachedStateBody_ = stateBody(&cachedStateVersion_);
  lookedVersion_ = cachedStateVersion_;
  sentStateVersion_ = cachedStateVersion_;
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
  // Reckoned from the time alone: every event and state document has
  // several, and the C library's conversion takes the time zone's lock.
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> clock{ms - day};
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()),
                static_cast<int>(clock.subseconds().count()));
  return text;
}

std::string EventLog::stateBody(std::uint64_t* version) const {
  const ServedState::Document doc = state_.document();
  if (version != nullptr) *version = doc.version;
  return stateBodyOf(doc);
}

std::string EventLog::stateBodyOf(const ServedState::Document& doc) const {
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

std::string EventLog::stateJsonLocked() {
  // Made once for each version of the served state: read before the
  // document is, so a change in between only makes the next call make it.
  if (state_.version() != cachedStateVersion_) {
    cachedStateBody_ = stateBody(&cachedStateVersion_);
  }
  return stateJsonOf(cachedStateBody_, lastId_);
}

std::string EventLog::stateJsonOf(const std::string& body, std::uint64_t lastId) const {
  // The body is an object: the instance goes first, the last id last.
  std::string out = "{\"instance\":\"" + instance_ + "\"," + body.substr(1);
  out.pop_back();
  out += ",\"lastEventId\":" + std::to_string(lastId) + "}";
  return out;
}

std::string EventLog::stateJson() {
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
  // With no stream open, no one waits for the frame: a stream that opens
  // later takes it from the retained ones.
  if (subscribers_.load() != 0) broadcast(frame);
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
  // version tells so without making the document. The document itself is
  // made by the fan-out, when it comes to this place among the frames: the
  // line that changed the state does not wait for it.
  // The look takes the document as it is now, so that the event shows the
  // state that followed the events before it, not a later one.
  const std::uint64_t version = state_.version();
  if (version == lookedVersion_) return;
  if (subscribers_.load() == 0) {
    // A stream that opens later begins with the document as it is then.
    lookedVersion_ = version;
    return;
  }
  auto document = std::make_shared<const ServedState::Document>(state_.document());
  lookedVersion_ = document->version;
  broadcast(std::string(), std::move(document));
}

std::optional<std::string> EventLog::stateFrameIfChanged(const ServedState::Document& document,
                                                         std::uint64_t lastId) {
  // The body carries the version: another version is another body.
  if (document.version == sentStateVersion_) return std::nullopt;
  sentStateVersion_ = document.version;
  return "event: state\ndata: " + stateJsonOf(stateBodyOf(document), lastId) + "\n\n";
}

void EventLog::broadcast(std::string frame,
                         std::shared_ptr<const ServedState::Document> stateLook) {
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
    outgoing_.push_back({number, std::move(frame), std::move(stateLook), lastId_});
  }
  // A fan-out that is busy looks at the queue again before it sleeps.
  if (wake) outgoingReady_.notifyOne();
}

void EventLog::fanOut() {
  for (;;) {
    std::deque<Outgoing> batch;
    {
      tools::MutexLock lock(outgoingMutex_);
      while (outgoing_.empty() && !ending_) outgoingReady_.wait(outgoingMutex_);
      if (outgoing_.empty()) return;  // ending, and everything given
      batch.swap(outgoing_);
      outgoingBytes_ = 0;
    }
    outgoingTaken_.notifyAll();  // room for the adders
    const std::uint64_t first = batch.front().number;
    const std::uint64_t last = batch.back().number;
    // A look at the state becomes a state event where the document changed.
    for (Outgoing& entry : batch) {
      if (!entry.stateLook) continue;
      if (std::optional<std::string> frame = stateFrameIfChanged(*entry.stateLook, entry.lastId)) {
        entry.frame = std::move(*frame);
      }
    }
    // One string for the batch, and where each frame begins in it: every
    // sink takes all of it in one call, or what follows its start.
    std::string frames;
    std::vector<std::pair<std::uint64_t, std::size_t>> starts;
    starts.reserve(batch.size());
    if (batch.size() == 1) {
      frames = std::move(batch.front().frame);
      starts.emplace_back(first, 0);
    } else {
      for (const Outgoing& entry : batch) {
        starts.emplace_back(entry.number, frames.size());
        frames += entry.frame;
      }
    }
    batch.clear();
    std::shared_ptr<const Subscribers> sinks;
    {
      tools::MutexLock lock(sinksMutex_);
      sinks = sinks_;
    }
    for (const auto& [handle, subscriber] : *sinks) {
      if (frames.empty()) break;                // looks at the state that found no change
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
  subscribers_.fetch_add(1);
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
  subscribers_.fetch_sub(1);
  // A call of this sink under way ends first; none comes after.
  tools::MutexLock lock(subscriber->mutex);
  subscriber->gone = true;
}

}  // namespace zelvo::lumet::raxas::host::serve

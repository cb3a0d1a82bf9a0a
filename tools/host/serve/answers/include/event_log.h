// SPDX-License-Identifier: Apache-2.0
#pragma once

// The events of raxas-host serve as GET /api/events streams them: every
// JSON Lines event the host writes gets an id (1, 2, ...) and a time, the
// last 1,000 are kept for clients that connect later, and after each event
// that changes the state document (GET /api/state) a `state` event follows.
//
//   EventLog log(state, instance, "open");
//   writer.addListener([&](const std::string& line) { log.add(line); });
//   auto subscription = log.subscribe(lastEventId, [&](const std::string& frame) { send(frame); });
//   send(subscription.initial);                        // the state now
//   for (auto next = subscription.replayFrom; next <= subscription.replayTo;) {
//     auto chunk = log.replay(next, subscription.replayTo, 64 * 1024);  // as the socket drains
//     send(chunk.frames); next = chunk.next;
//   }
//   ...
//   log.unsubscribe(subscription.handle);
//
// A new subscriber's retained events are not copied for it at once: it
// takes them a chunk at a time from the log, as fast as its client reads,
// so that a stream that never reads holds no more than one chunk of them.
//
// Frames are text/event-stream blocks: "id: N\ndata: {...}\n\n" and
// "event: state\ndata: {...}\n\n".
//
// Thread affinity: every member may be called from any thread. Sinks are
// called under the log's lock, in the order of the events, and must only
// queue what they are given (never call back into the log). Lock order:
// the event writer's (add() is called from its listener), then the log's,
// then the served state's: the last is ACQUIRED_BEFORE at the log's lock
// below; the writer, which the log does not know, says so at its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "served_state.h"
#include "thread_annotations.h"

namespace zelvo::lumet::raxas::host::serve {

class EventLog {
 public:
  static constexpr std::size_t kRetained = 1000;
  // Fewer when they are large (an engine message of megabytes in each):
  // at most this many bytes of them are kept.
  static constexpr std::size_t kRetainedBytes = 64 * 1024 * 1024;

  // `commands` is "open" or "token", as the state document says it.
  EventLog(const ServedState& state, std::string instance, std::string commands);

  // One JSON Lines event, as the host's event writer gives it.
  void add(const std::string& line);
  // Sends a state event to the subscribers when the state document is not
  // the one they last got (for changes that no event announced).
  void refreshState();

  // The state document of GET /api/state.
  std::string stateJson() const;
  std::uint64_t lastEventId() const;

  using Sink = std::function<void(const std::string& frame)>;
  struct Subscription {
    std::size_t handle = 0;
    std::string initial;  // the state event
    // The retained events after `after`, to take with replay(): ids from
    // `replayFrom` to `replayTo`; none when replayFrom > replayTo. Later
    // events go to the sink.
    std::uint64_t replayFrom = 1;
    std::uint64_t replayTo = 0;
  };
  // From now on, every frame goes to `sink`.
  Subscription subscribe(std::optional<std::uint64_t> after, Sink sink);
  void unsubscribe(std::size_t handle);

  struct Chunk {
    std::string frames;
    std::uint64_t next = 0;  // the id to ask for next
  };
  // The retained frames with ids from `from` to `to`, oldest first, at most
  // `maxBytes` of them but at least one frame. Events dropped from the log
  // meanwhile are skipped: the ids tell the client of the gap.
  Chunk replay(std::uint64_t from, std::uint64_t to, std::size_t maxBytes) const;

  // "2026-12-23T10:00:00.123Z" for a time.
  static std::string Timestamp(std::chrono::system_clock::time_point time);

 private:
  std::string stateJsonLocked() const REQUIRES(mutex_);
  std::string stateJsonLocked(const std::string& body) const REQUIRES(mutex_);
  // The state's part that changes, to tell whether it did; `version` gets
  // the served state's version that it shows.
  std::string stateBody(std::uint64_t* version = nullptr) const;
  // Sends a state event when the served state changed since the last one
  // and its document is another.
  void sendStateIfChangedLocked() REQUIRES(mutex_);
  void broadcast(const std::string& frame) REQUIRES(mutex_);

  const ServedState& state_;
  const std::string instance_;
  const std::string commands_;
  mutable tools::Mutex mutex_ ACQUIRED_BEFORE(state_.mutex_);
  std::uint64_t lastId_ GUARDED_BY(mutex_) = 0;
  std::deque<std::pair<std::uint64_t, std::string>> retained_ GUARDED_BY(mutex_);  // id, frame
  std::size_t retainedBytes_ GUARDED_BY(mutex_) = 0;
  std::string lastStateBody_ GUARDED_BY(mutex_);
  std::uint64_t lastStateVersion_ GUARDED_BY(mutex_) = 0;  // of lastStateBody_
  std::map<std::size_t, Sink> sinks_ GUARDED_BY(mutex_);
  std::size_t nextHandle_ GUARDED_BY(mutex_) = 1;
};

}  // namespace zelvo::lumet::raxas::host::serve

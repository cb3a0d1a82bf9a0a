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
// The state document is made once for each version of the served state
// (GET /api/state and every new stream's first state event share it); the
// state event that follows a change is made by the fan-out thread, from the
// served state as it was after the events before it, when it comes to it
// among the frames, so that the line that changed the state does not wait
// for the document to be written.
//
// A new subscriber's retained events are not copied for it at once: it
// takes them a chunk at a time from the log, as fast as its client reads,
// so that a stream that never reads holds no more than one chunk of them.
//
// Frames are text/event-stream blocks: "id: N\ndata: {...}\n\n" and
// "event: state\ndata: {...}\n\n".
//
// The frames reach the sinks on a thread of the log's own (the fan-out), so
// that whoever adds an event (a command's batch, the engine) does not wait
// for every stream to take it: add() queues the frame and returns. The
// fan-out gives each sink what came since it last ran, several frames in
// one string, in the order of the events; a sink subscribed after a frame
// was queued never gets it (it is among the subscription's replay or older
// than its first state). At most kOutgoingFrames frames or kOutgoingBytes
// bytes wait for the fan-out: past that, add() waits for it to take them,
// so a fan-out that cannot keep up slows the adders rather than growing.
// flush() waits until every frame added before it reached the sinks.
// While no sink is subscribed, add() hands the fan-out nothing (a sink
// subscribed later would not be given those frames either), so that a
// server without event streams wakes no thread for its events.
//
// Thread affinity: every member may be called from any thread but the
// fan-out's own. Sinks are called on the fan-out thread, each under a lock
// of its own, and must only queue what they are given (never call back into
// the log); unsubscribe() waits for a call of that sink under way, so that
// after it the sink is never called. Lock order: the event writer's, then
// the log's, then the served state's; the log's, then the fan-out queue's
// or the list of sinks' (the log's lock says so below, as ACQUIRED_BEFORE;
// the writer, which the log does not know, says so at its own); a sink's
// own, then what the sink takes. The
// fan-out thread holds one lock at a time (the queue's, the list's, a
// sink's) and never the log's, so an adder waiting for room in the queue
// always gets it, and a subscriber never waits for the sinks.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "served_state.h"
#include "thread_annotations.h"

namespace zelvo::lumet::raxas::host::serve {

class EventLog {
 public:
  static constexpr std::size_t kRetained = 1000;
  // Fewer when they are large (an engine message of megabytes in each):
  // at most this many bytes of them are kept.
  static constexpr std::size_t kRetainedBytes = 64 * 1024 * 1024;
  // Frames waiting for the fan-out thread, at most.
  static constexpr std::size_t kOutgoingFrames = 4096;
  static constexpr std::size_t kOutgoingBytes = 8 * 1024 * 1024;

  // `commands` is "open" or "token", as the state document says it.
  EventLog(const ServedState& state, std::string instance, std::string commands);
  // Gives the sinks what is queued, then ends the fan-out thread.
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // One JSON Lines event, as the host's event writer gives it.
  void add(const std::string& line);
  // Sends a state event to the subscribers when the state document is not
  // the one they last got (for changes that no event announced).
  void refreshState();

  // The state document of GET /api/state.
  std::string stateJson();
  std::uint64_t lastEventId() const;

  // Returns once every frame added before the call was given to the sinks.
  void flush();

  // Receives one or more whole frames at a time.
  using Sink = std::function<void(const std::string& frames)>;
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
  // The state document now, made once for each version.
  std::string stateJsonLocked() REQUIRES(mutex_);
  // The state document of `body` with the events up to `lastId`.
  std::string stateJsonOf(const std::string& body, std::uint64_t lastId) const;
  // The state's part that changes, to tell whether it did; `version` gets
  // the served state's version that it shows.
  std::string stateBody(std::uint64_t* version = nullptr) const;
  std::string stateBodyOf(const ServedState::Document& document) const;
  // Queues a look at the state for the fan-out when the served state changed
  // since the last look.
  void sendStateIfChangedLocked() REQUIRES(mutex_);
  // On the fan-out thread: the state event of `document` when it is not the
  // one the last state event carried, with the events up to `lastId`.
  std::optional<std::string> stateFrameIfChanged(const ServedState::Document& document,
                                                 std::uint64_t lastId);
  // Queues a frame for the fan-out, or (`stateLook`) a look at the state.
  void broadcast(std::string frame,
                 std::shared_ptr<const ServedState::Document> stateLook = nullptr) REQUIRES(mutex_);
  // The fan-out thread's loop.
  void fanOut();

  const ServedState& state_;
  const std::string instance_;
  const std::string commands_;
  mutable tools::Mutex mutex_ ACQUIRED_BEFORE(state_.mutex_, outgoingMutex_, sinksMutex_);
  std::uint64_t lastId_ GUARDED_BY(mutex_) = 0;
  std::deque<std::pair<std::uint64_t, std::string>> retained_ GUARDED_BY(mutex_);  // id, frame
  std::size_t retainedBytes_ GUARDED_BY(mutex_) = 0;
  // The state document's body as of the served state's version beside it.
  std::string cachedStateBody_ GUARDED_BY(mutex_);
  std::uint64_t cachedStateVersion_ GUARDED_BY(mutex_) = 0;
  // The served state's version when the last look at the state was queued.
  std::uint64_t lookedVersion_ GUARDED_BY(mutex_) = 0;
  std::size_t nextHandle_ GUARDED_BY(mutex_) = 1;
  // The sinks subscribed: raised under the log's lock (so an adder sees a
  // subscription whole or not at all), lowered once a sink left the list.
  // While there are none, nothing goes to the fan-out, which then sleeps.
  std::atomic<std::size_t> subscribers_{0};
  // The number of the last frame queued for the fan-out.
  std::uint64_t queued_ GUARDED_BY(mutex_) = 0;

  // The version the last state event was made from; the fan-out thread's
  // own (set before it starts).
  std::uint64_t sentStateVersion_ = 0;

  // A frame waiting for the fan-out with its number, or a look at the state
  // as it was when queued (the events up to `lastId` came before it).
  struct Outgoing {
    std::uint64_t number = 0;
    std::string frame;
    std::shared_ptr<const ServedState::Document> stateLook;
    std::uint64_t lastId = 0;
  };
  // The frames waiting for the fan-out.
  tools::Mutex outgoingMutex_;
  tools::CondVar outgoingReady_;  // frames came, or the log ends
  tools::CondVar outgoingTaken_;  // the fan-out took frames, or gave them
  std::deque<Outgoing> outgoing_ GUARDED_BY(outgoingMutex_);
  std::size_t outgoingBytes_ GUARDED_BY(outgoingMutex_) = 0;
  // The number of the last frame given to the sinks.
  std::uint64_t delivered_ GUARDED_BY(outgoingMutex_) = 0;
  bool ending_ GUARDED_BY(outgoingMutex_) = false;

  // Each sink with the number of the last frame queued before it came.
  struct Subscriber {
    Subscriber(Sink s, std::uint64_t a) : sink(std::move(s)), after(a) {}
    const Sink sink;
    const std::uint64_t after;
    tools::Mutex mutex;                    // held while the fan-out calls the sink
    bool gone GUARDED_BY(mutex) = false;   // unsubscribed: never called again
  };
  // By handle, in the order of subscription.
  using Subscribers = std::vector<std::pair<std::size_t, std::shared_ptr<Subscriber>>>;
  // The sinks, replaced whole on every change, so that the fan-out takes
  // the list with one short lock and calls the sinks without it.
  tools::Mutex sinksMutex_;
  std::shared_ptr<const Subscribers> sinks_ GUARDED_BY(sinksMutex_) =
      std::make_shared<const Subscribers>();

  std::thread fanOutThread_;  // last: started once the rest is made
};

}  // namespace zelvo::lumet::raxas::host::serve

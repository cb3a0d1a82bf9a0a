// SPDX-License-Identifier: Apache-2.0
#pragma once

// What drives the Runner while raxas-host serve runs: command batches from
// the scenario file, standard input and POST /api/commands are queued and
// run one after the other, line by line, each line to its end (the module's
// active object idle again) before the next, on the queue's own thread.
//
// A small batch whose submitter lets it (an HTTP thread while others serve
// the connections) runs on the submitter's thread instead, when nothing is
// queued or running: its answer then needs no hand-off to the queue's
// thread and back. Only one batch runs at a time either way, in the order
// submitted.
//
//   CommandQueue queue(runner, writer);
//   queue.submit("api", body, [](BatchResult result) { answer(result); });
//   ...
//   queue.stop();   // the batch running ends after its line; those waiting are answered "unavailable"
//
// Thread affinity: submit() and stop() from any thread; the Runner is used
// by one batch at a time, on the queue's thread or on the thread of the
// submit() that runs it.

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api.h"
#include "event_writer.h"
#include "runner.h"
#include "thread_annotations.h"

namespace zelvo::lumet::raxas::host::serve {

class CommandQueue {
 public:
  using Done = std::function<void(BatchResult)>;

  CommandQueue(Runner& runner, EventWriter& writer);
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Called after each batch has run and before its answer, on the thread
  // that ran it (held pages are released).
  void setAfterBatch(std::function<void()> afterBatch);
  // Starts the thread.
  void start();

  // Batches of at most this many bytes may run on the submitter's thread.
  static constexpr std::size_t kSmallBatch = 4096;

  // Queues the lines of `text` (numbered from `firstLine`) from `source`;
  // `done` gets the result on the queue's thread, or on the caller's (before
  // submit returns) when the queue is stopped or when `mayRunHere` is given,
  // the batch is small and nothing else is queued or running: then it runs
  // on the caller's thread.
  void submit(std::string source, std::string text, Done done, std::size_t firstLine = 1,
              bool mayRunHere = false);
  // Ends the batch that is running after the line it runs (its answer says
  // where it stopped), answers those waiting "unavailable", ends the thread.
  void stop();
  // True once a phase went unconfirmed: no command may run any more.
  bool stuck() const;

 private:
  struct Batch {
    std::string source;
    std::string text;
    std::size_t firstLine = 1;
    Done done;
  };
  void run();
  // Runs the batch and what follows each batch; `running_` is set.
  void runAndAnswer(Batch& batch);
  BatchResult runBatch(const Batch& batch);
  void noteExpectation(BatchResult& result, std::string_view source, std::size_t line, bool failed);

  Runner& runner_;
  EventWriter& writer_;
  std::function<void()> afterBatch_;  // set before start()
  std::size_t listener_ = 0;          // the writer's listener that captures the events

  mutable tools::Mutex mutex_;
  tools::CondVar wake_;                           // a batch was queued, or the queue stops
  std::deque<Batch> batches_ GUARDED_BY(mutex_);  // queued, not yet running
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> stopRequested_{false};  // stopping_, read between lines without the lock
  bool stuck_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;  // a batch runs, on whichever thread
  tools::CondVar finished_;                  // running_ became false
  std::thread thread_;

  // The events written while a batch runs, as far as an answer holds them.
  // Taken in the writer's listener, under the writer's lock.
  tools::Mutex captureMutex_;
  bool capturing_ GUARDED_BY(captureMutex_) = false;
  std::vector<std::string> captured_ GUARDED_BY(captureMutex_);
  std::size_t capturedBytes_ GUARDED_BY(captureMutex_) = 0;
  std::size_t omitted_ GUARDED_BY(captureMutex_) = 0;
};

}  // namespace zelvo::lumet::raxas::host::serve

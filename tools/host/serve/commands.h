#pragma once

// The one thread that drives the Runner while raxas-host serve runs: command
// batches from the scenario file, standard input and POST /api/commands are
// queued and run one after the other, line by line, each line to its end
// (the module's active object idle again) before the next.
//
//   CommandQueue queue(runner, writer, state, log);
//   queue.submit("api", body, [](BatchResult result) { answer(result); });
//   ...
//   queue.stop();   // the batch running ends; those waiting are answered "unavailable"
//
// Besides running the lines, the queue keeps the served state's own facts
// up to date: whether a scanner and a feeder are fitted (config lines),
// whether the engine's alert is on (alert records; the engine's reset ends
// it), whether the module is started.
//
// Thread affinity: submit() and stop() from any thread; the Runner is used
// only on the queue's thread while it runs.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "api.h"
#include "event_log.h"
#include "event_writer.h"
#include "runner.h"
#include "served_state.h"

namespace zelvo::lumet::raxas::host::serve {

class CommandQueue {
 public:
  using Done = std::function<void(BatchResult)>;

  CommandQueue(Runner& runner, EventWriter& writer, ServedState& state, EventLog& log);
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // Called on the queue's thread after each batch (held pages are released).
  void setAfterBatch(std::function<void()> afterBatch);
  // Starts the thread.
  void start();

  // Queues the lines of `text` (numbered from `firstLine`) from `source`;
  // `done` gets the result on the queue's thread (or on the caller's, when
  // the queue is stopped).
  void submit(std::string source, std::string text, Done done, std::size_t firstLine = 1);
  // Ends the thread after the batch that is running; answers those waiting.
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
  BatchResult runBatch(const Batch& batch);
  void noteCommand(std::string_view line);

  Runner& runner_;
  EventWriter& writer_;
  ServedState& state_;
  EventLog& log_;
  std::function<void()> afterBatch_;
  std::size_t listener_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Batch> batches_;
  bool stopping_ = false;
  bool stuck_ = false;
  std::thread thread_;

  // The events written while a batch runs.
  std::mutex captureMutex_;
  bool capturing_ = false;
  std::vector<std::string> captured_;
};

}  // namespace zelvo::lumet::raxas::host::serve

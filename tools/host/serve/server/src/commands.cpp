// SPDX-License-Identifier: Apache-2.0
#include "commands.h"

#include "lines.h"

namespace zelvo::lumet::raxas::host::serve {

CommandQueue::CommandQueue(Runner& runner, EventWriter& writer)
    : runner_(runner), writer_(writer) {
  listener_ = writer_.addListener([this](const std::string& line) {
    tools::MutexLock lock(captureMutex_);
    if (!capturing_) return;
    if (captured_.size() < BatchResult::kMaxAnswerEvents &&
        capturedBytes_ + line.size() <= BatchResult::kMaxAnswerEventBytes) {
      capturedBytes_ += line.size();
      captured_.push_back(line);
    } else {
      ++omitted_;
    }
  });
}

CommandQueue::~CommandQueue() {
  stop();
  writer_.removeListener(listener_);
}

void CommandQueue::setAfterBatch(std::function<void()> afterBatch) {
  afterBatch_ = std::move(afterBatch);
}

void CommandQueue::start() { thread_ = std::thread([this] { run(); }); }

void CommandQueue::submit(std::string source, std::string text, Done done, std::size_t firstLine,
                          bool mayRunHere) {
  bool runHere = false;
  {
    tools::MutexLock lock(mutex_);
    if (!stopping_ && mayRunHere && !running_ && batches_.empty() &&
        text.size() <= kSmallBatch) {
      running_ = true;
      runHere = true;
    } else if (!stopping_) {
      batches_.push_back(Batch{std::move(source), std::move(text), firstLine, std::move(done)});
      wake_.notifyOne();
      return;
    }
  }
  if (runHere) {
    Batch batch{std::move(source), std::move(text), firstLine, std::move(done)};
    runAndAnswer(batch);
    return;
  }
  BatchResult refused;
  refused.unavailable = true;
  if (done) done(std::move(refused));
}

void CommandQueue::stop() {
  std::deque<Batch> left;
  {
    tools::MutexLock lock(mutex_);
    stopping_ = true;
    stopRequested_ = true;
    left.swap(batches_);
    wake_.notifyOne();
  }
  for (Batch& batch : left) {
    BatchResult refused;
    refused.unavailable = true;
    if (batch.done) batch.done(std::move(refused));
  }
  if (thread_.joinable()) thread_.join();
  // A batch running on a submitter's thread ends before the Runner is
  // finished with.
  tools::MutexLock lock(mutex_);
  while (running_) finished_.wait(mutex_);
}

bool CommandQueue::stuck() const {
  tools::MutexLock lock(mutex_);
  return stuck_;
}

void CommandQueue::run() {
  for (;;) {
    Batch batch;
    {
      tools::MutexLock lock(mutex_);
      while (running_ || (!stopping_ && batches_.empty())) wake_.wait(mutex_);
      if (batches_.empty()) return;
      batch = std::move(batches_.front());
      batches_.pop_front();
      running_ = true;
    }
    runAndAnswer(batch);
  }
}

void CommandQueue::runAndAnswer(Batch& batch) {
  BatchResult result = runBatch(batch);
  // What follows a batch (its held pages released) comes before its
  // answer: whoever has the answer finds it done.
  if (afterBatch_) afterBatch_();
  if (batch.done) batch.done(std::move(result));
  tools::MutexLock lock(mutex_);
  running_ = false;
  // Batches queued meanwhile are the queue thread's; stop() may wait.
  if (!batches_.empty() || stopping_) wake_.notifyOne();
  finished_.notifyAll();
}

BatchResult CommandQueue::runBatch(const Batch& batch) {
  BatchResult result;
  if (stuck()) {
    result.unavailable = true;
    return result;
  }
  {
    tools::MutexLock lock(captureMutex_);
    capturing_ = true;
    captured_.clear();
    capturedBytes_ = 0;
    omitted_ = 0;
  }
  std::size_t number = batch.firstLine;
  std::string_view rest = batch.text;
  while (!rest.empty()) {
    if (stopRequested_) {
      result.stoppedAt = number;
      break;
    }
    const std::string_view line = tools::TakeLine(rest);
    const Runner::LineResult ran = runner_.runLine(batch.source, number, line);
    if (!ran.unreached.empty()) {
      if (result.unreached.size() < BatchResult::kMaxAnswerRejected) {
        result.unreached.emplace_back(number, ran.unreached);
      } else {
        ++result.omittedUnreached;
      }
    }
    if (ran.rejected) {
      if (result.rejected.size() < BatchResult::kMaxAnswerRejected) {
        result.rejected.emplace_back(number, ran.reason);
      } else {
        ++result.omittedRejected;
      }
    }
    if (ran.expectation) noteExpectation(result, batch.source, number, ran.expectationFailed);
    ++number;
    if (ran.stop) {
      tools::MutexLock lock(mutex_);
      stuck_ = true;
      break;
    }
  }
  // The writer gathers lines; a batch's events go out when it has run.
  writer_.flush();
  tools::MutexLock lock(captureMutex_);
  capturing_ = false;
  result.events.swap(captured_);
  result.omittedEvents = omitted_;
  return result;
}

// An expect line's result, for the answer; one that did not hold is also
// told on standard error, as a replay tells it.
void CommandQueue::noteExpectation(BatchResult& result, std::string_view source, std::size_t line,
                                   bool failed) {
  // What an answer shows of one failed expectation; the error stream has all.
  constexpr std::size_t kShownLines = 50;
  BatchResult::Expectation checked;
  checked.line = line;
  checked.held = !failed;
  std::size_t notShown = 0;
  const auto show = [&](std::string text) {
    if (checked.shown.size() < kShownLines) {
      checked.shown.push_back(std::move(text));
    } else {
      ++notShown;
    }
  };
  ExpectationChecker* checker = runner_.expectations();
  if (failed && checker != nullptr) {
    for (const ExpectationChecker::Failure& failure : checker->takeFailures()) {
      std::string told = FormatFailure(source, failure, {});
      told.pop_back();
      writer_.message(told);
      show(failure.expectation);
      for (const ExpectationChecker::Shown& shown : failure.shown) {
        const char* sign = shown.sign == ExpectationChecker::Shown::Sign::expected ? "- "
                           : shown.sign == ExpectationChecker::Shown::Sign::came   ? "+ "
                                                                                   : "  ";
        show(sign + shown.text);
      }
    }
  }
  if (notShown != 0) checked.shown.push_back("(" + std::to_string(notShown) + " more lines)");
  if (result.expectations.size() < BatchResult::kMaxAnswerExpectations) {
    result.expectations.push_back(std::move(checked));
  } else {
    ++result.omittedExpectations;
  }
}

}  // namespace zelvo::lumet::raxas::host::serve

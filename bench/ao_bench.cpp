// SPDX-License-Identifier: Apache-2.0
// The active object against the executors a C++ engineer would pick instead
// (Boost.Asio's io_context with one run() thread, and a plain mutex, condition
// variable and deque): posts run per second with 1, 2 and 4 producer threads,
// and the latency of one hand-off to an idle worker.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "executors.h"
#include "latency.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kPostsPerProducer = 50'000;

// A callable whose captures fit std::function's inline buffer, or one that
// carries 64 more bytes and so lives on the heap, copied on every post.
std::function<void()> makeJob(bool large, std::int64_t* remaining, std::promise<void>* finished) {
  if (!large) {
    return [remaining, finished] {
      if (--*remaining == 0) finished->set_value();
    };
  }
  std::array<std::uint64_t, 8> data{};
  data.fill(0x5a5a5a5a5a5a5a5a);
  return [remaining, finished, data] {
    benchmark::DoNotOptimize(data);
    if (--*remaining == 0) finished->set_value();
  };
}

// range(0) producers post kPostsPerProducer copies of one callable each, all
// released at once; the time runs from their release to the last callable run.
template <class Executor>
void postThroughput(benchmark::State& state, bool large) {
  const auto producers = static_cast<int>(state.range(0));
  Executor executor;
  for (auto _ : state) {
    std::int64_t remaining = producers * kPostsPerProducer;  // the worker's alone
    std::promise<void> finished;
    auto allRun = finished.get_future();
    const std::function<void()> job = makeJob(large, &remaining, &finished);
    std::latch start(producers + 1);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (std::int64_t i = 0; i < kPostsPerProducer; ++i) executor.post(job);
      });
    }
    start.arrive_and_wait();
    const auto begin = Clock::now();
    allRun.wait();
    const auto end = Clock::now();
    for (auto& t : threads) t.join();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
  state.SetItemsProcessed(state.iterations() * producers * kPostsPerProducer);
}

#define THROUGHPUT(Executor, name)                                                   \
  void name(benchmark::State& state, bool large) {                                   \
    postThroughput<bench::Executor>(state, large);                                   \
  }                                                                                  \
  BENCHMARK_CAPTURE(name, small, false)                                              \
      ->ArgName("producers")->Arg(1)->Arg(2)->Arg(4)->UseManualTime()                \
      ->Unit(benchmark::kMillisecond);                                               \
  BENCHMARK_CAPTURE(name, large, true)                                               \
      ->ArgName("producers")->Arg(1)->Arg(2)->Arg(4)->UseManualTime()                \
      ->Unit(benchmark::kMillisecond)

THROUGHPUT(ActiveObjectExecutor, throughput_active_object);
THROUGHPUT(AsioExecutor, throughput_asio);
THROUGHPUT(PlainQueue, throughput_plain_queue);

// Time from post() to the start of the callable, the worker idle (blocked)
// before every post.
template <class Executor>
void handOff(benchmark::State& state) {
  Executor executor;
  bench::measureHandOff(state, executor);
}

// The bare mechanism underneath: one thread wakes another through a
// condition variable.
class PingPong {
 public:
  PingPong() : thread_([this] { run(); }) {}
  ~PingPong() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  PingPong(const PingPong&) = delete;
  PingPong& operator=(const PingPong&) = delete;

  // Wakes the thread; returns the time it took until it ran.
  Clock::duration ping() {
    const auto posted = Clock::now();
    {
      std::lock_guard lock(mutex_);
      go_ = true;
    }
    wake_.notify_one();
    while (!ran_.load(std::memory_order_acquire)) bench::relax();
    ran_.store(false, std::memory_order_relaxed);
    return started_ - posted;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return go_ || stopping_; });
      if (stopping_) return;
      started_ = Clock::now();
      go_ = false;
      ran_.store(true, std::memory_order_release);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool go_ = false;
  bool stopping_ = false;
  std::atomic<bool> ran_{false};
  Clock::time_point started_;
  std::thread thread_;
};

void handOffPingPong(benchmark::State& state) {
  PingPong pingPong;
  bench::Latencies latencies(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    std::this_thread::sleep_for(bench::kIdleGap);
    const auto latency = pingPong.ping();
    latencies.add(latency);
    state.SetIterationTime(std::chrono::duration<double>(latency).count());
  }
  latencies.report(state);
}

BENCHMARK(handOff<bench::ActiveObjectExecutor>)
    ->Name("handOff/active_object")->Iterations(bench::kLatencySamples)->UseManualTime();
BENCHMARK(handOff<bench::AsioExecutor>)
    ->Name("handOff/asio")->Iterations(bench::kLatencySamples)->UseManualTime();
BENCHMARK(handOffPingPong)
    ->Name("handOff/cv_ping_pong")->Iterations(bench::kLatencySamples)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();

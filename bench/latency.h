// SPDX-License-Identifier: Apache-2.0
#pragma once

// Latency samples of a benchmark, reported as its p50 and p99 counters in
// microseconds, and the hand-off measurement that two programs share.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace bench {

// Samples per latency benchmark, and the pause before each, long enough for
// the worker to have gone to sleep.
inline constexpr int kLatencySamples = 4000;
inline constexpr std::chrono::microseconds kIdleGap{200};

// One step of a busy wait.
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

class Latencies {
 public:
  explicit Latencies(std::size_t expected) { samples_.reserve(expected); }

  void add(std::chrono::steady_clock::duration d) {
    samples_.push_back(std::chrono::duration<double, std::micro>(d).count());
  }

  void report(benchmark::State& state) {
    if (samples_.empty()) return;
    std::sort(samples_.begin(), samples_.end());
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
  }

 private:
  double at(double fraction) const {
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples_.size() - 1));
    return samples_[index];
  }

  std::vector<double> samples_;
};

// Times post() to the start of the callable, the worker idle (asleep) before
// every post: one sample per iteration of `state`.
template <class Executor>
void measureHandOff(benchmark::State& state, Executor& executor) {
  using Clock = std::chrono::steady_clock;
  Latencies latencies(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    std::this_thread::sleep_for(kIdleGap);
    std::atomic<bool> ran{false};
    Clock::time_point started;
    const auto posted = Clock::now();
    executor.post([&] {
      started = Clock::now();
      ran.store(true, std::memory_order_release);
    });
    while (!ran.load(std::memory_order_acquire)) relax();
    latencies.add(started - posted);
    state.SetIterationTime(std::chrono::duration<double>(started - posted).count());
  }
  latencies.report(state);
}

}  // namespace bench

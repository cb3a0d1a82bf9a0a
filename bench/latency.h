#pragma once

// Latency samples of a benchmark, reported as its p50 and p99 counters in
// microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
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

}  // namespace bench

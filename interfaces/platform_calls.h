// SPDX-License-Identifier: Apache-2.0
#pragma once

// CallTarget: what of the library the platform's threads can still call into.
// Every object of the library that platform threads call (the error server,
// the engine's subscription and callback objects) derives from it and so
// counts itself from its construction to its destruction. A platform call in
// flight has such an object as its target, and a platform thread that holds
// one can still make one (or run its destructor, which is the library's code
// too), so the unload of the library waits until none is left, within a
// bound:
//
//   class Server : public raxai::IErrorServer, ..., public CallTarget { ... };
//
//   // ~Module, once the components are let go:
//   if (!CallTarget::AwaitNone(deadline, [&] { drain(*activeObject); })) RAXAS_FATAL(...);
//
// The count is exact (not a shared pointer's use count, which is approximate
// while other threads copy it). A thread may still be leaving a destructor of
// the library when the count drops; nothing it does after that touches the
// library's data.
//
// Thread affinity: any thread. The count belongs to the library that the
// header is built into (it has hidden visibility, as the library's code has).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace zelvo::lumet::platform_calls {

namespace detail {
// Constant-initialised and without a destructor: there before any of the
// library's code runs and until the library is unmapped.
inline constinit std::atomic<std::size_t> targets{0};
}  // namespace detail

class CallTarget {
 public:
  using Clock = std::chrono::steady_clock;

  // The objects that count themselves now.
  static std::size_t Alive() { return detail::targets.load(std::memory_order_acquire); }

  // Waits until no object counts itself or `deadline` has passed; runs
  // `between` before each look (the unload lets its active object run what
  // the platform's calls posted there, which holds their targets). True when
  // none is left.
  static bool AwaitNone(Clock::time_point deadline, const std::function<void()>& between) {
    // Short pauses first: what is left usually goes within microseconds.
    std::chrono::microseconds pause{10};
    constexpr std::chrono::microseconds kLongestPause{1000};
    for (;;) {
      between();
      if (Alive() == 0) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, kLongestPause);
    }
  }

 protected:
  CallTarget() noexcept { detail::targets.fetch_add(1, std::memory_order_relaxed); }
  CallTarget(const CallTarget&) noexcept : CallTarget() {}
  CallTarget& operator=(const CallTarget&) noexcept { return *this; }
  ~CallTarget() { detail::targets.fetch_sub(1, std::memory_order_release); }
};

}  // namespace zelvo::lumet::platform_calls

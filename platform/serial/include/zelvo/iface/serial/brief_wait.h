// SPDX-License-Identifier: Apache-2.0
#pragma once

// How the platform's threads wait for one another: they look a few times,
// a brief pause apart, whether the other's part is done, and only then sleep
// on a futex word until woken. The active object and SerialThread share it.
//
//   static brief::LookRecord record;  // one for each place that waits
//   if (!brief::awaitLooks(record, 12, [&] { return done.load(); })) brief::sleepWhile(word, seen);
//
// Looking pays only while the thread looked for runs meanwhile on another
// processor, so it is bounded twice:
//  - by the processors this process may use (processors::usable(), the
//    affinity mask and the cgroup quota): no more threads look at a time than
//    there are of those, and on a single processor, where the thread looked
//    for cannot run while this one looks, nothing is looked for beyond the
//    first check;
//  - by what looking found lately at that place (LookRecord): after a few
//    looks in a row that found nothing (the other thread did not get a
//    processor, or had nothing to do), a place looks only at every 32nd wait,
//    until looking finds something again. On a machine whose processors
//    are all busy the waits then go straight to sleep.
//
// Thread affinity: none; the functions touch only what they are given and
// the count of threads looking.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "zelvo/iface/serial/processors.h"

namespace zelvo::iface::brief {

// About a third of a microsecond of this thread's own time, touching no
// shared data. (No pause instruction: under a hypervisor a loop of those can
// get the virtual processor descheduled for milliseconds.)
inline void pauseBriefly() {
  for (int i = 0; i < 1024; ++i) asm volatile("" ::: "memory");
}

// The threads of this process looking now.
inline std::atomic<int>& lookers() {
  static std::atomic<int> count{0};
  return count;
}

// The right to look, while held: granted while fewer than
// processors::usable() other threads look, and never on a single processor.
class LookTurn {
 public:
  LookTurn() : granted_(take()) {}
  ~LookTurn() {
    if (granted_) lookers().fetch_sub(1, std::memory_order_relaxed);
  }
  LookTurn(const LookTurn&) = delete;
  LookTurn& operator=(const LookTurn&) = delete;

  explicit operator bool() const { return granted_; }

 private:
  static bool take() {
    const int allowed = processors::usable();
    if (allowed <= 1) return false;
    if (lookers().fetch_add(1, std::memory_order_relaxed) < allowed) return true;
    lookers().fetch_sub(1, std::memory_order_relaxed);
    return false;
  }

  const bool granted_;
};

// What looking found lately at one place that waits: whether to look there
// at all. Shared by the threads that wait at that place; a hint, so its
// counts are relaxed.
class LookRecord {
 public:
  // Looks in a row that found nothing, after which the place looks only at
  // every kProbeEvery-th wait.
  static constexpr int kMisses = 4;
  static constexpr std::uint32_t kProbeEvery = 32;

  bool worthLooking() {
    if (misses_.load(std::memory_order_relaxed) < kMisses) return true;
    return skipped_.fetch_add(1, std::memory_order_relaxed) % kProbeEvery == kProbeEvery - 1;
  }
  void found() {
    if (misses_.load(std::memory_order_relaxed) != 0) misses_.store(0, std::memory_order_relaxed);
  }
  void missed() {
    if (misses_.load(std::memory_order_relaxed) < kMisses) {
      misses_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // True while the place has stopped looking (but for its probes).
  bool givenUp() const { return misses_.load(std::memory_order_relaxed) >= kMisses; }

 private:
  std::atomic<int> misses_{0};
  std::atomic<std::uint32_t> skipped_{0};
};

// Looks, a brief pause apart, whether `ready()` holds while `more()` says to
// go on; true as soon as it does. Looks only when the record and the
// processors allow it, and tells the record what looking found.
template <class Ready, class More>
bool awaitWhile(LookRecord& record, Ready ready, More more) {
  if (ready()) return true;
  if (!record.worthLooking()) return false;
  const LookTurn turn;
  if (!turn) return false;
  while (more()) {
    pauseBriefly();
    if (ready()) {
      record.found();
      return true;
    }
  }
  record.missed();
  return false;
}

// Looks up to `looks` times.
template <class Ready>
bool awaitLooks(LookRecord& record, int looks, Ready ready) {
  int looked = 0;
  return awaitWhile(record, ready, [&] { return looked++ < looks; });
}

// Looks for up to `span`.
template <class Ready>
bool awaitFor(LookRecord& record, std::chrono::microseconds span, Ready ready) {
  const auto until = std::chrono::steady_clock::now() + span;
  bool first = true;
  return awaitWhile(record, ready, [&] {
    return std::exchange(first, false) || std::chrono::steady_clock::now() < until;
  });
}

// Sleeps while `word` holds `expected`: returns at once when it no longer
// does, so a wake-up between the check and the sleep is not lost.
inline void sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected,
          nullptr, nullptr, 0);
}

// Wakes up to `count` threads sleeping on `word`.
inline void wake(std::atomic<std::uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr,
          nullptr, 0);
}

}  // namespace zelvo::iface::brief

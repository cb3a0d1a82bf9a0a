// SPDX-License-Identifier: Apache-2.0
#pragma once

// How the platform's threads wait for one another: they look a few times,
// a brief pause apart, whether the other's part is done, and only then sleep
// on a futex word until woken. The active object and SerialThread share it.
//
//   if (!brief::awaitLooks(12, [&] { return done.load(); })) brief::sleepWhile(word, seen);
//
// On a single processor the other thread cannot act while this one looks,
// so there nothing is looked for beyond the first check.
//
// Thread affinity: none; the functions touch only what they are given.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace zelvo::iface::brief {

// About a third of a microsecond of this thread's own time, touching no
// shared data. (No pause instruction: under a hypervisor a loop of those can
// get the virtual processor descheduled for milliseconds.)
inline void pauseBriefly() {
  for (int i = 0; i < 1024; ++i) asm volatile("" ::: "memory");
}

inline bool otherProcessors() {
  static const bool others = std::thread::hardware_concurrency() > 1;
  return others;
}

// Looks up to `looks` times, a brief pause apart, whether `ready()` holds;
// true as soon as it does.
template <class Ready>
bool awaitLooks(int looks, Ready ready) {
  if (ready()) return true;
  if (!otherProcessors()) return false;
  for (int i = 0; i < looks; ++i) {
    pauseBriefly();
    if (ready()) return true;
  }
  return false;
}

// Looks for up to `span`, a brief pause apart, whether `ready()` holds; true
// as soon as it does.
template <class Ready>
bool awaitFor(std::chrono::microseconds span, Ready ready) {
  if (ready()) return true;
  if (!otherProcessors()) return false;
  const auto until = std::chrono::steady_clock::now() + span;
  do {
    pauseBriefly();
    if (ready()) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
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

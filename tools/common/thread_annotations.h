// SPDX-License-Identifier: Apache-2.0
#pragma once

// Thread rules the compiler checks: clang's thread safety analysis
// (-Wthread-safety, -Wthread-safety-beta for the lock order) reads these
// annotations; other compilers see nothing. A class that holds a lock says
// which members the lock guards, which functions must be called with it held
// and which lock comes before which:
//
//   class Counter {
//    public:
//     void add() EXCLUDES(mutex_) {
//       tools::MutexLock lock(mutex_);
//       addLocked();
//     }
//    private:
//     void addLocked() REQUIRES(mutex_) { ++count_; }
//     tools::Mutex mutex_ ACQUIRED_BEFORE(other_.mutex_);
//     int count_ GUARDED_BY(mutex_) = 0;
//   };
//
// The standard library's std::mutex carries no annotations (libstdc++'s
// never does), so tools::Mutex wraps it as a capability; tools::MutexLock
// holds one for a scope; tools::CondVar waits on one. A condition is written
// as a loop in the function that holds the lock (`while (!ready_)
// cv.wait(mutex_);`), where the analysis sees it, rather than as a predicate
// lambda, which the analysis checks as a function of its own, without the
// lock.
//
// Thread affinity: Mutex and CondVar may be used from any thread; a
// MutexLock belongs to the thread that made it.

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define RAXAS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define RAXAS_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(x) RAXAS_THREAD_ANNOTATION(capability(x))
// A type that holds a lock for its lifetime.
#define SCOPED_CAPABILITY RAXAS_THREAD_ANNOTATION(scoped_lockable)
// A member read and written only with the lock held.
#define GUARDED_BY(x) RAXAS_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is read and written only with the lock held.
#define PT_GUARDED_BY(x) RAXAS_THREAD_ANNOTATION(pt_guarded_by(x))
// This lock is taken before (after) those named, never the other way round.
#define ACQUIRED_BEFORE(...) RAXAS_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) RAXAS_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The function is called with the locks held, and returns with them held.
#define REQUIRES(...) RAXAS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The function takes (gives back) the locks.
#define ACQUIRE(...) RAXAS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) RAXAS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) RAXAS_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function must not be called with the locks held (it takes them).
#define EXCLUDES(...) RAXAS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the capability is held, and fails
// when it is not; after it, the analysis takes it as held.
#define ASSERT_CAPABILITY(x) RAXAS_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) RAXAS_THREAD_ANNOTATION(lock_returned(x))
// The function is not checked: for the few places that the analysis cannot
// follow, each with its reason beside it.
#define NO_THREAD_SAFETY_ANALYSIS RAXAS_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace zelvo::lumet::tools {

class CondVar;

// std::mutex as a capability the analysis knows.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds `mutex` from its construction to its destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable that waits on a Mutex the caller holds.
class CondVar {
 public:
  // Gives `mutex` back while it waits; holds it again when it returns (woken,
  // or spuriously: the caller looks at its condition again).
  void wait(Mutex& mutex) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    condition_.wait(held);
    held.release();
  }
  // The same, for at most until `deadline`; false once it has passed.
  bool waitUntil(Mutex& mutex, std::chrono::steady_clock::time_point deadline) REQUIRES(mutex) {
    std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
    const bool inTime = condition_.wait_until(held, deadline) == std::cv_status::no_timeout;
    held.release();
    return inTime;
  }
  void notifyOne() { condition_.notify_one(); }
  void notifyAll() { condition_.notify_all(); }

 private:
  std::condition_variable condition_;
};

}  // namespace zelvo::lumet::tools

// SPDX-License-Identifier: Apache-2.0
#pragma once

// SerialThread: one long-lived thread of a platform library (the engine's, the
// service's) that runs the calls handed to it one at a time, in the order
// handed over.
//
//   static SerialThread& thread = SerialThread::Leaked();
//   thread.run([&] { client.onEvent(message); });   // returns once it has run
//
// Thread affinity: run() may be called from any thread. Called on the thread
// itself (a call made from inside a call it runs) it runs the callable at once
// on that thread, since waiting for itself could never end.
//
// Hand-off: the caller and the worker each look for the other's part for a
// few microseconds before they sleep on a futex word, so calls that arrive
// back to back are handed over and answered without a wake-up, where the
// process has a processor for each (see brief_wait.h: looking is bounded by
// the processors the process may use and stops where it found nothing
// lately). A worker that found nothing for that long sleeps, and uses no CPU
// until the next call.
//
// Lifetime: Leaked() makes an instance that is never destroyed; its thread is
// detached and sleeps while it has nothing to do, so it never holds up the
// end of the process. The library that holds it must never be unloaded (link
// it with -z nodelete). Every futex word lives in the instance, so no wake-up
// ever names memory that a returned caller has given back.
//
// CallRouter is the switch of a library whose calls may also run on the
// calling thread (a host that drives the platform from one thread of its own
// and waits for each call anyway):
//
//   constinit SerialThread::CallRouter deliveries;     // one for each library
//   deliveries.runOn(CallsRun::OnCallingThread);       // from now on, at once on the caller's
//   deliveries.run([&] { client.onEvent(message); });

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include "zelvo/iface/serial/brief_wait.h"

namespace zelvo::iface::serial {

// Where a library runs the calls made to it: on its own SerialThread, or at
// once on the thread that makes them.
enum class CallsRun { OnOwnThread, OnCallingThread };

class SerialThread {
 public:
  static SerialThread& Leaked() { return *new SerialThread; }

  class CallRouter;

  // Runs `work` on the thread and returns once it has returned; what it raises
  // is raised here.
  void run(const std::function<void()>& work) {
    if (std::this_thread::get_id() == id_) {
      work();
      return;
    }
    Call call(work);
    hand(call);
    await(call);
    if (call.failure) std::rethrow_exception(call.failure);
  }

  // True on the thread itself.
  bool isCurrentThread() const { return std::this_thread::get_id() == id_; }

  // True while the worker has said that it sleeps: it found nothing to run
  // for a while and waits for the next call on its futex word.
  bool asleep() const { return sleeping_.load() != 0; }

  // How many callers sleep now, waiting for their call to have run.
  int callersAsleep() const { return callersAsleep_.load(); }

  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

 private:
  struct Call {
    explicit Call(const std::function<void()>& w) : work(&w) {}
    const std::function<void()>* work;
    std::exception_ptr failure;  // written by the worker before `done`
    std::atomic<bool> done{false};
    Call* next = nullptr;  // guarded by mutex_
  };

  // How long the caller looks whether its call has run, and an idle worker
  // whether a call has come, before sleeping. The worker looks the longer:
  // a caller that spends a few dozen microseconds elsewhere between its
  // calls (on the other platform thread, say) still finds it awake.
  static constexpr std::chrono::microseconds kCallerLooks{20};
  static constexpr std::chrono::microseconds kIdleLooks{200};

  SerialThread() {
    std::thread worker([this] { loop(); });
    id_ = worker.get_id();
    worker.detach();
  }
  ~SerialThread() = delete;  // see Leaked()

  // Queues the call and wakes the worker if it has said that it sleeps.
  void hand(Call& call) {
    {
      std::lock_guard lock(mutex_);
      *last_ = &call;
      last_ = &call.next;
      // Counted before `sleeping_` is looked at, and the worker says it
      // sleeps before it looks at the count: one of the two sees the other.
      queued_.fetch_add(1);
    }
    if (sleeping_.load() != 0 && sleeping_.exchange(0) != 0) brief::wake(sleeping_, 1);
  }

  // Returns once the worker has run the call.
  void await(Call& call) {
    if (brief::awaitFor(callerLooks_, kCallerLooks, [&] { return call.done.load(); })) return;
    // Announced before `done` is looked at again: the worker sets `done`
    // before it looks for sleeping callers.
    callersAsleep_.fetch_add(1);
    for (;;) {
      const std::uint32_t seen = finished_.load();
      if (call.done.load()) break;
      brief::sleepWhile(finished_, seen);
    }
    callersAsleep_.fetch_sub(1);
  }

  Call* take() {
    std::lock_guard lock(mutex_);
    Call* call = first_;
    if (call == nullptr) return nullptr;
    first_ = call->next;
    if (first_ == nullptr) last_ = &first_;
    queued_.fetch_sub(1);
    return call;
  }

  void loop() {
    for (;;) {
      if (Call* call = take()) {
        try {
          (*call->work)();
        } catch (...) {
          call->failure = std::current_exception();
        }
        // The caller may return, and give back `call`, from here on.
        call->done.store(true);
        if (callersAsleep_.load() != 0) {
          finished_.fetch_add(1);
          brief::wake(finished_, std::numeric_limits<int>::max());
        }
        continue;
      }
      if (brief::awaitFor(idleLooks_, kIdleLooks, [&] { return queued_.load() != 0; })) continue;
      sleeping_.store(1);
      if (queued_.load() == 0) {
        while (sleeping_.load() != 0) brief::sleepWhile(sleeping_, 1);
      } else {
        sleeping_.store(0);
      }
    }
  }

  std::mutex mutex_;
  Call* first_ = nullptr;  // guarded by mutex_
  Call** last_ = &first_;  // guarded by mutex_
  std::thread::id id_;     // written before the thread reads the queue, then only read

  // Each on a cache line of its own: written by different threads.
  alignas(64) std::atomic<std::uint64_t> queued_{0};    // handed over, not yet taken
  alignas(64) std::atomic<std::uint32_t> sleeping_{0};  // 1 while the worker sleeps on it
  alignas(64) std::atomic<std::uint32_t> finished_{0};  // bumped to wake sleeping callers
  std::atomic<int> callersAsleep_{0};
  // What looking found lately, the callers' and the idle worker's.
  alignas(64) brief::LookRecord callerLooks_;
  alignas(64) brief::LookRecord idleLooks_;
};

// Runs a library's calls where it was last told to (on its own thread at
// first). The library's SerialThread is made on its first call that needs it.
// Thread affinity: runOn() and run() may be called from any thread; a call
// already under way finishes where it began.
class SerialThread::CallRouter {
 public:
  constexpr CallRouter() = default;
  CallRouter(const CallRouter&) = delete;
  CallRouter& operator=(const CallRouter&) = delete;

  void runOn(CallsRun where) { where_.store(where); }

  // Runs `call` and returns once it has returned; what it raises is raised
  // here.
  void run(const std::function<void()>& call) {
    if (where_.load() == CallsRun::OnCallingThread) {
      call();
      return;
    }
    std::call_once(made_, [this] { thread_ = &SerialThread::Leaked(); });
    thread_->run(call);
  }

 private:
  std::atomic<CallsRun> where_{CallsRun::OnOwnThread};
  std::once_flag made_;
  SerialThread* thread_ = nullptr;  // written once, under made_
};

}  // namespace zelvo::iface::serial

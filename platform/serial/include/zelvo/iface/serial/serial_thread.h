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
// Lifetime: Leaked() makes an instance that is never destroyed; its thread is
// detached and sleeps while it has nothing to do, so it never holds up the
// end of the process. The library that holds it must never be unloaded (link
// it with -z nodelete).

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace zelvo::iface::serial {

class SerialThread {
 public:
  static SerialThread& Leaked() { return *new SerialThread; }

  // Runs `work` on the thread and returns once it has returned; what it raises
  // is raised here.
  void run(const std::function<void()>& work) {
    if (std::this_thread::get_id() == id_) {
      work();
      return;
    }
    Call call{&work, nullptr, false};
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(&call);
    }
    wake_.notify_one();
    {
      std::unique_lock lock(mutex_);
      done_.wait(lock, [&] { return call.done; });
    }
    if (call.failure) std::rethrow_exception(call.failure);
  }

  // True on the thread itself.
  bool isCurrentThread() const { return std::this_thread::get_id() == id_; }

  SerialThread(const SerialThread&) = delete;
  SerialThread& operator=(const SerialThread&) = delete;

 private:
  struct Call {
    const std::function<void()>* work;
    std::exception_ptr failure;
    bool done = false;  // guarded by mutex_
  };

  SerialThread() {
    std::thread worker([this] { loop(); });
    id_ = worker.get_id();
    worker.detach();
  }
  ~SerialThread() = delete;  // see Leaked()

  void loop() {
    for (;;) {
      Call* call = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !queue_.empty(); });
        call = queue_.front();
        queue_.pop_front();
      }
      try {
        (*call->work)();
      } catch (...) {
        call->failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        call->done = true;
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Call*> queue_;
  std::thread::id id_;  // written before the thread reads the queue, then only read
};

}  // namespace zelvo::iface::serial

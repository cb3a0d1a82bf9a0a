// SPDX-License-Identifier: Apache-2.0
#pragma once

// The executors that the active object is measured against, each behind the
// same post(const std::function<void()>&) that the active object offers:
//
//   - Asio: a boost::asio::io_context run by one thread, kept running by a
//     work guard; post() hands it a copy of the callable.
//   - PlainQueue: a mutex, a condition variable and a deque of callables; the
//     worker takes one callable at a time under the lock.
//   - ActiveObject: the platform's active object.
//
// Thread affinity: post() from any thread; the destructor from the thread that
// made the executor, after every callable that refers to outside data ran.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "zelvo/iface/ao/active_object.h"

namespace bench {

class AsioExecutor {
 public:
  AsioExecutor() : guard_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~AsioExecutor() {
    guard_.reset();
    thread_.join();
  }
  AsioExecutor(const AsioExecutor&) = delete;
  AsioExecutor& operator=(const AsioExecutor&) = delete;

  void post(const std::function<void()>& work) { boost::asio::post(io_, work); }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class PlainQueue {
 public:
  PlainQueue() : thread_([this] { run(); }) {}
  ~PlainQueue() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  PlainQueue(const PlainQueue&) = delete;
  PlainQueue& operator=(const PlainQueue&) = delete;

  void post(const std::function<void()>& work) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(work);
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

class ActiveObjectExecutor {
 public:
  ActiveObjectExecutor()
      : object_(zelvo::iface::ao::IObjectFactory::GetObjectFactory()->createActiveObject(
            "BENCH")) {}

  void post(const std::function<void()>& work) { object_->post(work); }

 private:
  std::shared_ptr<zelvo::iface::ao::IActiveObject> object_;
};

}  // namespace bench

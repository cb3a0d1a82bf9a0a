#include "zelvo/iface/ao/active_object.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "quast/quast.h"
#include "zelvo/iface/ao/drain.h"

namespace zelvo::iface::ao {

IActiveObject::~IActiveObject() = default;
IObjectFactory::~IObjectFactory() = default;

namespace {

std::atomic<std::size_t> liveWorkers{0};
thread_local std::uint64_t lastPosted = 0;

// What the worker thread and the active object's handle share. The worker
// keeps it alive, so it outlives a handle destroyed on the worker itself.
struct Queue {
  std::string name;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::function<void()>> jobs;
  bool running = false;   // a job is being run
  bool stopping = false;
  std::thread::id workerId;
  std::uint64_t posted = 0;
  std::uint64_t done = 0;
};

void reportException(const std::string& name, const char* what) {
  quast_sds_log(__FILE__, __LINE__, "zelvo::iface::ao::ActiveObject::run", "AO",
                quast_sds_fatal(1, 11504, "Uncaught exception in active object %s: %s",
                                name.c_str(), what));
}

void run(std::shared_ptr<Queue> q) {
  std::unique_lock lock(q->mutex);
  for (;;) {
    q->wake.wait(lock, [&] { return q->stopping || !q->jobs.empty(); });
    if (q->jobs.empty()) break;  // stopping and nothing left
    std::function<void()> job = std::move(q->jobs.front());
    q->jobs.pop_front();
    q->running = true;
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      reportException(q->name, e.what());
    } catch (...) {
      reportException(q->name, "unknown exception");
    }
    // The callable's captures are released here, off the lock: they may
    // post again or drop the last reference to this active object.
    job = nullptr;
    lock.lock();
    q->running = false;
    ++q->done;
    q->idle.notify_all();
  }
  lock.unlock();
  liveWorkers.fetch_sub(1);
}

class ActiveObject final : public IActiveObject {
 public:
  explicit ActiveObject(const std::string& name) : queue_(std::make_shared<Queue>()) {
    queue_->name = name;
    liveWorkers.fetch_add(1);
    std::lock_guard lock(queue_->mutex);
    thread_ = std::thread(run, queue_);
    queue_->workerId = thread_.get_id();
  }

  ~ActiveObject() override {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->stopping = true;
    }
    queue_->wake.notify_all();
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();  // the worker finishes the queue and ends by itself
    } else {
      thread_.join();
    }
  }

  void post(const std::function<void()>& work) override {
    {
      std::lock_guard lock(queue_->mutex);
      queue_->jobs.push_back(work);
      lastPosted = ++queue_->posted;
    }
    queue_->wake.notify_one();
  }

  bool isCurrentThread() override { return std::this_thread::get_id() == thread_.get_id(); }

  const std::shared_ptr<Queue>& queue() const { return queue_; }

 private:
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

// Weak references to every active object made, for drainNamed().
struct Directory {
  std::mutex mutex;
  std::vector<std::weak_ptr<Queue>> queues;
};

Directory& directory() {
  static Directory* instance = new Directory;  // outlives every worker
  return *instance;
}

class ObjectFactory final : public IObjectFactory {
 public:
  std::shared_ptr<IActiveObject> createActiveObject(const std::string& name) override {
    auto object = std::make_shared<ActiveObject>(name);
    Directory& dir = directory();
    std::lock_guard lock(dir.mutex);
    std::erase_if(dir.queues, [](const std::weak_ptr<Queue>& q) { return q.expired(); });
    dir.queues.push_back(object->queue());
    return object;
  }
};

// Waits until the queue has run every job posted before the call. Returns
// false when nothing was waited for.
bool drainQueue(Queue& q) {
  std::unique_lock lock(q.mutex);
  if (std::this_thread::get_id() == q.workerId) return false;
  const std::uint64_t target = q.posted;
  if (q.done >= target) return false;
  q.idle.wait(lock, [&] { return q.done >= target; });
  return true;
}

}  // namespace

std::shared_ptr<IObjectFactory> IObjectFactory::GetObjectFactory() {
  return std::make_shared<ObjectFactory>();
}

void drain(IActiveObject& object) {
  // Posting a sentinel works for any implementation of the interface.
  if (object.isCurrentThread()) return;
  std::promise<void> done;
  auto future = done.get_future();
  object.post([&done] { done.set_value(); });
  future.wait();
}

void drainNamed(const std::string& name) {
  for (;;) {
    std::vector<std::shared_ptr<Queue>> queues;
    {
      Directory& dir = directory();
      std::lock_guard lock(dir.mutex);
      for (const auto& weak : dir.queues) {
        if (auto q = weak.lock(); q && q->name == name) queues.push_back(std::move(q));
      }
    }
    bool waited = false;
    for (const auto& q : queues) waited = drainQueue(*q) || waited;
    if (!waited) return;
  }
}

std::uint64_t lastPostIndex() { return lastPosted; }

std::size_t runningWorkers() { return liveWorkers.load(); }

}  // namespace zelvo::iface::ao

// SPDX-License-Identifier: Apache-2.0
#include "zelvo/iface/ao/active_object.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quast/quast.h"
#include "zelvo/iface/serial/brief_wait.h"
#include "zelvo/iface/ao/drain.h"

namespace zelvo::iface::ao {

IActiveObject::~IActiveObject() = default;
IObjectFactory::~IObjectFactory() = default;

namespace {

// How the queue works
//
// Every post takes a ticket, one atomic increment: tickets number the posts
// and are the order in which the worker runs them. A ticket names a slot of a
// ring; the poster moves its callable into the slot and marks it filled, and
// the worker empties the slots in ticket order and marks each free for the
// ticket one lap later. Posters never take a lock and never wait for one
// another: with several posters at once the only contended step is the
// increment.
//
// A slot still in use by the previous lap means that a ring's worth of posts
// waits for the worker: the poster then waits for room (backpressure), never
// for its own callable. The worker cannot wait for itself, so a callable that
// it posts in that state is set aside with its ticket in a list of its own,
// and taken from there when its turn comes.
//
// An idle worker looks for new work for a moment and then sleeps on a futex
// word, once no ticket has been taken beyond those it ran; posters wake it
// only when it has said it sleeps.

std::atomic<std::size_t> liveWorkers{0};
thread_local std::uint64_t lastPosted = 0;

// The idle observer (setIdleObserver). Workers look at the flag alone until
// one is set; the lock is held for each call, so that setting waits for it.
struct IdleObserver {
  std::mutex mutex;
  std::string name;
  std::function<void()> call;
};
std::atomic<bool> idleObserved{false};

IdleObserver& idleObserver() {
  static IdleObserver* instance = new IdleObserver;  // outlives every worker
  return *instance;
}

// Data written by different threads is kept on different cache lines, so that
// a write by one does not take the line away from another.
constexpr std::size_t kCacheLine = 64;

constexpr std::uint64_t kRingSize = 1024;  // a power of two
constexpr std::uint64_t kRingMask = kRingSize - 1;

// How long an idle worker looks for new work, and a drainer for the count it
// waits for, before it sleeps, with a brief pause between looks. Long enough
// to span the other thread's own wake-up on another processor (tens of
// microseconds under a hypervisor, where an idle processor has to be woken
// itself): a thread that looked until the other was up answers it without
// a wake-up of its own, and a steady stream of posts is taken without
// sleeping in between. Looking stops where it found nothing lately, and
// where the process has no processor to spare (brief_wait.h); an active
// object with nothing to do blocks and uses no CPU.
constexpr std::chrono::microseconds kIdleLooks{50};
constexpr std::chrono::microseconds kDrainLooks{50};

// How many times a poster looks for room in a full ring before it sleeps:
// about four microseconds, a brief pause apart, since the worker frees a
// slot with every callable it runs.
constexpr int kRoomChecks = 12;

// The pause between looks is long enough that posters fill a few slots
// meanwhile and the worker then takes them in a row, rather than reading
// each slot's cache line while a poster writes it. Each place that waits
// keeps its own record of what looking found there.

// How often (a power of two, less one) a busy worker publishes how far it got.
constexpr std::uint64_t kPublishEvery = 63;

constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

using brief::sleepWhile;

void wakeOne(std::atomic<std::uint32_t>& word) { brief::wake(word, 1); }

// A slot of the ring. `turn` is t while the slot is free for ticket t, and
// t + 1 once ticket t's callable is in it.
struct alignas(kCacheLine) Slot {
  std::atomic<std::uint64_t> turn{0};
  std::function<void()> job;
};

// A callable set aside because its slot was still in use.
struct SetAside {
  std::uint64_t ticket = 0;
  std::function<void()> job;
  SetAside* prev = nullptr;
  SetAside* next = nullptr;
};

// Callables set aside, in ticket order; used on the worker only. Its tickets
// arrive in order, so insertion stops at the end at once.
class SetAsideList {
 public:
  SetAsideList() = default;
  SetAsideList(const SetAsideList&) = delete;
  SetAsideList& operator=(const SetAsideList&) = delete;
  ~SetAsideList() {
    while (first_ != nullptr) delete std::exchange(first_, first_->next);
  }

  void insert(SetAside* node) {
    SetAside* after = last_;
    while (after != nullptr && after->ticket > node->ticket) after = after->prev;
    node->prev = after;
    node->next = after != nullptr ? after->next : first_;
    (node->next != nullptr ? node->next->prev : last_) = node;
    (after != nullptr ? after->next : first_) = node;
  }

  // Unlinks the first callable, which must exist.
  SetAside* takeFirst() {
    SetAside* node = first_;
    first_ = node->next;
    (first_ != nullptr ? first_->prev : last_) = nullptr;
    node->next = nullptr;
    return node;
  }

  std::uint64_t firstTicket() const { return first_ != nullptr ? first_->ticket : kNone; }

 private:
  SetAside* first_ = nullptr;
  SetAside* last_ = nullptr;
};

// What the worker thread and the active object's handle share. The worker
// keeps it alive, so it outlives a handle destroyed on the worker itself.
struct Queue {
  Queue() {
    for (std::uint64_t i = 0; i < kRingSize; ++i) ring[i].turn.store(i, std::memory_order_relaxed);
  }

  std::string name;
  std::thread::id workerId;

  // The next ticket: the one counter that every poster increments.
  alignas(kCacheLine) std::atomic<std::uint64_t> tickets{0};

  // Read by every poster, written by the worker when it goes to sleep.
  alignas(kCacheLine) std::atomic<bool> sleeping{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint32_t> wakeups{0};  // the word the worker sleeps on

  // What looking found lately: the idle worker's looks for work, the
  // posters' for room, the drainers' for the count.
  alignas(kCacheLine) brief::LookRecord idleLooks;
  alignas(kCacheLine) brief::LookRecord roomLooks;
  alignas(kCacheLine) brief::LookRecord drainLooks;

  alignas(kCacheLine) std::array<Slot, kRingSize> ring;

  // Posters waiting for room in the ring, and the word they sleep on.
  alignas(kCacheLine) std::atomic<int> roomWaiters{0};
  std::atomic<std::uint32_t> room{0};

  // Callables set aside: the worker's alone, like everything it posts in
  // that state.
  alignas(kCacheLine) SetAsideList setAside;

  // Callables run so far, written by the worker, and the threads waiting for
  // that count to grow.
  alignas(kCacheLine) std::atomic<std::uint64_t> done{0};
  std::atomic<int> drainers{0};
  std::atomic<std::uint32_t> progress{0};  // the word drainers sleep on
};

void reportFatal(const std::string& name, const char* what) {
  quast_sds_log(__FILE__, __LINE__, "zelvo::iface::ao::ActiveObject::run", "AO",
                quast_sds_fatal(1, 11504, "Uncaught exception in active object %s: %s",
                                name.c_str(), what));
}

void runOne(const Queue& q, std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    reportFatal(q.name, e.what());
  } catch (...) {
    reportFatal(q.name, "unknown exception");
  }
  // The callable's captures are released right after it ran: they may post
  // again or drop the last reference to this active object.
  job = nullptr;
}

// Runs the callable of ticket `next` if it is there, from its slot or from
// the set-aside list. Returns false when its poster has not finished yet.
bool runNext(Queue& q, std::uint64_t next) {
  Slot& slot = q.ring[next & kRingMask];
  if (slot.turn.load(std::memory_order_acquire) == next + 1) {
    runOne(q, slot.job);
    slot.turn.store(next + kRingSize);
    return true;
  }
  if (q.setAside.firstTicket() != next) return false;
  const std::unique_ptr<SetAside> node(q.setAside.takeFirst());
  runOne(q, node->job);
  // The slot was never filled for this ticket: free it for the next lap.
  slot.turn.store(next + kRingSize);
  return true;
}

void wakeAll(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE,
          std::numeric_limits<int>::max(), nullptr, nullptr, 0);
}

// Wakes the posters waiting for room, if any.
void announceRoom(Queue& q) {
  if (q.roomWaiters.load() != 0) {
    q.room.fetch_add(1);
    wakeAll(q.room);
  }
}

// Makes `ran` callables known as run: to drain(), which waits for a count,
// and to posters waiting for room.
void publishProgress(Queue& q, std::uint64_t ran) {
  q.done.store(ran);
  announceRoom(q);
  // No lock: a drainer woken while the worker held one would preempt it,
  // where both share a processor, only to wait for that lock.
  if (q.drainers.load() != 0) {
    q.progress.fetch_add(1);
    wakeAll(q.progress);
  }
}

// The queue whose idle observer is being told on this thread, and how many
// of its callables had run then (postedSinceIdle).
thread_local const Queue* idleQueue = nullptr;
thread_local std::uint64_t idleAt = 0;

// Tells the idle observer, if there is one for this queue's name, that the
// worker has run everything posted to it so far.
void tellIdle(const Queue& q, std::uint64_t ran) {
  IdleObserver& observer = idleObserver();
  std::lock_guard lock(observer.mutex);
  if (!observer.call || observer.name != q.name) return;
  idleQueue = &q;
  idleAt = ran;
  try {
    observer.call();
  } catch (const std::exception& e) {
    reportFatal(q.name, e.what());
  } catch (...) {
    reportFatal(q.name, "unknown exception");
  }
  idleQueue = nullptr;
}

bool hasWork(const Queue& q, std::uint64_t next) {
  return q.ring[next & kRingMask].turn.load() == next + 1 || q.setAside.firstTicket() == next;
}

void run(std::shared_ptr<Queue> q) {
  std::uint64_t next = 0;       // the ticket to run next
  std::uint64_t toldIdleAt = 0;  // what had run when the idle observer was last told
  for (;;) {
    while (runNext(*q, next)) {
      // Published now and then rather than for every callable: each store
      // takes the line away from the threads that read it.
      if ((++next & kPublishEvery) == 0) publishProgress(*q, next);
    }
    if (next != toldIdleAt && idleObserved.load(std::memory_order_relaxed)) {
      tellIdle(*q, next);
      toldIdleAt = next;
    }
    publishProgress(*q, next);
    if (q->stopping.load() && q->tickets.load() == next) break;

    // Looks again after a short pause of its own: the posters get ahead
    // meanwhile and the next round takes a batch, instead of the worker
    // taking the slot's cache line away while a poster is writing it.
    if (brief::awaitFor(q->idleLooks, kIdleLooks, [&] { return hasWork(*q, next); })) continue;

    // Said before the ticket count is looked at: a poster takes its ticket
    // (a sequentially consistent increment) before it looks at `sleeping`,
    // so either the worker sees the ticket and stays up, or the poster sees
    // `sleeping` and wakes the worker once its slot is filled. The slot
    // itself then needs no fence on the poster's side.
    const std::uint32_t seen = q->wakeups.load();
    q->sleeping.store(true);
    const bool ticketTaken = q->tickets.load() != next;
    if (!ticketTaken && !q->stopping.load()) sleepWhile(q->wakeups, seen);
    q->sleeping.store(false);
    // A poster between its ticket and its slot: give it the processor.
    if (ticketTaken && !hasWork(*q, next)) std::this_thread::yield();
  }
  liveWorkers.fetch_sub(1);
}

// Returns once the slot is free for `ticket`. A slot is still in use only
// when a ring's worth of posts waits for the worker: the poster then waits
// for room, briefly spinning and then asleep until the worker frees slots.
void waitForSlot(Queue& q, const Slot& slot, std::uint64_t ticket) {
  const auto slotFree = [&] { return slot.turn.load(std::memory_order_acquire) == ticket; };
  if (brief::awaitLooks(q.roomLooks, kRoomChecks, slotFree)) return;
  // Announced before the slot is looked at again: the worker frees slots
  // before it looks for waiters, so one of the two sees the other.
  q.roomWaiters.fetch_add(1);
  for (;;) {
    const std::uint32_t seen = q.room.load();
    if (slot.turn.load() == ticket) break;
    sleepWhile(q.room, seen);
  }
  q.roomWaiters.fetch_sub(1);
}

void wake(Queue& q) {
  if (q.sleeping.load() && q.sleeping.exchange(false)) {
    q.wakeups.fetch_add(1);
    wakeOne(q.wakeups);
  }
}

class ActiveObject final : public IActiveObject {
 public:
  explicit ActiveObject(const std::string& name) : queue_(std::make_shared<Queue>()) {
    queue_->name = name;
    liveWorkers.fetch_add(1);
    // Only other threads read the id, and only through a handle returned
    // after this constructor.
    thread_ = std::thread(run, queue_);
    queue_->workerId = thread_.get_id();
  }

  ~ActiveObject() override {
    queue_->stopping.store(true);
    queue_->sleeping.store(false);
    queue_->wakeups.fetch_add(1);
    wakeOne(queue_->wakeups);
    if (std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();  // the worker finishes the queue and ends by itself
    } else {
      thread_.join();
    }
  }

  void post(const std::function<void()>& work) override {
    Queue& q = *queue_;
    // The copy, and the allocation it may need, is made before a ticket is
    // taken: a ticket taken must be filled.
    std::function<void()> job(work);
    const std::uint64_t ticket = q.tickets.fetch_add(1);
    Slot& slot = q.ring[ticket & kRingMask];
    if (slot.turn.load(std::memory_order_acquire) == ticket || !isCurrentThread()) {
      waitForSlot(q, slot, ticket);
      slot.job = std::move(job);
      slot.turn.store(ticket + 1, std::memory_order_release);
    } else {
      setAside(q, ticket, std::move(job));
    }
    lastPosted = ticket + 1;
    wake(q);
  }

  bool isCurrentThread() override { return std::this_thread::get_id() == thread_.get_id(); }

  const std::shared_ptr<Queue>& queue() const { return queue_; }

 private:
  // The worker's own post with the ring full: it cannot wait for its own
  // progress, so the callable goes to the set-aside list.
  static void setAside(Queue& q, std::uint64_t ticket, std::function<void()> job) {
    std::unique_ptr<SetAside> node(new (std::nothrow) SetAside);
    if (!node) {
      reportFatal(q.name, "out of memory while posting from the worker");
      std::terminate();
    }
    node->ticket = ticket;
    node->job = std::move(job);
    q.setAside.insert(node.release());
  }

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
  if (std::this_thread::get_id() == q.workerId) return false;
  const std::uint64_t target = q.tickets.load();
  if (q.done.load() >= target) return false;
  // A drain mostly waits for a handful of callables, run within
  // microseconds: looking first, where that can pay, spares the drainer a
  // sleep and the worker a wake-up.
  if (brief::awaitFor(q.drainLooks, kDrainLooks, [&] { return q.done.load() >= target; })) {
    return true;
  }
  // Announced before the count is looked at again: the worker adds to the
  // count before it looks for drainers, so one of the two sees the other;
  // and it bumps the word after the count, so a drainer that read the word
  // before the bump finds it changed and does not sleep.
  q.drainers.fetch_add(1);
  for (;;) {
    const std::uint32_t seen = q.progress.load();
    if (q.done.load() >= target) break;
    sleepWhile(q.progress, seen);
  }
  q.drainers.fetch_sub(1);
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

void setIdleObserver(const std::string& name, std::function<void()> observer) {
  IdleObserver& idle = idleObserver();
  std::lock_guard lock(idle.mutex);
  idle.name = name;
  idle.call = std::move(observer);
  idleObserved.store(static_cast<bool>(idle.call));
}

bool postedSinceIdle() { return idleQueue != nullptr && idleQueue->tickets.load() != idleAt; }

std::uint64_t ranWhenIdle() { return idleQueue != nullptr ? idleAt : 0; }

std::uint64_t lastPostIndex() { return lastPosted; }

std::size_t runningWorkers() { return liveWorkers.load(); }

}  // namespace zelvo::iface::ao

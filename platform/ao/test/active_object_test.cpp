// SPDX-License-Identifier: Apache-2.0
#include "zelvo/iface/ao/active_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quast/sink.h"
#include "zelvo/iface/ao/drain.h"

namespace {

using zelvo::iface::ao::IActiveObject;
using zelvo::iface::ao::IObjectFactory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::shared_ptr<IActiveObject> make(const std::string& name = "TEST_AO") {
  return IObjectFactory::GetObjectFactory()->createActiveObject(name);
}

TEST(ActiveObjectTest, RunsCallablesOnceEachInPostingOrderOnItsOwnThread) {
  auto ao = make();
  std::vector<int> order;  // touched only on the worker
  bool onWorker = true;
  for (int i = 0; i < 100; ++i) {
    ao->post([&, i] {
      order.push_back(i);
      onWorker = onWorker && ao->isCurrentThread();
    });
  }
  zelvo::iface::ao::drain(*ao);
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  EXPECT_TRUE(onWorker);
  EXPECT_FALSE(ao->isCurrentThread());
}

TEST(ActiveObjectTest, ThrowingCallableIsReportedAndTheWorkerGoesOn) {
  quast::CapturingSink sink;
  auto ao = make("THROWER");
  bool ranAfter = false;
  ao->post([] { throw std::runtime_error("boom %s"); });
  ao->post([&] { ranAfter = true; });
  zelvo::iface::ao::drain(*ao);
  EXPECT_TRUE(ranAfter);
  const auto fatal = sink.fatalMessages();
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_THAT(fatal[0], HasSubstr("THROWER"));
  EXPECT_THAT(fatal[0], HasSubstr("boom %s"));
}

TEST(ActiveObjectTest, DestroyingTheLastReferenceRunsWhatWasPostedAndJoins) {
  const auto before = zelvo::iface::ao::runningWorkers();
  std::vector<int> order;
  {
    auto ao = make();
    EXPECT_EQ(zelvo::iface::ao::runningWorkers(), before + 1);
    for (int i = 0; i < 10; ++i) ao->post([&order, i] { order.push_back(i); });
  }
  EXPECT_EQ(order.size(), 10u);
  EXPECT_EQ(zelvo::iface::ao::runningWorkers(), before);
}

TEST(ActiveObjectTest, LastReferenceDroppedOnItsOwnThreadNeitherDeadlocksNorThrows) {
  const auto before = zelvo::iface::ao::runningWorkers();
  std::promise<void> secondRan;
  {
    auto ao = make();
    auto* raw = ao.get();
    // The first callable holds the only reference once `ao` goes out of scope.
    raw->post([self = ao]() mutable { self.reset(); });
    raw->post([&secondRan] { secondRan.set_value(); });
  }
  // What was posted behind the releasing callable still runs.
  secondRan.get_future().wait();
  // The detached worker ends by itself once its queue is empty.
  while (zelvo::iface::ao::runningWorkers() != before) std::this_thread::yield();
}

TEST(ActiveObjectTest, DrainNamedWaitsForWorkPostedWhileDraining) {
  auto ao = make("CHAIN");
  std::vector<int> order;
  ao->post([&] {
    order.push_back(1);
    ao->post([&] { order.push_back(2); });
  });
  zelvo::iface::ao::drainNamed("CHAIN");
  EXPECT_THAT(order, ElementsAre(1, 2));
}

TEST(ActiveObjectTest, DrainOnTheWorkerItselfReturnsAtOnce) {
  auto ao = make();
  bool drained = false;
  ao->post([&] {
    zelvo::iface::ao::drain(*ao);
    zelvo::iface::ao::drainNamed("TEST_AO");
    drained = true;
  });
  zelvo::iface::ao::drain(*ao);
  EXPECT_TRUE(drained);
}

// The idle observer is told on the worker of the objects of its name, once
// everything posted so far has run and before drainNamed returns; objects of
// other names never tell it, and once removed it is told nothing more.
TEST(ActiveObjectTest, TheIdleObserverIsToldBeforeADrainOfItsObjectReturns) {
  auto watched = make("IDLE_WATCHED");
  auto other = make("IDLE_OTHER");
  int ran = 0;  // touched only on the watched worker
  std::atomic<int> calls{0};
  std::atomic<int> ranWhenTold{-1};
  std::atomic<bool> onWorker{true};
  zelvo::iface::ao::setIdleObserver("IDLE_WATCHED", [&] {
    ++calls;
    ranWhenTold = ran;
    onWorker = onWorker && watched->isCurrentThread();
  });
  for (int round = 1; round <= 3; ++round) {
    for (int i = 0; i < 50; ++i) watched->post([&] { ++ran; });
    zelvo::iface::ao::drainNamed("IDLE_WATCHED");
    EXPECT_EQ(ranWhenTold.load(), round * 50);
  }
  EXPECT_TRUE(onWorker.load());
  const int told = calls.load();
  other->post([] {});
  zelvo::iface::ao::drainNamed("IDLE_OTHER");
  EXPECT_EQ(calls.load(), told) << "another name's worker told it";

  zelvo::iface::ao::setIdleObserver("IDLE_WATCHED", {});
  watched->post([&] { ++ran; });
  zelvo::iface::ao::drainNamed("IDLE_WATCHED");
  EXPECT_EQ(calls.load(), told) << "told after it was removed";
}

// A post that lands while the observer is being told: the observer can
// tell, and is told again once that callable has run.
TEST(ActiveObjectTest, TheIdleObserverSeesWhatWasPostedWhileItWasTold) {
  auto watched = make("IDLE_POSTED");
  std::promise<void> inObserver;
  std::promise<void> posted;
  std::vector<bool> seen;  // touched only on the worker
  zelvo::iface::ao::setIdleObserver("IDLE_POSTED", [&] {
    if (seen.empty()) {
      inObserver.set_value();
      posted.get_future().wait();
    }
    seen.push_back(zelvo::iface::ao::postedSinceIdle());
  });
  EXPECT_FALSE(zelvo::iface::ao::postedSinceIdle()) << "outside the observer";
  watched->post([] {});
  inObserver.get_future().wait();
  bool ranLater = false;
  watched->post([&] { ranLater = true; });
  posted.set_value();
  zelvo::iface::ao::drainNamed("IDLE_POSTED");
  zelvo::iface::ao::setIdleObserver("IDLE_POSTED", {});
  EXPECT_TRUE(ranLater);
  EXPECT_THAT(seen, ElementsAre(true, false));
}

// Drainers on several threads, each posting and then draining, over and
// over, while the worker alternates between running and sleeping: every
// drain returns once its own callable has run (a drainer whose wake-up were
// lost would hang, and the test fail by its time limit). Run once more on
// one processor, where no drainer looks and every one of them sleeps.
TEST(ActiveObjectTest, EveryDrainerReturnsOnceWhatItPostedHasRun) {
  constexpr int kDrainers = 4;
  constexpr int kRounds = 2000;
  auto ao = make("DRAINED");
  std::vector<std::vector<int>> ran(kDrainers);  // touched only on the worker
  std::atomic<int> unseen{0};
  std::latch start(kDrainers);
  std::vector<std::thread> drainers;
  for (int d = 0; d < kDrainers; ++d) {
    drainers.emplace_back([&, d] {
      start.arrive_and_wait();
      int seen = 0;  // this drainer's callables run so far, read after each drain
      for (int i = 0; i < kRounds; ++i) {
        ao->post([&ran, &seen, d, i] {
          ran[static_cast<std::size_t>(d)].push_back(i);
          seen = i + 1;
        });
        if (i % 2 == 0) {
          zelvo::iface::ao::drainNamed("DRAINED");
        } else {
          zelvo::iface::ao::drain(*ao);
        }
        if (seen != i + 1) unseen.fetch_add(1);
      }
    });
  }
  for (auto& t : drainers) t.join();
  EXPECT_EQ(unseen.load(), 0);
  for (int d = 0; d < kDrainers; ++d) {
    const auto& mine = ran[static_cast<std::size_t>(d)];
    ASSERT_EQ(mine.size(), static_cast<std::size_t>(kRounds));
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(mine[static_cast<std::size_t>(i)], i);
  }
}

// What posters saw of their own posts, and the order the worker ran them in.
struct PostLog {
  struct Post {
    int poster;
    int sequence;
    std::uint64_t position;  // lastPostIndex() right after the post
  };
  std::vector<std::vector<Post>> byPoster;
  std::vector<std::pair<int, int>> ran;  // (poster, sequence), on the worker

  // Every post ran once, in the order of the positions the posters were told.
  void expectRunInPositionOrder() const {
    std::vector<Post> all;
    for (const auto& posts : byPoster) all.insert(all.end(), posts.begin(), posts.end());
    std::sort(all.begin(), all.end(),
              [](const Post& a, const Post& b) { return a.position < b.position; });
    ASSERT_EQ(ran.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(ran[i], std::make_pair(all[i].poster, all[i].sequence)) << "at " << i;
      if (i > 0) {
        ASSERT_LT(all[i - 1].position, all[i].position);
      }
    }
  }
};

// Far more posts than the queue keeps in its ring, from several threads at
// once, while the worker is held: posters wait for room, nothing is lost and
// the order is that of the positions.
TEST(ActiveObjectTest, PostsBeyondTheRingFromManyThreadsRunOnceInPositionOrder) {
  constexpr int kPosters = 4;
  constexpr int kPosts = 3000;
  auto ao = make();
  PostLog log;
  log.byPoster.resize(kPosters);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ao->post([released] { released.wait(); });

  std::latch start(kPosters);
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kPosts; ++i) {
        ao->post([&log, p, i] { log.ran.emplace_back(p, i); });
        log.byPoster[static_cast<std::size_t>(p)].push_back(
            {p, i, zelvo::iface::ao::lastPostIndex()});
      }
    });
  }
  // Gives the posters time to fill the ring before the worker goes on; the
  // outcome is checked the same either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release.set_value();
  for (auto& t : posters) t.join();
  zelvo::iface::ao::drain(*ao);
  log.expectRunInPositionOrder();
}

// The worker cannot wait for room for itself: what it posts beyond the ring
// is kept aside and still runs in position order, between the posts of other
// threads.
TEST(ActiveObjectTest, WorkerPostingBeyondTheRingToItselfKeepsThePositionOrder) {
  constexpr int kPosts = 5000;
  auto ao = make();
  PostLog log;
  log.byPoster.resize(2);
  std::latch bothPosting(2);
  ao->post([&] {
    bothPosting.arrive_and_wait();
    for (int i = 0; i < kPosts; ++i) {
      ao->post([&log, i] { log.ran.emplace_back(0, i); });
      log.byPoster[0].push_back({0, i, zelvo::iface::ao::lastPostIndex()});
    }
  });
  std::thread other([&] {
    bothPosting.arrive_and_wait();
    for (int i = 0; i < kPosts; ++i) {
      ao->post([&log, i] { log.ran.emplace_back(1, i); });
      log.byPoster[1].push_back({1, i, zelvo::iface::ao::lastPostIndex()});
    }
  });
  other.join();
  zelvo::iface::ao::drainNamed("TEST_AO");
  log.expectRunInPositionOrder();
}

}  // namespace

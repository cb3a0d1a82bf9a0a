#include "zelvo/iface/ao/active_object.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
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

}  // namespace

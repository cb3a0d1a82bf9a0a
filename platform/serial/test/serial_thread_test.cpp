// SPDX-License-Identifier: Apache-2.0
#include "zelvo/iface/serial/serial_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using zelvo::iface::serial::CallsRun;
using zelvo::iface::serial::SerialThread;

// One instance for the whole test program: an instance is never destroyed.
SerialThread& serial() {
  static SerialThread& instance = SerialThread::Leaked();
  return instance;
}

// Waits for `condition`, giving the processor away in between.
template <class Condition>
void waitFor(Condition condition) {
  while (!condition()) std::this_thread::yield();
}

TEST(SerialThreadTest, RunsTheCallOnItsThreadAndReturnsOnceItHasRun) {
  std::thread::id ranOn;
  bool ran = false;
  serial().run([&] {
    ranOn = std::this_thread::get_id();
    ran = serial().isCurrentThread();
  });
  EXPECT_TRUE(ran);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_FALSE(serial().isCurrentThread());
}

TEST(SerialThreadTest, WhatTheCallRaisesIsRaisedByRun) {
  EXPECT_THROW(serial().run([] { throw std::runtime_error("from the call"); }),
               std::runtime_error);
  int after = 0;
  serial().run([&] { after = 1; });  // the thread goes on after a call that raised
  EXPECT_EQ(after, 1);
}

TEST(SerialThreadTest, ACallMadeFromInsideACallRunsAtOnce) {
  std::vector<int> order;
  serial().run([&] {
    order.push_back(1);
    serial().run([&] { order.push_back(2); });
    order.push_back(3);
  });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(SerialThreadTest, CallsFromManyThreadsRunOneAtATime) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 2000;
  int total = 0;  // touched only on the serial thread
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        serial().run([&] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          ++total;
          inside.fetch_sub(1);
        });
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_FALSE(overlapped.load());
  int seen = 0;
  serial().run([&] { seen = total; });
  EXPECT_EQ(seen, kThreads * kCalls);
}

TEST(SerialThreadTest, AnIdleWorkerSleepsAndTheNextCallWakesIt) {
  serial().run([] {});
  waitFor([] { return serial().asleep(); });
  bool ran = false;
  serial().run([&] { ran = true; });
  EXPECT_TRUE(ran);
  // Asleep again once it has had nothing to do for a while.
  waitFor([] { return serial().asleep(); });
}

TEST(SerialThreadTest, ACallerThatSleptIsWokenWhenItsCallHasRun) {
  // The call returns only once its caller sleeps.
  bool ran = false;
  serial().run([&] {
    waitFor([] { return serial().callersAsleep() == 1; });
    ran = true;
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(serial().callersAsleep(), 0);
}

TEST(SerialThreadTest, ARouterRunsCallsOnItsOwnThreadOrOnTheCallersAsTold) {
  // Never destroyed, as a library's router is not.
  static SerialThread::CallRouter& router = *new SerialThread::CallRouter;
  const auto ranOn = [&] {
    std::thread::id id;
    router.run([&] { id = std::this_thread::get_id(); });
    return id;
  };
  const std::thread::id own = ranOn();
  EXPECT_NE(own, std::this_thread::get_id());
  EXPECT_EQ(ranOn(), own);  // one thread of its own, made once
  router.runOn(CallsRun::OnCallingThread);
  EXPECT_EQ(ranOn(), std::this_thread::get_id());
  EXPECT_THROW(router.run([] { throw std::runtime_error("from the call"); }), std::runtime_error);
  router.runOn(CallsRun::OnOwnThread);
  EXPECT_EQ(ranOn(), own);
  EXPECT_THROW(router.run([] { throw std::runtime_error("from the call"); }), std::runtime_error);
}

}  // namespace

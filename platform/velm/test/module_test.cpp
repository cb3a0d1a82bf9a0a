// SPDX-License-Identifier: Apache-2.0
#include "zelvo/iface/velm/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

namespace velm = zelvo::iface::velm;
using velm::Phase;
using namespace std::chrono_literals;

// Checks the order a confirmation keeps: counted, told to the observer, then released to a waiting
// host. Each test notes the count before it acts and compares later results with it. The observer
// is process-wide, so the handlers filter by module name, and a guard removes them when its scope
// ends.
class TestModule : public velm::Module {
 public:
  TestModule() : velm::Module("VELM_TEST") {}
};

// Removes the observer when the test ends.
struct Observer {
  explicit Observer(std::function<void(const std::string&, Phase)> observer) {
    velm::SetConfirmationObserver(std::move(observer));
  }
  // The handlers capture locals by reference, so the guard is declared after those locals and is
  // destroyed before them.
  ~Observer() { velm::SetConfirmationObserver({}); }
};

TEST(VelmModuleTest, TheObserverIsToldOfAConfirmationAlreadyCounted) {
  TestModule module;
  const auto seen = module.confirmations(Phase::prepareModule);
  std::uint64_t countWhenTold = 0;
  Observer observer([&](const std::string& name, Phase phase) {
    if (name == "VELM_TEST" && phase == Phase::prepareModule) {
      // This locks the module's mutex and would deadlock if confirm() held it while calling the
      // observer.
      countWhenTold = module.confirmations(Phase::prepareModule);
    }
  });
  // Joining first makes the plain integer readable here without a race.
  std::thread([&] { module.confirmPrepareModule(); }).join();
  EXPECT_EQ(countWhenTold, seen + 1);
}

TEST(VelmModuleTest, AHostWithNoTimeLeftNeverFindsMissingWhatTheObserverWasToldOf) {
  // The confirmation comes from another thread while the host looks for it
  // without waiting: whichever comes first, the two accounts agree.
  for (int round = 0; round < 200; ++round) {
    TestModule module;
    const auto seen = module.confirmations(Phase::connectModule);
    std::atomic<bool> told{false};
    Observer observer([&](const std::string& name, Phase phase) {
      if (name == "VELM_TEST" && phase == Phase::connectModule) told = true;
    });
    std::thread confirmer([&] { module.confirmConnectModule(); });
    // Read before the look at the count: if the observer has been told, the count is already up
    // and a wait of zero must succeed. Read afterwards, the confirmation could fall between the
    // two and fail the test wrongly.
    const bool toldBefore = told.load();
    const bool confirmed = module.waitForConfirmation(Phase::connectModule, seen, 0ms);
    confirmer.join();
    if (toldBefore) {
      EXPECT_TRUE(confirmed) << "round " << round;
    }
    if (confirmed) {
      EXPECT_TRUE(told.load()) << "round " << round;
    }
  }
}

TEST(VelmModuleTest, AWaitingHostGoesOnOnlyOnceTheObserverHasReturned) {
  TestModule module;
  const auto seen = module.confirmations(Phase::stopModule);
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> observerReturned{false};
  Observer observer([&](const std::string& name, Phase phase) {
    if (name != "VELM_TEST" || phase != Phase::stopModule) return;
    // A promise can be set only once, so this test may confirm stopModule only once.
    entered.set_value();
    released.wait();
    observerReturned = true;
  });
  std::thread confirmer([&] { module.confirmStopModule(); });
  entered.get_future().wait();
  // Counted already, so the host finds it with no time to wait at all; but it
  // goes on only after the observer has returned.
  EXPECT_EQ(module.confirmations(Phase::stopModule), seen + 1);
  // Needs its own thread: the wait lasts until the observer returns, and the observer waits for
  // the release that this thread gives below.
  auto waiter = std::async(std::launch::async, [&] {
    const bool confirmed = module.waitForConfirmation(Phase::stopModule, seen, 0ms);
    return confirmed && observerReturned.load();
  });
  release.set_value();
  EXPECT_TRUE(waiter.get());
  confirmer.join();
}

TEST(VelmModuleTest, APhaseLeftToTheBaseIsConfirmedAtOnceAndTold) {
  TestModule module;
  int told = 0;
  Observer observer([&](const std::string& name, Phase phase) {
    if (name == "VELM_TEST" && phase == Phase::registerModule) ++told;
  });
  const auto seen = module.confirmations(Phase::registerModule);
  // The base version confirms on this thread, so `told` can be a plain integer.
  velm::CallPhase(module, Phase::registerModule);
  EXPECT_TRUE(module.waitForConfirmation(Phase::registerModule, seen, 0ms));
  EXPECT_EQ(told, 1);
  // One confirmation was given, so with seen 0 the count is 1, which is not above seen + 1.
  EXPECT_FALSE(module.waitForConfirmation(Phase::registerModule, seen + 1, 0ms));
}

TEST(VelmModuleTest, AnObserverThatThrowsStillLetsTheHostGoOn) {
  TestModule module;
  const auto seen = module.confirmations(Phase::terminateModule);
  Observer observer([](const std::string& name, Phase) {
    if (name == "VELM_TEST") throw std::runtime_error("observer");
  });
  // Called on this thread so that the exception arrives here; leaving a std::thread's function, it
  // would end the process.
  EXPECT_THROW(module.confirmTerminateModule(), std::runtime_error);
  // Returns only because the confirmation was marked as told during unwinding; the wait for that
  // mark has no time limit.
  EXPECT_TRUE(module.waitForConfirmation(Phase::terminateModule, seen, 0ms));
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
#include "zelvo/iface/serial/brief_wait.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "zelvo/iface/serial/processors.h"

namespace {

namespace brief = zelvo::iface::brief;
namespace processors = zelvo::iface::processors;

TEST(ProcessorsTest, AQuotaIsRoundedUpToWholeProcessorsAndNoLimitIsNone) {
  struct Case {
    std::string_view cpuMax;
    std::optional<int> processors;
  };
  const Case cases[] = {
      {"max 100000\n", std::nullopt},  // no limit
      {"100000 100000\n", 1},
      {"150000 100000\n", 2},  // one and a half processors: the second is used in part
      {"50000 100000", 1},
      {"1 100000", 1},
      {"400000 100000", 4},
      {"  200000   100000", 2},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"100000", std::nullopt},  // no period
      {"-1 100000", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(processors::fromCpuMax(c.cpuMax), c.processors) << "cpu.max: " << c.cpuMax;
  }
  // cgroup v1: cpu.cfs_quota_us is -1 when the group is not limited.
  EXPECT_EQ(processors::fromQuota(-1, 100000), std::nullopt);
  EXPECT_EQ(processors::fromQuota(250000, 100000), 3);
}

TEST(ProcessorsTest, CountsTheProcessorsOfTheAffinityMaskNotOfTheMachine) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  EXPECT_GE(processors::usable(), 1);
  EXPECT_LE(processors::usable(), CPU_COUNT(&mine));

  // A thread of its own, pinned to one processor of the mask, counts one.
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  int counted = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) counted = processors::count();
  });
  pinned.join();
  EXPECT_EQ(counted, 1);
}

TEST(LookRecordTest, AfterMissesInARowLooksOnlyAtEveryProbeUntilLookingFindsAgain) {
  brief::LookRecord record;
  for (int i = 0; i < brief::LookRecord::kMisses - 1; ++i) {
    EXPECT_TRUE(record.worthLooking());
    record.missed();
  }
  EXPECT_FALSE(record.givenUp());
  record.found();  // a find clears the misses before the limit
  for (int i = 0; i < brief::LookRecord::kMisses; ++i) record.missed();
  EXPECT_TRUE(record.givenUp());

  std::vector<int> looked;
  for (int wait = 1; wait <= 3 * static_cast<int>(brief::LookRecord::kProbeEvery); ++wait) {
    if (record.worthLooking()) looked.push_back(wait);
  }
  const int every = static_cast<int>(brief::LookRecord::kProbeEvery);
  EXPECT_EQ(looked, (std::vector<int>{every, 2 * every, 3 * every}));

  record.found();  // a probe that found something: looking pays again
  EXPECT_FALSE(record.givenUp());
  EXPECT_TRUE(record.worthLooking());
}

TEST(LookTurnTest, NoMoreThreadsLookAtOnceThanTheProcessMayUseAndNoneOnOne) {
  const int usable = processors::usable();
  if (usable <= 1) {
    const brief::LookTurn turn;
    EXPECT_FALSE(turn);
    return;
  }
  // Waits that looked give their turn back: as many of them as there are
  // processors, and more, leave every turn free.
  for (int i = 0; i < usable + 2; ++i) {
    brief::LookRecord fresh;
    EXPECT_FALSE(brief::awaitLooks(fresh, 1, [] { return false; }));
  }
  std::vector<std::unique_ptr<brief::LookTurn>> held;
  for (int i = 0; i < usable; ++i) {
    held.push_back(std::make_unique<brief::LookTurn>());
    EXPECT_TRUE(*held.back()) << "turn " << i + 1 << " of " << usable;
  }
  EXPECT_FALSE(brief::LookTurn{});
  held.pop_back();
  EXPECT_TRUE(brief::LookTurn{});
}

TEST(AwaitTest, TellsTheRecordWhatLookingFoundAndSkipsLookingOnceGivenUp) {
  brief::LookRecord record;
  // Ready at the first check: nothing looked for, nothing recorded.
  EXPECT_TRUE(brief::awaitLooks(record, 4, [] { return true; }));
  EXPECT_FALSE(record.givenUp());

  int checks = 0;
  for (int i = 0; i < brief::LookRecord::kMisses; ++i) {
    EXPECT_FALSE(brief::awaitLooks(record, 4, [&] {
      ++checks;
      return false;
    }));
  }
  // Where the process may use one processor, no look went beyond the first
  // check, and nothing was recorded.
  if (processors::usable() <= 1) {
    EXPECT_EQ(checks, brief::LookRecord::kMisses);
    EXPECT_FALSE(record.givenUp());
    return;
  }
  EXPECT_EQ(checks, brief::LookRecord::kMisses * 5);
  EXPECT_TRUE(record.givenUp());
  checks = 0;
  EXPECT_FALSE(brief::awaitLooks(record, 4, [&] {
      ++checks;
      return false;
    }));
  EXPECT_EQ(checks, 1);  // given up: only the first check

  // Found on a later look: the record looks again.
  brief::LookRecord other;
  int left = 3;
  EXPECT_TRUE(brief::awaitLooks(other, 8, [&] { return --left < 0; }));
  EXPECT_FALSE(other.givenUp());
}

}  // namespace

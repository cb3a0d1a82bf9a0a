// SPDX-License-Identifier: Apache-2.0
// The child processes of the serve tests end in time and leave nothing
// behind: a child over its limit is killed and fails the test with its
// output, SIGTERM is followed by SIGKILL, the whole process group goes.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "process.h"

using serve_test::Millis;
using serve_test::Process;
using ::testing::HasSubstr;

namespace {

// True while a process of that id runs (a zombie has ended).
bool exists(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Whether `pid` ends (or is a zombie) within a generous bound: a process
// killed a moment ago may still be on its way out on a loaded machine. No
// duration is asserted.
bool ends(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (exists(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A child that ignores SIGTERM, with a grandchild in its group; it tells
// the grandchild's id and a word on each stream, then waits for ever.
Process stubborn(Millis limit) {
  return Process({"sh", "-c", "trap '' TERM; sleep 1000 & echo grandchild $!; echo said >&2; wait"},
                 {}, limit);
}

pid_t grandchildOf(Process& child) {
  const std::string line = child.waitForText("grandchild ").second;
  return static_cast<pid_t>(std::stol(line.substr(line.find(' ') + 1)));
}

TEST(ChildProcess, OverItsLimitItIsKilledWithItsGroupAndTheTestFailsWithItsOutput) {
  pid_t grandchild = 0;
  int status = 0;
  EXPECT_NONFATAL_FAILURE(
      {
        Process child = stubborn(Millis(300));
        grandchild = grandchildOf(child);
        status = child.wait();
        EXPECT_TRUE(child.timedOut());
      },
      "killed at its time limit");
  EXPECT_EQ(status, 128 + SIGKILL);  // SIGTERM was ignored
  EXPECT_TRUE(ends(grandchild));
}

TEST(ChildProcess, TheFailureShowsTheCommandAndBothStreams) {
  EXPECT_NONFATAL_FAILURE(
      {
        Process child({"sh", "-c", "echo out-text; echo err-text >&2; sleep 1000"}, {}, Millis(200));
        child.wait();
      },
      "sh -c echo out-text");
  EXPECT_NONFATAL_FAILURE(
      {
        Process child({"sh", "-c", "echo out-text; echo err-text >&2; sleep 1000"}, {}, Millis(200));
        child.waitForError("err-text");
        child.wait();
      },
      "--- its error stream:\nerr-text");
}

TEST(ChildProcess, WaitingLessThanTheLimitAlsoEndsIt) {
  EXPECT_NONFATAL_FAILURE(
      {
        Process child({"sleep", "1000"});
        EXPECT_EQ(child.wait(Millis(100)), 128 + SIGTERM);
      },
      "killed at its time limit");
}

TEST(ChildProcess, ALineThatNeverComesThrowsInTime) {
  Process child({"sh", "-c", "echo first; sleep 1000"});
  child.waitForText("first");
  EXPECT_THROW(child.waitForText("second", 0, Millis(100)), std::runtime_error);
  try {
    child.waitForText("second", 0, Millis(100));
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("still running"));
    EXPECT_THAT(e.what(), HasSubstr("first"));
  }
  // Ended by its owner: no failure.
}

TEST(ChildProcess, TheOwnerEndsAStubbornChildAndItsGroupWithoutAFailure) {
  pid_t child = 0;
  pid_t grandchild = 0;
  {
    Process process = stubborn(serve_test::kLifetime);
    grandchild = grandchildOf(process);
    process.waitForError("said");
    child = process.pid();
  }
  EXPECT_TRUE(ends(child));
  EXPECT_TRUE(ends(grandchild));
}

TEST(ChildProcess, AProgramThatCannotRunIsAnError) {
  EXPECT_THROW(Process({"/nonexistent/program"}), std::runtime_error);
  const serve_test::Ran ran = serve_test::Run({"sh", "-c", "printf 'a\\nb'; echo e >&2; exit 3"});
  EXPECT_EQ(ran.status, 3);
  EXPECT_EQ(ran.out, "a\nb");
  EXPECT_EQ(ran.err, "e\n");
  EXPECT_FALSE(ran.timedOut);
}

// A child that outlives the program would be a leftover: the kernel ends
// it when the program dies, whichever thread started it.
TEST(ChildProcess, AChildDiesWithTheProgram) {
  const serve_test::Ran probe = serve_test::Run(
      {"/proc/self/exe", "--gtest_filter=ChildProcess.DISABLED_StartsAChildAndDies",
       "--gtest_also_run_disabled_tests"},
      {"RAXAS_PROCESS_TEST_CHILD=1"});
  ASSERT_NE(probe.status, 0);
  const auto at = probe.out.find("child ");
  ASSERT_NE(at, std::string::npos) << probe.out << probe.err;
  const pid_t child = static_cast<pid_t>(std::stol(probe.out.substr(at + 6)));
  // SIGKILL from the kernel is asynchronous: wait for the reaping.
  EXPECT_TRUE(ends(child));
}

// Run only as AChildDiesWithTheProgram's program.
TEST(ChildProcess, DISABLED_StartsAChildAndDies) {
  if (std::getenv("RAXAS_PROCESS_TEST_CHILD") == nullptr) return;
  std::thread([] {
    Process* child = new Process({"sleep", "1000"});  // never ended by its owner
    std::printf("child %d\n", static_cast<int>(child->pid()));
    std::fflush(stdout);
  }).join();
  std::_Exit(9);  // no exit handlers: only the kernel ends the child
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The command queue of raxas-host serve with the module (or a stub that
// never confirms a phase) loaded into the test's process: a batch queued
// while a small one runs on the submitter's thread starts when that one
// ends; after a phase goes unconfirmed nothing more of the batch runs, and
// no later batch either; a stop ends the running batch after its line and
// answers the waiting ones.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands.h"
#include "event_writer.h"
#include "process.h"
#include "runner.h"
#include "zelvo/iface/systemconfig/control.h"

namespace {

namespace host = zelvo::lumet::raxas::host;
namespace serve = host::serve;
using ::testing::HasSubstr;
using Json = nlohmann::json;

constexpr auto kLimit = std::chrono::seconds(60);

bool any(const std::vector<std::string>& events, const std::string& text) {
  return std::any_of(events.begin(), events.end(),
                     [&](const std::string& e) { return e.find(text) != std::string::npos; });
}

TEST(CommandQueue, ABatchQueuedBehindOneRunningOnItsSubmittersThreadStartsWhenThatEnds) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  {
    host::EventWriter writer(out, err, 0);
    host::Runner runner(writer, {RAXAS_MODULE_FILE});
    ASSERT_TRUE(runner.load());
    serve::CommandQueue queue(runner, writer);
    queue.start();

    // The first batch stops inside its last phase until the second is queued.
    std::promise<void> inside;
    std::promise<void> goOn;
    std::shared_future<void> resume = goOn.get_future().share();
    bool stopped = false;
    writer.addListener([&](const std::string& line) {
      if (!stopped && line.find(R"("phase":"startModule")") != std::string::npos) {
        stopped = true;
        inside.set_value();
        resume.wait();
      }
    });
    std::promise<serve::BatchResult> first;
    std::thread submitter([&] {
      queue.submit("api", "start\n", [&](serve::BatchResult r) { first.set_value(std::move(r)); }, 1,
                   /*mayRunHere=*/true);
    });
    ASSERT_EQ(inside.get_future().wait_for(kLimit), std::future_status::ready);
    std::promise<serve::BatchResult> second;
    queue.submit("<stdin>", "subscribe\njam 4\n", [&](serve::BatchResult r) { second.set_value(std::move(r)); });
    // The queue's thread, woken by the second batch, looks while the first
    // still runs and waits again; the pause only leaves it the time to look
    // (the test passes without it, but a queue that forgot to wake its
    // thread at the first batch's end would pass too).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    goOn.set_value();
    submitter.join();
    auto firstDone = first.get_future();
    ASSERT_EQ(firstDone.wait_for(kLimit), std::future_status::ready);
    EXPECT_TRUE(any(firstDone.get().events, R"("phase":"startModule")"));
    auto secondDone = second.get_future();
    ASSERT_EQ(secondDone.wait_for(kLimit), std::future_status::ready)
        << "the queued batch never started";
    const serve::BatchResult result = secondDone.get();
    EXPECT_FALSE(result.unavailable);
    EXPECT_TRUE(any(result.events, R"({"event":"onErrorLocations","client":1,"codes":[300802]})"));
    queue.stop();
    EXPECT_EQ(runner.finish(), host::kExitOk);
  }
  std::fclose(out);
  std::fclose(err);
}

// Run in a program of its own (a stuck module must not be unloaded, and the
// program ends without its exit handlers): tells on its standard output
// what the queue made of a batch whose phase went unconfirmed.
TEST(CommandQueueChild, DISABLED_RunsABatchWhosePhaseGoesUnconfirmed) {
  if (std::getenv("RAXAS_COMMAND_QUEUE_CHILD") == nullptr) return;
  std::FILE* null = std::fopen("/dev/null", "w");
  host::EventWriter writer(null, stderr, 0);
  auto* runner = new host::Runner(writer, {RAXAS_HOST_STUB_MODULE, "RAXAS_HOST_STUB",
                                           std::chrono::milliseconds(200)});
  if (!runner->load()) std::_Exit(3);
  auto* queue = new serve::CommandQueue(*runner, writer);
  queue->start();
  const auto run = [&](const std::string& lines) {
    std::promise<serve::BatchResult> done;
    queue->submit("api", lines, [&](serve::BatchResult r) { done.set_value(std::move(r)); });
    return done.get_future().get();
  };
  const serve::BatchResult stuck =
      run("phase initModule\nphase prepareModule\nbogus\nconfig adf=no\n");
  const serve::BatchResult after = run("config adf=no\n");
  Json told;
  told["events"] = stuck.events;
  told["rejected"] = stuck.rejected.size();
  told["adfFitted"] = zelvo::iface::systemconfig::control::answers().adfInstalled;
  told["stuck"] = queue->stuck();
  told["afterUnavailable"] = after.unavailable;
  std::printf("%s\n", told.dump().c_str());
  std::fflush(stdout);
  std::_Exit(0);
}

TEST(CommandQueue, AfterAnUnconfirmedPhaseNothingMoreRuns) {
  const serve_test::Ran ran = serve_test::Run(
      {"/proc/self/exe", "--gtest_filter=CommandQueueChild.DISABLED_RunsABatchWhosePhaseGoesUnconfirmed",
       "--gtest_also_run_disabled_tests"},
      {"RAXAS_COMMAND_QUEUE_CHILD=1"});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const auto start = ran.out.find("{\"adfFitted\"");
  ASSERT_NE(start, std::string::npos) << ran.out;
  const Json told = Json::parse(ran.out.substr(start, ran.out.find('\n', start) - start));
  const std::vector<std::string> events = told["events"];
  EXPECT_TRUE(any(events, R"({"event":"confirmed","phase":"initModule"})")) << told.dump();
  EXPECT_TRUE(any(events, R"({"event":"unconfirmed","phase":"prepareModule"})")) << told.dump();
  // Neither the bad line nor the configuration after it ran.
  EXPECT_EQ(told["rejected"], 0);
  EXPECT_EQ(told["adfFitted"], true);
  EXPECT_EQ(told["stuck"], true);
  EXPECT_EQ(told["afterUnavailable"], true);
  EXPECT_THAT(ran.err, ::testing::Not(HasSubstr("bogus")));
}

TEST(CommandQueue, AStopEndsTheRunningBatchAfterItsLineAndAnswersTheWaitingOnes) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  {
    host::EventWriter writer(out, err, 0);
    host::Runner runner(writer, {RAXAS_MODULE_FILE});
    ASSERT_TRUE(runner.load());
    serve::CommandQueue queue(runner, writer);
    queue.start();

    std::promise<serve::BatchResult> started;
    queue.submit("t", "start\nsubscribe",
                 [&](serve::BatchResult result) { started.set_value(std::move(result)); });
    ASSERT_FALSE(started.get_future().get().unavailable);

    // A long batch; once its first line has been told, a second one waits.
    std::promise<void> running;
    std::mutex mutex;
    std::vector<std::string> told;
    const std::size_t listener = writer.addListener([&](const std::string& line) {
      std::lock_guard lock(mutex);
      if (told.empty()) running.set_value();
      told.push_back(line);
    });
    std::string lines;
    for (int i = 0; i < 200000; ++i) lines += "jam 4\njam 0\n";
    std::promise<serve::BatchResult> longOne;
    std::promise<serve::BatchResult> waiting;
    queue.submit("long", lines, [&](serve::BatchResult result) { longOne.set_value(std::move(result)); });
    // (A limit, so that a batch that tells nothing fails the test.)
    ASSERT_EQ(running.get_future().wait_for(kLimit), std::future_status::ready);
    queue.submit("waiting", "cover 2\n",
                 [&](serve::BatchResult result) { waiting.set_value(std::move(result)); });
    queue.stop();
    writer.removeListener(listener);

    const serve::BatchResult ran = longOne.get_future().get();
    ASSERT_TRUE(ran.stoppedAt.has_value());
    EXPECT_GT(*ran.stoppedAt, 1u);
    EXPECT_LT(*ran.stoppedAt, 400000u);
    EXPECT_FALSE(ran.unavailable);
    const serve::BatchResult refused = waiting.get_future().get();
    EXPECT_TRUE(refused.unavailable);
    EXPECT_TRUE(refused.events.empty());
    // The cover line never ran: no client was told of 310801.
    {
      std::lock_guard lock(mutex);
      EXPECT_THAT(told, ::testing::Not(::testing::Contains(::testing::HasSubstr("310801"))));
    }
    // Not under the test's lock: the shutdown's events take the writer's.
    EXPECT_NE(runner.finish(), host::kExitFailure);
  }
  std::fclose(out);
  std::fclose(err);
}

}  // namespace

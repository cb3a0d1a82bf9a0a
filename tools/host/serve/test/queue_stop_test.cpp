// SPDX-License-Identifier: Apache-2.0
// The command queue of raxas-host serve with the real module loaded into
// the test's process: what a stop does to the batch that runs and to those
// that wait.

#include <cstdio>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands.h"
#include "event_log.h"
#include "event_writer.h"
#include "runner.h"
#include "served_state.h"

namespace {

namespace host = zelvo::lumet::raxas::host;
namespace serve = zelvo::lumet::raxas::host::serve;

TEST(CommandQueue, AStopEndsTheRunningBatchAfterItsLineAndAnswersTheWaitingOnes) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  {
    host::EventWriter writer(out, err, 0);
    host::RunnerOptions options;
    options.modulePath = RAXAS_MODULE_FILE;
    host::Runner runner(writer, options);
    ASSERT_TRUE(runner.load());
    serve::ServedState state(true, true);
    serve::EventLog log(state, "0123456789abcdef", "open");
    serve::CommandQueue queue(runner, writer, state, log);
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
    ASSERT_EQ(running.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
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

// SPDX-License-Identifier: Apache-2.0
// The event writer and the runner as a program that embeds them uses them:
// listeners, custom events, buffering, the outcome of each line and the
// started hook.

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_writer.h"
#include "runner.h"

namespace {

namespace host = zelvo::lumet::raxas::host;
namespace velm = zelvo::iface::velm;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// What was written to a temporary file so far.
std::string contents(std::FILE* file) {
  // Pushes out what stdio still holds, so text missing from the result was never handed to this
  // stream. Output must also be flushed or repositioned before the same stream is read.
  std::fflush(file);
  std::rewind(file);
  std::string text;
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    text.append(chunk, got);
  }
  // Returns to the end so that the next write appends. Since reading starts from the top, each
  // call returns the whole file, earlier lines included.
  std::fseek(file, 0, SEEK_END);
  return text;
}

class EventWriterTest : public ::testing::Test {
 protected:
  // The writers are locals of the test bodies, so they are destroyed before the streams they write
  // to are closed here.
  void TearDown() override {
    std::fclose(out_);
    std::fclose(err_);
  }
  std::FILE* out_ = std::tmpfile();
  std::FILE* err_ = std::tmpfile();
};

TEST_F(EventWriterTest, ListenersSeeEveryLineInOrderUntilRemoved) {
  host::EventWriter writer(out_, err_, 0);
  std::vector<std::string> first;
  std::vector<std::string> second;
  const std::size_t a = writer.addListener([&](const std::string& line) { first.push_back(line); });
  writer.addListener([&](const std::string& line) { second.push_back(line); });

  writer.confirmed(velm::Phase::initModule);
  writer.custom(R"({"event":"listening","url":"http://127.0.0.1:1/"})");
  writer.removeListener(a);
  // Sent after the first listener is removed by its id, so only the second one gets this third
  // line.
  writer.errorLocations(2, {300802});

  EXPECT_THAT(first, ElementsAre(R"({"event":"confirmed","phase":"initModule"})",
                                 R"({"event":"listening","url":"http://127.0.0.1:1/"})"));
  EXPECT_THAT(second, ElementsAre(R"({"event":"confirmed","phase":"initModule"})",
                                  R"({"event":"listening","url":"http://127.0.0.1:1/"})",
                                  R"({"event":"onErrorLocations","client":2,"codes":[300802]})"));
}

TEST_F(EventWriterTest, KeepsLinesUntilFlushedOrAMessageIsWritten) {
  host::EventWriter writer(out_, err_, 0);
  writer.confirmed(velm::Phase::startModule);
  // contents() has flushed the stream, so an empty file means the writer itself still holds the
  // line.
  EXPECT_THAT(contents(out_), IsEmpty());
  writer.flush();
  EXPECT_EQ(contents(out_), "{\"event\":\"confirmed\",\"phase\":\"startModule\"}\n");

  writer.unconfirmed(velm::Phase::stopModule);
  writer.message("something to say");
  // The line went out before the message was written.
  EXPECT_THAT(contents(out_), HasSubstr("\"unconfirmed\""));
  EXPECT_EQ(contents(err_), "raxas-host: something to say\n");
  EXPECT_EQ(writer.outputError(), 0);
}

TEST_F(EventWriterTest, WritesAFullBufferWithoutBeingAsked) {
  host::EventWriter writer(out_, err_, 0);
  // A line with a one-digit client takes 64 bytes with its newline, so 4096 lines come to at least
  // 256 KiB. Only client 0 is looked for, because the last lines may still be waiting in the
  // buffer.
  for (int i = 0; i < 4096; ++i) writer.errorLocations(i, {300801, 300802});
  EXPECT_THAT(contents(out_), HasSubstr(R"("client":0,)"));
}

TEST(EventWriterOutputTest, KeepsTheFirstFailedWrite) {
  // On Linux this device opens normally but fails every write with ENOSPC.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  {
    host::EventWriter writer(full, stderr, 0);
    writer.confirmed(velm::Phase::initModule);
    // The error shows only once the held line is really written, hence the flush before the check.
    writer.flush();
    EXPECT_EQ(writer.outputError(), ENOSPC);
  }
  std::fclose(full);
}

TEST(EventWriterTextTest, EscapesTextsAndReplacesBytesThatAreNotUtf8) {
  std::FILE* out = std::tmpfile();
  {
    host::EventWriter writer(out, stderr, 0);
    zelvo::iface::raxai::Error error;
    error.setCode("a\"b\\c\n");
    error.setMri("/scanner");
    // The bytes c3 a9 are a valid UTF-8 character and stay as they are; ff can never occur in
    // UTF-8 and comes out as ef bf bd, the replacement character U+FFFD.
    error.setMessage("caf\xc3\xa9 \xff");
    writer.errors(1, {error});
  }
  // No flush was called: the line has reached the file by the time the writer's scope ends. The
  // type was never set and is written as 0.
  EXPECT_EQ(contents(out),
            "{\"event\":\"onErrors\",\"client\":1,\"errors\":[{\"code\":\"a\\\"b\\\\c\\n\","
            "\"message\":\"caf\xc3\xa9 \xef\xbf\xbd\",\"mri\":\"/scanner\",\"type\":0}]}\n");
  std::fclose(out);
}

// The real module, loaded into the test's own process.
TEST(RunnerTest, ToldWhenStartedAndWhyALineWasRejected) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  {
    host::EventWriter writer(out, err, 0);
    host::RunnerOptions options;
    options.modulePath = RAXAS_MODULE_FILE;
    // Declared after the writer it refers to, so it is destroyed first.
    host::Runner runner(writer, options);
    ASSERT_TRUE(runner.load());
    std::vector<bool> startedWhenHooked;
    // Records the state seen inside the hook, which shows whether started() is already true when
    // the hook runs.
    runner.setStartedHook([&] { startedWhenHooked.push_back(runner.started()); });

    EXPECT_FALSE(runner.started());
    const host::Runner::LineResult early = runner.runLine("batch", 1, "subscribe");
    EXPECT_TRUE(early.rejected);
    EXPECT_EQ(early.reason, "subscribe: the module is not started: run start first");
    EXPECT_FALSE(early.stop);

    EXPECT_FALSE(runner.runLine("batch", 2, "start").rejected);
    EXPECT_TRUE(runner.started());
    EXPECT_FALSE(runner.runLine("batch", 3, "# a comment").rejected);
    EXPECT_FALSE(runner.runLine("batch", 4, "phase stopModule").rejected);
    EXPECT_FALSE(runner.started());
    runner.runLine("batch", 5, "phase startModule");
    // One entry comes from start and one from the repeated startModule phase; stopModule added
    // none.
    EXPECT_THAT(startedWhenHooked, ElementsAre(true, true));

    const host::Runner::LineResult bad = runner.runLine("batch", 6, "jam twelve");
    EXPECT_TRUE(bad.rejected);
    EXPECT_THAT(bad.reason, HasSubstr("jam: bad field 'twelve'"));
    // The two rejected lines, 1 and 6, decide this result even though the lines between them
    // succeeded.
    EXPECT_EQ(runner.finish(), host::kExitRejected);
  }
  // The source name and line number given to runLine form the prefix here, while the returned
  // reason leaves them out.
  EXPECT_THAT(contents(err),
              HasSubstr("raxas-host: batch:1: subscribe: the module is not started"));
  EXPECT_THAT(contents(err), HasSubstr("raxas-host: batch:6: jam: bad field 'twelve'"));
  // No line asked for a shutdown, yet the module was taken through its last phase before the scope
  // ended.
  EXPECT_THAT(contents(out), HasSubstr(R"({"event":"confirmed","phase":"terminateModule"})"));
  std::fclose(out);
  std::fclose(err);
}

}  // namespace

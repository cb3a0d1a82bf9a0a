// SPDX-License-Identifier: Apache-2.0
// The event writer and the runner as a program that embeds them uses them:
// listeners, the host's own events, buffering, the outcome of each line and what
// an observing runner saw.

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event_writer.h"
#include "runner.h"
#include "zelvo/iface/ao/drain.h"
#include "zelvo/iface/pelori/records.h"
#include "zelvo/iface/pelori/simulator.h"
#include "zelvo/iface/systemconfig/control.h"

namespace {

namespace host = zelvo::lumet::raxas::host;
namespace velm = zelvo::iface::velm;
using ::testing::Contains;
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
  writer.hostEvent(R"({"event":"listening","url":"http://127.0.0.1:1/"})");
  writer.removeListener(a);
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
    host::Runner runner(writer, options);
    ASSERT_TRUE(runner.load());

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
    EXPECT_TRUE(runner.started());

    const host::Runner::LineResult bad = runner.runLine("batch", 6, "jam twelve");
    EXPECT_TRUE(bad.rejected);
    EXPECT_THAT(bad.reason, HasSubstr("jam: bad field 'twelve'"));
    EXPECT_EQ(runner.finish(), host::kExitRejected);
  }
  EXPECT_THAT(contents(err),
              HasSubstr("raxas-host: batch:1: subscribe: the module is not started"));
  EXPECT_THAT(contents(err), HasSubstr("raxas-host: batch:6: jam: bad field 'twelve'"));
  EXPECT_THAT(contents(out), HasSubstr(R"({"event":"confirmed","phase":"terminateModule"})"));
  std::fclose(out);
  std::fclose(err);
}

// Each line's observation, as the hook was handed it, for the real module:
// what it served client 0, how it read the records that reached its state,
// what its configuration told it, its engine session and its reports. None
// of it is read from the commands' text.
TEST(RunnerTest, ObservesWhatTheModuleWasGivenAndServed) {
  namespace control = zelvo::iface::systemconfig::control;
  control::reset();
  std::FILE* out = std::tmpfile();
  {
    host::EventWriter writer(out, stderr, 0);
    host::RunnerOptions options;
    options.modulePath = RAXAS_MODULE_FILE;
    options.observe = true;
    host::Runner runner(writer, options);
    // Handed on the module's worker and on this thread.
    std::mutex seenMutex;
    std::vector<host::Observed> seen;
    runner.setObservedHook([&](const host::Observed& observed) {
      const std::lock_guard lock(seenMutex);
      seen.push_back(observed);
    });
    const auto last = [&] {
      const std::lock_guard lock(seenMutex);
      return seen.back();
    };
    ASSERT_TRUE(runner.load());
    // What the line did has been handed by the time it returns.
    const auto run = [&](const char* line) {
      SCOPED_TRACE(line);
      EXPECT_FALSE(runner.runLine("t", 1, line).rejected);
      return last();
    };
    const auto error = [](const char* code, int type, const char* message = "") {
      return host::ObservedError{code, message, "/scanner", type};
    };

    // Started: client 0 heard the first picture; the configuration is not
    // read yet, and will answer that all is fitted.
    const host::Observed first = run("start");
    EXPECT_TRUE(first.started);
    EXPECT_TRUE(first.engineSessionOpen);
    EXPECT_FALSE(first.config.read);
    EXPECT_EQ(first.config, (host::Observed::Config{true, true, true, false}));
    writer.flush();
    EXPECT_THAT(contents(out), HasSubstr(R"({"event":"onErrorLocations","client":0,"codes":[]})"));

    // Jam bit 0 and the alert share 300801: each record is kept as the
    // module read it.
    const host::Observed jam = run("jam 0x0001");
    EXPECT_THAT(jam.jamCodes, ElementsAre(300801));
    EXPECT_FALSE(jam.alertOn);
    EXPECT_THAT(jam.codes, ElementsAre(300801));
    EXPECT_TRUE(jam.config.read);
    const host::Observed alert = run("alert 1");
    EXPECT_TRUE(alert.alertOn);
    EXPECT_THAT(alert.jamCodes, ElementsAre(300801));
    EXPECT_THAT(alert.codes, ElementsAre(300801));
    EXPECT_THAT(alert.errors, ElementsAre(error("2279993", 3)));

    // The engine's reset clears the records; a short alert record is read
    // as the module reads it (zeros after its bytes), with its report.
    const host::Observed reset = run("session-event 3");
    EXPECT_FALSE(reset.alertOn);
    EXPECT_THAT(reset.jamCodes, IsEmpty());
    EXPECT_THAT(reset.codes, IsEmpty());
    const host::Observed shortAlert = run("record 880 01");
    EXPECT_TRUE(shortAlert.alertOn);
    ASSERT_FALSE(shortAlert.reports.empty());
    EXPECT_EQ(shortAlert.reports.back().message, "Invalid size");
    EXPECT_EQ(shortAlert.fatalReports, 1u);

    // A record the engine delivers outside any line reaches the hook on the
    // module's worker, once the module has served it.
    const std::size_t handed = [&] {
      const std::lock_guard lock(seenMutex);
      return seen.size();
    }();
    zelvo::iface::pelori::sim::deliverRecord(zelvo::iface::pelori::kFeedJamEventId,
                                             zelvo::iface::pelori::FieldRecord(0x0004));
    zelvo::iface::ao::drainNamed(options.moduleName);
    const host::Observed straight = last();
    EXPECT_THAT(straight.jamCodes, ElementsAre(300802));
    EXPECT_THAT(straight.codes, Contains(300802));
    {
      const std::lock_guard lock(seenMutex);
      EXPECT_GT(seen.size(), handed);
    }
    EXPECT_THAT(run("jam 0").jamCodes, IsEmpty());
    // A line that changes nothing hands nothing.
    const std::size_t before = [&] {
      const std::lock_guard lock(seenMutex);
      return seen.size();
    }();
    run("jam 0");
    {
      const std::lock_guard lock(seenMutex);
      EXPECT_EQ(seen.size(), before);
    }

    const host::Observed engine = run("engine-error 0 \"lamp off\"");
    EXPECT_THAT(engine.errors, ElementsAre(error("2279993", 3), error("2259992", 2, "lamp off")));
    EXPECT_FALSE(run("engine-close").engineSessionOpen);

    // After the stop the module serves no one.
    const host::Observed stopped = run("shutdown");
    EXPECT_FALSE(stopped.started);
    EXPECT_FALSE(stopped.initialised);
    EXPECT_THAT(stopped.errors, IsEmpty());
    EXPECT_THAT(stopped.codes, IsEmpty());

    // A configuration that cannot be read: the module drops the jam and
    // reports it; once the service answers again, the next record is kept.
    run("config reachable=no");
    const host::Observed restarted = run("start");
    EXPECT_THAT(restarted.jamCodes, IsEmpty()) << "a new module instance";
    EXPECT_FALSE(restarted.config.reachable);
    const host::Observed dropped = run("jam 4");
    EXPECT_THAT(dropped.jamCodes, IsEmpty());
    EXPECT_THAT(dropped.codes, IsEmpty());
    EXPECT_FALSE(dropped.config.reachable);
    EXPECT_FALSE(dropped.config.read);
    EXPECT_THAT(dropped.reports.back().message, HasSubstr("System configuration service unavailable"));
    EXPECT_TRUE(run("config reachable=yes").config.reachable);
    const host::Observed kept = run("jam 4");
    EXPECT_THAT(kept.jamCodes, ElementsAre(300802));
    EXPECT_THAT(kept.codes, ElementsAre(300802));
    EXPECT_TRUE(kept.config.read);
    // Read once per connection: a later change is the module's only after
    // it connects again.
    EXPECT_EQ(run("config adf=no").config, (host::Observed::Config{true, true, true, true}));
    EXPECT_FALSE(run("feeder empty").paperLoaded);
    EXPECT_EQ(runner.finish(), host::kExitOk);
    EXPECT_FALSE(last().started);
  }
  std::fclose(out);
  control::reset();
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
#include "bootrom.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootrom_internal.h"
#include "quast/sink.h"

namespace zelvo::lumet::pelor {

// Prints a record in failure messages; long submatches are cut short.
void PrintTo(const Bootrom::Result& result, std::ostream* out) {
  *out << "{type " << result.type << ", submatches [";
  // A text of 41 characters or more shows its first 40 and an ellipsis, which keeps the megabyte
  // submatch of the long-line test out of the output.
  for (const std::string& text : result.submatches) {
    *out << '"' << (text.size() > 40 ? text.substr(0, 40) + "..." : text) << "\" ";
  }
  *out << "], succeeded " << result.succeeded << ", failed " << result.failed << '}';
}

namespace {

using Result = Bootrom::Result;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds an expected result. The defaults fit a line whose pattern captures nothing and gives no
// verdict.
Result record(MessageType type, std::vector<std::string> submatches = {},
              bool succeeded = false, bool failed = false) {
  // Aggregate initialisation follows the order of the fields in Result, where submatches come
  // before type, unlike the parameters here.
  return Result{std::move(submatches), type, succeeded, failed};
}

// One row of the table below. `expected` is the complete list of results, so an empty list states
// that no pattern may match the line.
struct LineCase {
  const char* name;
  std::string line;
  std::vector<Result> expected;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const LineCase& c) { return out << c.name; }

class BootromLineTest : public ::testing::TestWithParam<LineCase> {};

// Compares whole vectors with Result's own equality, so an additional match, a different order, a
// changed submatch or a wrong verdict each fail the row.
TEST_P(BootromLineTest, ClassifiesLine) {
  EXPECT_EQ(Bootrom::parse(GetParam().line), GetParam().expected);
}

// Several rows pin the order of the verdicts. "NOK" also contains "OK", but failure takes
// precedence, so succeeded stays false. "Upgrading complete" succeeds regardless of failure, so
// together with "error" both flags are true. {"12", "34"} has two submatches but none of the
// words, and 'OK.bin' is a lone submatch, so neither gets a verdict. In the upload failure the
// blank before "/Upload]" belongs to the pattern, while the one before "file.bin" stays in the
// submatch. The lambda turns each name into part of a test name, so names must be unique and hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Lines, BootromLineTest,
    ::testing::Values(
        LineCase{"ErrorCodeNeitherSucceedsNorFails", "ECODE,E12,34",
                 {record(MessageType_BootromError, {"12", "34"})}},
        LineCase{"ErrorCodeNeedsDigits", "ECODE,E12,x", {}},
        LineCase{"UploadFailureIsNotFileProgress", "DLM,[ file.bin /Upload] NG!",
                 {record(MessageType_UploadingFileFailed, {" file.bin", "NG"}, false, true)}},
        LineCase{"SlashInNameIsNotFileProgress", "EXT,[a/b] OK", {}},
        LineCase{"ProgressOk", "EXT,[fw] OK",
                 {record(MessageType_FileProgress, {"fw", "OK"}, true, false)}},
        LineCase{"ProgressNok", "EXT,[fw] NOK",
                 {record(MessageType_FileProgress, {"fw", "NOK"}, false, true)}},
        LineCase{"ProgressNg", "DLM,[fw] NG",
                 {record(MessageType_FileProgress, {"fw", "NG"}, false, true)}},
        LineCase{"ProgressOkWithErrorFails", "EXT,[fw] OK, error",
                 {record(MessageType_FileProgress, {"fw", "OK, error"}, false, true)}},
        LineCase{"ProgressUpgradingComplete", "EXT,[fw] Upgrading complete",
                 {record(MessageType_FileProgress, {"fw", "Upgrading complete"}, true, false)}},
        LineCase{"ProgressErrorAndCompleteBothFailsAndSucceeds",
                 "EXT,[fw] error, Upgrading complete",
                 {record(MessageType_FileProgress, {"fw", "error, Upgrading complete"}, true,
                         true)}},
        LineCase{"ProgressVerdictIsCaseSensitive", "EXT,[fw] ok Error ng",
                 {record(MessageType_FileProgress, {"fw", "ok Error ng"})}},
        LineCase{"ProgressWithEmptyNameAndText", "DLM,[] ",
                 {record(MessageType_FileProgress, {"", ""})}},
        LineCase{"WritingNoticeGivesTwoRecordsInTypeOrder",
                 "DLM,[BOOTROM] Writing... Don't cut power!",
                 {record(MessageType_WritingBootrom),
                  record(MessageType_FileProgress, {"BOOTROM", "Writing... Don't cut power!"})}},
        LineCase{"UploadingFileHasOneSubmatchAndNoVerdict",
                 "DLM,///Upload 'OK.bin'. Do not cut power.///",
                 {record(MessageType_UploadingFile, {"OK.bin"})}},
        LineCase{"DownloadModeOrange", "EXT,--- Download Mode ---",
                 {record(MessageType_DownloadModeOrange)}},
        LineCase{"DownloadModeNeedsThreeDashes", "EXT,-- Download Mode ---", {}},
        LineCase{"DownloadMode", "DLM,Download Mode Version 2.10",
                 {record(MessageType_DownloadMode)}},
        LineCase{"DownloadShell", "DLM,<<<<<<<<<< download-shell >>>>>>>>>>",
                 {record(MessageType_DownloadShell)}},
        LineCase{"RebootHasNoSubmatches", "DLM,+++ REBOOT +++",
                 {record(MessageType_Rebooting)}},
        LineCase{"ResetKey", "EXT,--- Please hit Reset Key to start shutdown. ---",
                 {record(MessageType_RequestRebootViaResetKey)}},
        LineCase{"PowerSwitch", "EXT,+++ Switch OFF the power then ON. +++",
                 {record(MessageType_RequestRebootViaPowerSwitch)}},
        LineCase{"DeepSleepEnter", "DLM,DEEPSLEEP IN", {record(MessageType_DeepSleepEnter)}},
        LineCase{"DeepSleepLeave", "EXT,DEEPSLEEP OUT", {record(MessageType_DeepSleepLeave)}},
        LineCase{"FullMatchRejectsTrailingText", "DLM,DEEPSLEEP IN now", {}},
        LineCase{"FullMatchRejectsTrailingCarriageReturn", "DLM,DEEPSLEEP IN\r", {}},
        LineCase{"TrailingCarriageReturnStaysInSubmatch", "EXT,[fw] OK\r",
                 {record(MessageType_FileProgress, {"fw", "OK\r"}, true, false)}},
        LineCase{"PrefixIsCaseSensitive", "dlm,DEEPSLEEP IN", {}},
        LineCase{"PrefixMustStartTheLine", " DLM,DEEPSLEEP IN", {}},
        LineCase{"UnknownLine", "hello world", {}},
        LineCase{"EmptyText", "", {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Type 12 comes before type 0 here, which shows that results are not sorted by type across lines;
// only the last line's two results, 5 and 8, are in type order. "noise" and the empty rest after
// the final line feed add nothing.
TEST(BootromParseTest, GivesRecordsInLineOrder) {
  EXPECT_THAT(Bootrom::parse("DLM,DEEPSLEEP IN\n"
                             "noise\n"
                             "ECODE,E1,2\n"
                             "EXT,[BOOTROM] Writing... Don't cut power\n"),
              ElementsAre(record(MessageType_DeepSleepEnter),
                          record(MessageType_BootromError, {"1", "2"}),
                          record(MessageType_WritingBootrom),
                          record(MessageType_FileProgress,
                                 {"BOOTROM", "Writing... Don't cut power"})));
}

// The first line is "DLM,DEEPSLEEP IN" plus a carriage return. That pattern allows no text after
// "IN", so the whole-line match fails and only the second line gives a result.
TEST(BootromParseTest, CarriageReturnOfCrLfStaysInTheLine) {
  EXPECT_THAT(Bootrom::parse("DLM,DEEPSLEEP IN\r\nDLM,DEEPSLEEP OUT"),
              ElementsAre(record(MessageType_DeepSleepLeave)));
}

// MessageType_Other has a name although no pattern yields it, while 4 is the gap in the
// enumeration. The cast to 4 is well defined because the enum has int as its fixed underlying
// type.
TEST(BootromParseTest, TypeNamesComeFromTheNameTable) {
  EXPECT_EQ(Bootrom::typeName(MessageType_FileProgress), "MessageType_FileProgress");
  EXPECT_EQ(Bootrom::typeName(MessageType_Other), "MessageType_Other");
  EXPECT_EQ(Bootrom::typeName(static_cast<MessageType>(4)), "UNKNOWN");
}

// Long lines: no exception, the line itself classifies as usual and the next
// line still classifies.
TEST(BootromParseTest, ClassifiesMegabyteLines) {
  // 1 << 20 is 1,048,576 characters. The letter 'a' alone can form none of the verdict words, so
  // the matching case below expects neither flag.
  const std::string body(std::size_t{1} << 20, 'a');
  struct Case {
    const char* name;
    std::string line;
    std::vector<Result> expected;
  };
  // Apart from the first, these lines begin like a known message, or like none, and then miss
  // something a pattern needs. The last one holds 65,536 times 'x': its slash rules out
  // FileProgress, and without a "!" after "NG" it is no upload failure either.
  const Case cases[] = {
      {"matching prefix", "EXT,[fw] " + body, {record(MessageType_FileProgress, {"fw", body})}},
      {"no prefix", body, {}},
      {"unclosed bracket", "DLM,[" + body, {}},
      {"slashes without upload", "DLM,///" + std::string(body.size(), '/'), {}},
      {"repeated upload markers", "DLM,[" + std::string(body.size() / 16, 'x') + " /Upload] NG",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied because the table is const; every case gains the result of the line that is appended
    // to its text.
    std::vector<Result> expected = c.expected;
    expected.push_back(record(MessageType_DeepSleepLeave));
    EXPECT_EQ(Bootrom::parse(c.line + "\nDLM,DEEPSLEEP OUT"), expected);
  }
}

TEST(BootromParseTest, ConcurrentCallsAgree) {
  // The types come out as 1, 8, 7, 0, one for each line, so the expected list also fixes the order
  // of the lines.
  const std::string text =
      "DLM,--- Download Mode ---\nEXT,[fw] OK\nDLM,[ a.bin /Upload] NG!\nECODE,E3,4\n";
  const std::vector<Result> expected = {
      record(MessageType_DownloadModeOrange),
      record(MessageType_FileProgress, {"fw", "OK"}, true, false),
      record(MessageType_UploadingFileFailed, {" a.bin", "NG"}, false, true),
      record(MessageType_BootromError, {"3", "4"})};
  // The first calls race for the compiled table; every thread must see it whole.
  std::vector<std::vector<Result>> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes only to its own element, and `seen` is not resized once the threads run, so
  // the references stay valid and no lock is needed.
  for (auto& results : seen) {
    threads.emplace_back([&text, &results] {
      for (int i = 0; i < 20; ++i) {
        std::vector<Result> once = Bootrom::parse(text);
        if (i == 0 || once != results) results = std::move(once);
      }
    });
  }
  // Joining first makes the threads' writes visible to the comparison below, and keeps `text`
  // alive for as long as a thread reads it.
  for (std::thread& thread : threads) thread.join();
  for (const auto& results : seen) EXPECT_EQ(results, expected);
}

// The first entry is valid, so the error must come from the second, where both the group and the
// bracket expression are left open. One bad pattern fails the whole table.
TEST(BootromPatternTest, PatternThatDoesNotCompileRaises) {
  const detail::PatternTable patterns = {{MessageType_BootromError, "ECODE"},
                                         {MessageType_DownloadMode, "([unclosed"}};
  EXPECT_THROW(detail::compilePatterns(patterns), boost::regex_error);
}

TEST(BootromPatternTest, CompiledTableFollowsThePatternTable) {
  const detail::CompiledPatterns& compiled = detail::compiledPatterns();
  // Must be fatal: the loop moves `entry` on once per compiled pattern and would run past the end
  // of the map if the sizes differed.
  ASSERT_EQ(compiled.size(), detail::patternTable().size());
  auto entry = detail::patternTable().begin();
  for (const detail::CompiledPattern& pattern : compiled) {
    EXPECT_EQ(pattern.type, entry->first);
    // str() gives back the source text of the expression, so this compares the patterns themselves
    // and not just their types.
    EXPECT_EQ(pattern.expression.str(), entry->second);
    ++entry;
  }
}

// Each test sets the trace level it needs. The fixture saves the level beforehand and puts it back
// afterwards, even when a test fails, so that no setting leaks into the tests that follow.
class BootromTraceTest : public ::testing::Test {
 protected:
  void SetUp() override { previousLevel = quast::traceLevel(); }
  void TearDown() override { quast::setTraceLevel(previousLevel); }

  // Returns the texts of the trace records in order and checks their common fields on the way. The
  // checks are EXPECT because the ASSERT macros need a function that returns void.
  std::vector<std::string> traceTexts() const {
    std::vector<std::string> texts;
    for (const quast::Record& r : sink.records(quast::RecordKind::Trace)) {
      EXPECT_EQ(r.component, "TAVIR");
      EXPECT_EQ(r.level, 2);
      EXPECT_EQ(r.function, "zelvo::lumet::pelor::Bootrom::parse");
      texts.push_back(r.text);
    }
    return texts;
  }

  int previousLevel = 0;
  quast::CapturingSink sink;
};

// The whole input is one record, line feeds included, and "%s %n" must appear unchanged, which
// shows that console text is not taken as a format string. Submatches count from 1; the reboot
// line has none and leaves only its type. The noise line adds no record of its own.
TEST_F(BootromTraceTest, TracesTextMatchesAndSubmatchesAtLevelTwo) {
  quast::setTraceLevel(2);
  Bootrom::parse("EXT,[fw] OK\nDLM,+++ REBOOT +++\nnoise %s %n");
  EXPECT_THAT(traceTexts(),
              ElementsAre("[message=EXT,[fw] OK\nDLM,+++ REBOOT +++\nnoise %s %n]",
                          "[MessageType=MessageType_FileProgress]", "[Submatch[1]=fw]",
                          "[Submatch[2]=OK]", "[MessageType=MessageType_Rebooting]"));
}

TEST_F(BootromTraceTest, TracesNothingBelowLevelTwo) {
  // Level 1 is the nearest level below the threshold. The check below asks for records of every
  // kind, not just traces.
  quast::setTraceLevel(1);
  Bootrom::parse("EXT,[fw] OK");
  EXPECT_THAT(sink.records(), IsEmpty());
}

// A pattern on which the engine gives up counts as not matching; the other
// patterns and the following lines still classify.
TEST_F(BootromTraceTest, PatternThatGivesUpCountsAsNoMatch) {
  // (x+x+)+ can divide a run of 40 'x' in exponentially many ways. The "-" before the "y" makes
  // every one of them fail, so the engine reaches its limit instead of an answer. "x+-y" matches
  // the same line without trouble.
  const detail::PatternTable patterns = {{MessageType_BootromError, "(x+x+)+y"},
                                         {MessageType_DeepSleepEnter, "x+-y"},
                                         {MessageType_DeepSleepLeave, "DONE"}};
  const detail::CompiledPatterns compiled = detail::compilePatterns(patterns);
  quast::setTraceLevel(2);
  // The line holds the "y" that the first pattern's gate asks for.
  const std::string catastrophic = std::string(40, 'x') + "-y";
  std::vector<Result> results;
  // Boost reports giving up by throwing std::runtime_error, which must not leave classify(). It is
  // called directly because parse() accepts no other table, and it gets the function name that
  // traceTexts() expects.
  ASSERT_NO_THROW(results = detail::classify(catastrophic + "\nDONE", compiled,
                                             "zelvo::lumet::pelor::Bootrom::parse"));
  EXPECT_THAT(results, ElementsAre(record(MessageType_DeepSleepEnter),
                                   record(MessageType_DeepSleepLeave)));
  const std::vector<std::string> texts = traceTexts();
  // Three records, not four: the text of the message is not traced by classify() itself.
  ASSERT_EQ(texts.size(), 3U);
  // Only the beginning is compared, which leaves the reason after "gave up=" open.
  EXPECT_THAT(texts[0], ::testing::StartsWith("[MessageType=MessageType_BootromError][gave up="));
  EXPECT_EQ(texts[1], "[MessageType=MessageType_DeepSleepEnter]");
  EXPECT_EQ(texts[2], "[MessageType=MessageType_DeepSleepLeave]");
}

}  // namespace
}  // namespace zelvo::lumet::pelor

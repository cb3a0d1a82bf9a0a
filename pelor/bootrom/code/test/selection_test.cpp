// Trying only the patterns whose gate admits a line must give exactly the
// records of trying every pattern, and of building every pattern anew for
// every line: on a generated console log, on the fuzzing corpus, and on
// lines made to sit right at the edge of each gate.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootrom_internal.h"
#include "console_log.h"

namespace zelvo::lumet::pelor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct GateCase {
  const char* pattern;
  std::vector<std::string> heads;  // empty: no gate
};

class GateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(GateTest, RequiresTheLeadingLiteralText) {
  EXPECT_EQ(detail::gateOf(GetParam().pattern).heads, GetParam().heads) << GetParam().pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, GateTest,
    ::testing::Values(
        // The fixed table's own forms.
        GateCase{R"(ECODE,E([[:digit:]]+),([[:digit:]]+).*)", {"ECODE,E"}},
        GateCase{R"((?:DLM|EXT),-{3,} Download Mode -{3,}.*)", {"DLM,-", "EXT,-"}},
        GateCase{R"((?:DLM|EXT),\[BOOTROM\] Writing... Don't cut power.*)",
                 {"DLM,[BOOTROM] Writing", "EXT,[BOOTROM] Writing"}},
        GateCase{R"((?:DLM|EXT),/{3,}Upload '(.*)'\. Do not cut power./{3,}.*)",
                 {"DLM,/", "EXT,/"}},
        GateCase{R"((?:DLM|EXT),DEEPSLEEP OUT)", {"DLM,DEEPSLEEP OUT", "EXT,DEEPSLEEP OUT"}},
        // A quantifier that allows zero drops the character before it.
        GateCase{"ab*c", {"a"}}, GateCase{"ab?c", {"a"}}, GateCase{"ab{0,2}c", {"a"}},
        GateCase{"ab{,2}c", {"a"}}, GateCase{"ab{2}c", {"ab"}}, GateCase{"ab+c", {"ab"}},
        // Escapes: special characters stand for themselves, others end the text.
        GateCase{R"(a\.b\/c)", {"a.b/c"}}, GateCase{R"(ab\dc)", {"ab"}},
        GateCase{R"(ab\<c)", {"ab"}},
        // Alternatives: inside a group or a bracket expression they are
        // harmless; at the top level, or repeated, nothing is required.
        GateCase{"ab(c|d)", {"ab"}}, GateCase{"a[|]b", {"a"}}, GateCase{R"(a\|b)", {"a|b"}},
        GateCase{"abc|x", {}}, GateCase{"(?:A|B)*x", {}}, GateCase{"(?:A|.)x", {}},
        GateCase{"(?:A|)x", {}},
        // Anything else at the start gives no gate.
        GateCase{"(?i)abc", {}}, GateCase{"(a)b", {}}, GateCase{"[ab]c", {}},
        GateCase{"^abc", {}}, GateCase{".abc", {}}, GateCase{"", {}}));

struct NeedleCase {
  const char* pattern;
  const char* needle;  // "" for none
};

class NeedleTest : public ::testing::TestWithParam<NeedleCase> {};

TEST_P(NeedleTest, RequiresTheLongestCertainRun) {
  EXPECT_EQ(detail::gateOf(GetParam().pattern).needle, GetParam().needle) << GetParam().pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, NeedleTest,
    ::testing::Values(
        NeedleCase{R"((?:DLM|EXT),\[(.*) /Upload\] (NG)!.*)", " /Upload] "},
        NeedleCase{R"((?:DLM|EXT),\[([^/]*)\] (.*))", "] "},
        NeedleCase{R"((?:DLM|EXT),DEEPSLEEP IN)", ""},  // the heads say it all
        NeedleCase{"a.bc*de", "de"}, NeedleCase{"a.b{0}cd", "cd"}, NeedleCase{"(?=foo)bar", "bar"},
        // Flags may make what follows match in other cases; runs before count.
        NeedleCase{"x.ab(?i)cdef", "ab"}, NeedleCase{R"(x.ab\Qcdef)", "ab"},
        NeedleCase{"x|yz", ""}, NeedleCase{"[a-z]+.(ab|cd)", ""}));

TEST(GateTest, EveryFixedPatternHasAGate) {
  for (const detail::CompiledPattern& pattern : detail::compiledPatterns()) {
    EXPECT_THAT(pattern.gate.heads, ::testing::Not(IsEmpty())) << pattern.type;
  }
}

// The three ways of classifying `text` agree record for record.
void expectSameRecords(const std::string& text, const std::string& what) {
  const auto& patterns = detail::compiledPatterns();
  const auto gated = detail::classify(text, patterns, "test", detail::Selection::Gated);
  const auto every = detail::classify(text, patterns, "test", detail::Selection::EveryPattern);
  ASSERT_EQ(gated, every) << what;
  if (text.size() <= (64u << 10)) {
    ASSERT_EQ(detail::classifyCompilingEachTime(text, detail::patternTable()), every) << what;
  }
}

TEST(SelectionTest, GeneratedConsoleLogGivesTheSameRecords) {
  const std::string log = testdata::consoleLog(20261222, 1 << 20);
  const auto records = Bootrom::parse(log);
  // The log exercises every pattern.
  std::vector<bool> seen(16, false);
  for (const auto& r : records) seen[static_cast<std::size_t>(r.type)] = true;
  for (const auto& [type, text] : detail::patternTable()) EXPECT_TRUE(seen[type]) << text;
  expectSameRecords(log, "generated log");
  // The reference that builds every pattern each time is slow; a slice of
  // the log is enough for it.
  ASSERT_EQ(detail::classifyCompilingEachTime(log.substr(0, 64 << 10), detail::patternTable()),
            detail::classify(log.substr(0, 64 << 10), detail::compiledPatterns(), "test",
                             detail::Selection::EveryPattern));
}

TEST(SelectionTest, FuzzingCorpusGivesTheSameRecords) {
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(RAXAS_BOOTROM_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expectSameRecords(text, entry.path().filename().string());
    ++files;
  }
  EXPECT_GT(files, 0);
}

// A pattern without a gate sits between gated ones: it is tried on every
// line, and the records keep the table's order.
TEST(SelectionTest, PatternWithoutAGateIsTriedOnEveryLineInTableOrder) {
  const detail::PatternTable table = {{MessageType_BootromError, "ECODE,E.*"},
                                      {MessageType_DownloadMode, ".*A.*"},
                                      {MessageType_DownloadShell, "DLM,A.*"}};
  const detail::CompiledPatterns patterns = detail::compilePatterns(table);
  ASSERT_THAT(patterns[1].gate.heads, IsEmpty());
  const std::string text = "DLM,A1\nEXT,A\nECODE,EA\nA\nDLM,B\n";
  const auto gated = detail::classify(text, patterns, "test", detail::Selection::Gated);
  EXPECT_EQ(gated, detail::classify(text, patterns, "test", detail::Selection::EveryPattern));
  std::vector<MessageType> types;
  for (const auto& r : gated) types.push_back(r.type);
  EXPECT_THAT(types, ElementsAre(MessageType_DownloadMode, MessageType_DownloadShell,
                                 MessageType_DownloadMode, MessageType_BootromError,
                                 MessageType_DownloadMode, MessageType_DownloadMode));
}

// Lines cut from, and grown around, the shortest forms that every pattern
// matches: every prefix of each, with and without a tail, under both heads.
TEST(SelectionTest, LinesAtTheEdgesOfTheGatesGiveTheSameRecords) {
  const std::vector<std::string> forms = {
      "ECODE,E1,2",
      "DLM,--- Download Mode ---",
      "DLM,Download Mode Version",
      "DLM,<<<<<<<<<< download-shell >>>>>>>>>>",
      "DLM,[BOOTROM] Writing... Don't cut power",
      "DLM,///Upload 'a'. Do not cut power.///",
      "DLM,[a /Upload] NG!",
      "DLM,[a] b",
      "DLM,+++ REBOOT +++",
      "DLM,--- Please hit Reset Key to start shutdown. ---",
      "DLM,+++ Switch OFF the power then ON. +++",
      "DLM,DEEPSLEEP IN",
      "DLM,DEEPSLEEP OUT"};
  std::string text;
  for (const std::string& form : forms) {
    for (const std::string& head : {std::string("DLM"), std::string("EXT"), std::string("DLX")}) {
      const std::string line = form.starts_with("DLM") ? head + form.substr(3) : form;
      for (std::size_t cut = 0; cut <= line.size(); ++cut) {
        text += line.substr(0, cut) + "\n" + line.substr(0, cut) + " tail\n";
      }
    }
  }
  expectSameRecords(text, "edge lines");
  EXPECT_THAT(detail::classify("ECODE,E1,2\nEXT,DEEPSLEEP IN", detail::compiledPatterns(), "test"),
              ElementsAre(::testing::Field(&Bootrom::Result::type, MessageType_BootromError),
                          ::testing::Field(&Bootrom::Result::type, MessageType_DeepSleepEnter)));
}

}  // namespace
}  // namespace zelvo::lumet::pelor

// SPDX-License-Identifier: Apache-2.0
// Trying only the patterns whose gate admits a line must give exactly the
// records of trying every pattern, and of building every pattern anew for
// every line: on a generated console log, on the fuzzing corpus, and on
// lines made to sit right at the edge of each gate.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bootrom_internal.h"
#include "bootrom_reference.h"
#include "console_log.h"

namespace zelvo::lumet::pelor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct GateCase {
  const char* pattern;
  std::vector<std::string> heads;  // empty: no gate
};

void PrintTo(const GateCase& c, std::ostream* out) { *out << c.pattern; }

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
        GateCase{R"(a\.|b)", {}}, GateCase{R"(a\\|b)", {}},
        // Exactly zero times: the character is not there at all.
        GateCase{"ab{0}c", {"a"}}, GateCase{"ab{0,0}c", {"a"}}, GateCase{"ab{01}c", {"ab"}},
        // An anchor ends the text; what it anchors stays out of the heads.
        GateCase{"ab$", {"ab"}}, GateCase{"ab^c", {"ab"}},
        // A comment or an empty quotation is transparent: a quantifier after
        // it applies to the character before it.
        GateCase{"ab(?#c)?", {"a"}}, GateCase{"ab(?#c)*d", {"a"}}, GateCase{R"(ab\Q\E*c)", {"a"}},
        GateCase{R"(ab\E?)", {"a"}}, GateCase{"ab(?#c)cd", {"abcd"}},
        GateCase{R"(ab\Qc\E?)", {"ab"}}, GateCase{"(?:A|B)(?#c)?x", {}},
        // A verb may end the match early: nothing after it is certain.
        GateCase{"ab(*ACCEPT)cd", {"ab"}}, GateCase{"a(b(*ACCEPT))cd", {"a"}},
        // Extended mode: a comment may hide a top-level alternative.
        GateCase{"ab(?x)#(\n|c#)", {}}, GateCase{"ab(?-ix:c)d", {}},
        // Only flags right after "(?" can turn on extended mode: an x
        // elsewhere in a group, or after the flags' group, is text.
        GateCase{"ab(?:x)c", {"ab"}}, GateCase{"ab(?=x)c", {"ab"}}, GateCase{"ab(?i)xc", {"ab"}},
        GateCase{"ab(?<x>c)d", {"ab"}}, GateCase{"ab(?ix)c", {}},
        // Anything else at the start gives no gate.
        GateCase{"(?i)abc", {}}, GateCase{"(a)b", {}}, GateCase{"[ab]c", {}},
        GateCase{"^abc", {}}, GateCase{".abc", {}}, GateCase{"", {}}));

struct NeedleCase {
  const char* pattern;
  const char* needle;  // "" for none
};

void PrintTo(const NeedleCase& c, std::ostream* out) { *out << c.pattern; }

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
        NeedleCase{"x|yz", ""}, NeedleCase{"[a-z]+.(ab|cd)", ""},
        NeedleCase{R"(a\.|bcd)", ""}, NeedleCase{"ab{0}c", "c"}, NeedleCase{"x.ab{0}cdef", "cdef"},
        // Anchors are no text of the line.
        NeedleCase{"^abc", "abc"}, NeedleCase{"ab$", ""}, NeedleCase{"x.abc$", "abc"},
        NeedleCase{"x.^abc", "abc"},
        // Literal text after a quantified group.
        NeedleCase{"a.(bc)*defg", "defg"}, NeedleCase{"a.(bc)+de", "de"},
        NeedleCase{"a.[bc]{0}def", "def"},
        // Transparent comments and quotations.
        NeedleCase{"x.abc(?#c)?", "ab"}, NeedleCase{"x.ab(?#c)cd", "abcd"},
        NeedleCase{R"(x.abc\Q\E{0}d)", "ab"},
        // Members of a bracket expression, and escapes inside a group, are
        // skipped with it: the text after it still counts.
        NeedleCase{"x.[b.]cd", "cd"}, NeedleCase{"x.[b:]cd", "cd"}, NeedleCase{"x.[b=]cd", "cd"},
        NeedleCase{"x.[[.a.]]cd", "cd"}, NeedleCase{"x.[[:digit:]]cd", "cd"},
        NeedleCase{"x.[[=a=]b]cd", "cd"}, NeedleCase{R"(x.[\]]cd)", "cd"},
        NeedleCase{R"(x.(\.)abc)", "abc"}, NeedleCase{R"(x.(\))abc)", "abc"},
        NeedleCase{R"(x.(a\(b)cd)", "cd"},
        // After a verb nothing is certain, in a group or not.
        NeedleCase{"x.ab(*ACCEPT)cdef", "ab"}, NeedleCase{"x.ab(c(*ACCEPT))defg", "ab"}));

// Patterns put together from pieces of Perl syntax, each tried on short
// lines: a line that a pattern matches is one that its gate admits. (The
// seed is fixed, so that a failure comes back.)
TEST(GateTest, AdmitsEveryLineThatRandomPatternsMatch) {
  const std::vector<std::string> pieces = {
      "a", "b", "c", " ", "-", ",", "#", "\n", "\\n", "\\.", "\\|", "\\\\", "\\-", "\\/", ".", "^", "$",
      "|", "(", ")", "(?:", "(?=a)", "(?!a)", "(?<=a)", "(?>", "(?<n>", "(?|", "(?i)", "(?x)",
      "(?s)", "(?#c)", "(?#(|)", "(*ACCEPT)", "(?R)", "(?1)", "[ab]", "[^a]", "[|]", "*", "+", "?",
      "*?", "++", "{0}", "{1}", "{2}", "{0,1}", "{1,}", "{,2}", "{", "}", "\\d", "\\b", "\\<",
      "\\A", "\\z", "\\Q", "\\E", "\\1", "\\x61", "\\K", "\\s", "\\w"};
  const char kLineCharacters[] = "abc.|\\ -,#/\n";
  std::mt19937 random(20261223);
  int gated = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    for (int n = 1 + static_cast<int>(random() % 7); n > 0; --n) {
      pattern += pieces[random() % pieces.size()];
    }
    boost::regex expression;
    try {
      expression.assign(pattern);
    } catch (const boost::regex_error&) {
      continue;
    }
    const detail::Gate gate = detail::gateOf(pattern);
    if (gate.heads.empty() && gate.needle.empty()) continue;
    ++gated;
    for (int n = 0; n < 30; ++n) {
      std::string line;
      for (int k = static_cast<int>(random() % 7); k > 0; --k) {
        line += kLineCharacters[random() % (sizeof kLineCharacters - 1)];
      }
      bool matches = false;
      try {
        matches = boost::regex_match(line, expression);
      } catch (const std::runtime_error&) {
        continue;
      }
      if (matches) {
        ASSERT_TRUE(gate.admits(line)) << "pattern " << pattern << " line " << line;
      }
    }
  }
  EXPECT_GT(gated, 1000);
}

TEST(GateTest, EveryFixedPatternHasAGate) {
  for (const detail::CompiledPattern& pattern : detail::compiledPatterns()) {
    EXPECT_THAT(pattern.gate.heads, ::testing::Not(IsEmpty())) << pattern.type;
  }
}

// The classifier and the two reference forms agree record for record.
void expectSameRecords(const std::string& text, const std::string& what) {
  const auto& patterns = detail::compiledPatterns();
  const auto gated = detail::classify(text, patterns, "test");
  const auto every = reference::classifyEveryPattern(text, patterns);
  ASSERT_EQ(gated, every) << what;
  if (text.size() <= (64u << 10)) {
    ASSERT_EQ(reference::classifyCompilingEachTime(text, detail::patternTable()), every) << what;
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
  const std::string slice = log.substr(0, 64 << 10);
  ASSERT_EQ(reference::classifyCompilingEachTime(slice, detail::patternTable()),
            detail::classify(slice, detail::compiledPatterns(), "test"));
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
  const auto gated = detail::classify(text, patterns, "test");
  EXPECT_EQ(gated, reference::classifyEveryPattern(text, patterns));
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

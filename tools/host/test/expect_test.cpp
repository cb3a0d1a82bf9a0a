// SPDX-License-Identifier: Apache-2.0
// The expect lines: what the parser takes and refuses, and how the checker
// holds them against the events it was given.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "expect_check.h"
#include "scenario.h"

namespace zelvo::lumet::raxas::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace velm = iface::velm;

// The expectation of `line`; fails the test when the line is refused.
expect::Expectation parsed(const std::string& line) {
  const ParseResult result = ParseLine(line);
  // ASSERT macros cannot be used in a function that returns a value. The failure is recorded
  // instead, and the test goes on with a default expectation.
  if (const auto* error = std::get_if<ParseError>(&result)) {
    ADD_FAILURE() << line << ": " << error->message;
    return {};
  }
  // Two variants are unwrapped here: the result holds a command, and the command holds one of
  // several kinds. A valid line of another kind ends in the second failure.
  const auto* command = std::get_if<Command>(&result);
  const auto* expectation = command ? std::get_if<scenario::Expect>(command) : nullptr;
  if (expectation == nullptr) {
    ADD_FAILURE() << line << ": not an expect line";
    return {};
  }
  return expectation->expectation;
}

// The code and the type are the two halves of the short form in an expect line, so
// error("2279993", 3) is what "2279993/3" matches.
iface::raxai::Error error(const std::string& code, int type, const std::string& mri = "/scanner",
                          const std::string& message = "") {
  iface::raxai::Error e;
  e.setCode(code);
  e.setType(static_cast<iface::raxai::ErrorType>(type));
  e.setMri(mri);
  e.setMessage(message);
  return e;
}

quast::Record trace(int level, const std::string& text) {
  quast::Record record;
  record.kind = quast::RecordKind::Trace;
  record.level = level;
  record.component = "RAXAS";
  record.function = "f";
  record.text = text;
  return record;
}

// The message goes into diagMessage and the text stays unset, unlike a trace or a fatal record,
// where the text carries it. The type, code and path are fixed to the values that the case table
// expects.
quast::Record diagnostics(const std::string& message) {
  quast::Record record;
  record.kind = quast::RecordKind::Diagnostics;
  record.diagType = 2;
  record.diagCode = "2259992";
  record.diagMri = "/scanner";
  record.diagMessage = message;
  return record;
}

// The expect field `message` is held against the text of this record, and `file` and `line`
// against the two values set here.
quast::Record fatal(const std::string& message) {
  quast::Record record;
  record.kind = quast::RecordKind::Fatal;
  record.component = "RAXAS";
  record.function = "load";
  record.file = "x.cpp";
  record.line = 12;
  record.text = message;
  return record;
}

// A checker that has seen the events of one command (line 1); each case's
// expect line comes next.
class ExpectCheckTest : public ::testing::Test {
 protected:
  // Takes the next line number just as command() does, so the numbers in the failures follow from
  // the order of the calls in a test. `clients` is how many have subscribed; a higher client
  // number does not exist.
  bool check(const std::string& line, std::size_t clients = 2) {
    return checker_.check(parsed(line), ++line_, clients);
  }
  // The command of the next line, before its events are given.
  void command() { checker_.commandLine(++line_); }

  ExpectationChecker checker_;
  std::size_t line_ = 0;
};

struct Held {
  std::string line;
  bool holds;
};

TEST_F(ExpectCheckTest, MatchesFieldsExactlyByRegexOrAny) {
  // Each case alone, against a checker that saw these events.
  const std::vector<Held> cases = {
      {"expect confirmed phase=startModule", true},
      {"expect confirmed phase=stopModule", false},
      {"expect confirmed", true},
      {"expect unconfirmed", false},
      {"expect onErrors client=1 errors=[2279993/3]", true},
      {"expect onErrors client=1 errors=[2279993/2]", false},
      {"expect onErrors client=1 errors=[]", false},
      {"expect onErrors client=any errors=[2279993/3]", true},
      {"expect onErrors client=2 errors=[2259992/2 4711/1]", true},
      {"expect onErrors client=2 errors=[4711/1 2259992/2]", false},  // in order
      {"expect onErrors client=2 errors=[2259992/2]", false},         // every item
      {"expect onErrors errors=[{code=2259992 message=\"Lamp failure\"}, {mri=/x}]", true},
      {"expect onErrors errors=[{message=~\"^Lamp\" type=2} {code=any type=1 message=own}]", true},
      {"expect onErrors errors=[{message=\"Lamp\"} any/1]", false},
      {"expect onErrors errors=any", true},
      {"expect onErrorLocations client=1 codes=[310801 300802]", true},
      {"expect onErrorLocations client=1 codes=[310801, 0x49702]", true},
      {"expect onErrorLocations client=1 codes=[300802 310801]", false},
      {"expect onErrorLocations client=2", false},
      {"expect diagnostics type=2 code=2259992 mri=/scanner message=\"Lamp failure\"", true},
      {"expect diagnostics message=Lamp", false},   // exact by default
      {"expect diagnostics message=~Lamp", true},   // searched for
      {"expect diagnostics message=~\"^failure\"", false},
      {"expect fatal component=RAXAS message=~unavailable line=12 file=x.cpp", true},
      {"expect fatal line=13", false},
      {"expect trace level=2 text=\"ADF: 300802 \"", true},
      {"expect trace level=2 message=\"ADF: 300802 \"", true},  // a trace's message is its text
      {"expect trace level=1", false},
      {"expect no onErrors client=3", true},
      {"expect no onErrors client=1", false},
      {"expect no diagnostics message=~toner", true},
      {"expect no trace", false},
      {"expect nothing", false},
      {"expect codes client=1 [310801 300802]", true},
      {"expect codes client=2 []", true},  // never told: none
      {"expect errors client=2 [2259992/2 {code=4711 mri=/x}]", true},
      {"expect errors client=1 []", false},
      {"expect errors client=3 []", false},  // no such client
  };
  for (const Held& c : cases) {
    SCOPED_TRACE(c.line);
    // A new checker for each case, because a match moves the position in the window and would
    // change what the next case can see.
    ExpectationChecker fresh;
    // Without this level the trace given below would not be seen, and the cases that expect it
    // would fail.
    fresh.setTraceLevel(2);
    fresh.commandLine(1);
    fresh.confirmed(velm::Phase::startModule);
    fresh.errors(1, {error("2279993", 3)});
    fresh.errorLocations(1, {310801, 300802});
    fresh.errors(2, {error("2259992", 2, "/scanner", "Lamp failure"), error("4711", 1, "/x", "own")});
    fresh.record(diagnostics("Lamp failure"));
    fresh.record(fatal("System configuration service unavailable"));
    fresh.record(trace(2, "ADF: 300802 "));
    EXPECT_EQ(fresh.check(parsed(c.line), 2, 2), c.holds);
  }
}

TEST_F(ExpectCheckTest, EventsMatchInOrderWithinTheWindowOfTheCommandsBefore) {
  command();
  checker_.errors(1, {error("2279993", 3)});
  checker_.errorLocations(1, {300802});
  // The match passes over the onErrors to reach the second event. What was passed over is no
  // longer available to the lines that follow.
  EXPECT_TRUE(check("expect onErrorLocations client=1 codes=[300802]"));
  // The onErrors came before the event matched last.
  EXPECT_FALSE(check("expect onErrors client=1"));
  command();
  checker_.errorLocations(1, {});
  // A new command, a new window: the events before it are gone.
  EXPECT_FALSE(check("expect onErrorLocations codes=[300802]"));
  EXPECT_TRUE(check("expect no onErrors"));
  EXPECT_TRUE(check("expect codes client=1 []"));
  const auto failures = checker_.takeFailures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].line, 3u);
  EXPECT_EQ(failures[0].expectation, "expect onErrors client=1");
  EXPECT_EQ(failures[1].line, 5u);
  EXPECT_EQ(checker_.checked(), 5u);
  // Taking the failures also empties the list, so a second call does not report them again.
  EXPECT_THAT(checker_.takeFailures(), IsEmpty());
}

TEST_F(ExpectCheckTest, NothingLeavesTracesAsideAndTracesAboveTheLevelAreNotSeen) {
  checker_.setTraceLevel(1);
  command();
  checker_.record(trace(1, "connectModule"));
  checker_.record(trace(2, "ADF: 300802 "));
  // The trace of level 1 is in the window, yet this holds. It also leaves the trace unmatched, so
  // the next line can still find it.
  EXPECT_TRUE(check("expect nothing"));
  EXPECT_TRUE(check("expect trace level=1 text=connectModule"));
  // The record of level 2 came after the trace just matched, so order is not what makes this fail;
  // it was dropped because the level is 1.
  EXPECT_FALSE(check("expect trace level=2"));
  command();
  EXPECT_TRUE(check("expect no trace"));
}

TEST_F(ExpectCheckTest, AFailureShowsWhatWasExpectedWhatCameAndTheLineThatWouldHold) {
  command();
  checker_.errors(1, {error("2279993", 3)});
  checker_.errorLocations(1, {300802});
  // The part from the # on is a comment and does not appear in the reported expectation.
  EXPECT_FALSE(check("expect onErrorLocations client=1 codes=[300803]   # wrong"));
  // A failed line uses up no event. The lines suggested for this one still name both events,
  // although the line before it looked at them.
  EXPECT_FALSE(check("expect nothing"));
  EXPECT_FALSE(check("expect no onErrors"));
  EXPECT_FALSE(check("expect errors client=1 [4711/1]"));
  // The last argument says that one client has subscribed, so client 5 does not exist.
  EXPECT_FALSE(check("expect codes client=5 []", 1));
  EXPECT_FALSE(check("expect confirmed phase=startModule"));
  const auto failures = checker_.takeFailures();
  ASSERT_EQ(failures.size(), 6u);

  const auto& wrongCodes = failures[0];
  EXPECT_EQ(wrongCodes.expectation, "expect onErrorLocations client=1 codes=[300803]");
  // Guards the indexing below. The entries are what was expected, then the events that came in
  // their order, and at the end the reason.
  ASSERT_GE(wrongCodes.shown.size(), 4u);
  EXPECT_EQ(wrongCodes.shown[0].sign, ExpectationChecker::Shown::Sign::expected);
  EXPECT_EQ(wrongCodes.shown[0].text, "onErrorLocations client=1 codes=[300803]");
  EXPECT_EQ(wrongCodes.shown[1].text, "onErrors client=1 errors=[2279993/3]");
  // An event is shown with the line of the command that caused it, not with the line of the
  // expectation.
  EXPECT_EQ(wrongCodes.shown[1].line, 1u);
  EXPECT_EQ(wrongCodes.shown[2].text, "onErrorLocations client=1 codes=[300802]");
  // The reason picks the first event of the expected kind and names the field that differs.
  EXPECT_EQ(wrongCodes.shown[3].text, "the first onErrorLocations after it: codes is [300802]");
  EXPECT_THAT(wrongCodes.update, ElementsAre("expect onErrorLocations client=1 codes=[300802]"));

  // One line may need several in its place: "nothing" is replaced by one line for each event that
  // came.
  EXPECT_THAT(failures[1].update, ElementsAre("expect onErrors client=1 errors=[2279993/3]",
                                              "expect onErrorLocations client=1 codes=[300802]"));
  // A negated line that fails is replaced by the event it ruled out.
  EXPECT_THAT(failures[2].update, ElementsAre("expect onErrors client=1 errors=[2279993/3]"));
  EXPECT_THAT(failures[3].update, ElementsAre("expect errors client=1 [2279993/3]"));
  // No line can make a client exist.
  EXPECT_FALSE(failures[4].updatable);
  EXPECT_EQ(failures[4].shown.back().text, "there is no client 5 (1 subscribed so far)");
  // No confirmed event came, so the line that would hold is the negated one, without the phase.
  EXPECT_THAT(failures[5].update, ElementsAre("expect no confirmed"));

  // The default style has neither colour nor a width, so lines are written whole and can be
  // compared exactly.
  const std::string plain = FormatFailure("x.scenario", wrongCodes, {});
  EXPECT_EQ(plain,
            "x.scenario:2: not met: expect onErrorLocations client=1 codes=[300803]\n"
            "  - onErrorLocations client=1 codes=[300803]\n"
            "  + onErrors client=1 errors=[2279993/3]   (line 1)\n"
            "  + onErrorLocations client=1 codes=[300802]   (line 1)\n"
            "    the first onErrorLocations after it: codes is [300802]\n");
  FailureStyle coloured;
  coloured.colour = true;
  // The cut line is 40 characters wide with its marker: 4 for the sign and indent, 33 of text and
  // 3 dots. The colour codes do not count towards the width.
  coloured.width = 40;
  const std::string terminal = FormatFailure("x.scenario", wrongCodes, coloured);
  EXPECT_THAT(terminal, HasSubstr("\x1b[31m  - onErrorLocations client=1 codes=[..."));
  // The colour is reset before the line end, so it cannot run on into the next line.
  EXPECT_THAT(terminal, HasSubstr("\x1b[32m  + onErrors client=1 errors=[2279993...\x1b[0m\n"));
  EXPECT_THAT(plain, Not(HasSubstr("\x1b")));
}

TEST_F(ExpectCheckTest, ShowsLongAndHostileTextsShortAndPrintable) {
  command();
  checker_.record(diagnostics(std::string("\x01\xff\"") + std::string(300, 'x')));
  EXPECT_FALSE(check("expect diagnostics message=other"));
  const auto failures = checker_.takeFailures();
  ASSERT_EQ(failures.size(), 1u);
  // Entry 0 is the expectation, so the event that came is entry 1.
  const std::string& came = failures[0].shown[1].text;
  // A byte that cannot be printed is written as \x and two hex digits, and a quote gets a
  // backslash, so the shown text stays on one line and its end is clear.
  EXPECT_THAT(came, HasSubstr("message=\"\\x01\\xff\\\"xxx"));
  // The message has 303 bytes: three special ones and 300 times x. The first 200 are shown, which
  // leaves 103.
  EXPECT_THAT(came, HasSubstr("...(103 more bytes)"));
  // The line --update writes keeps the whole text.
  EXPECT_THAT(failures[0].update.front(), HasSubstr(std::string(300, 'x') + "\""));
}

TEST_F(ExpectCheckTest, AWindowOfTooManyEventsFailsSayingSo) {
  command();
  // The comparison is <=, so one event more than the limit is given.
  for (std::size_t i = 0; i <= ExpectationChecker::kWindowLimit; ++i) checker_.errorLocations(1, {});
  // No onErrors was given, so within the limit this line would hold. It fails because the absence
  // of an event cannot be shown for a window that was not kept whole.
  EXPECT_FALSE(check("expect no onErrors"));
  // The state is kept all the same.
  EXPECT_TRUE(check("expect codes client=1 []"));
  const auto failures = checker_.takeFailures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0].shown.back().text, HasSubstr("more than 10000 events came"));
}

TEST(ExpectParseTest, KeepsTheLineAsWrittenAndTheTraceLevelItNeeds) {
  // The blanks in front, the comment and the carriage return at the end are dropped. The # inside
  // the quotes is part of the text and stays.
  const expect::Expectation e = parsed("  expect trace level=2 text=\"a # b\"   # comment\r");
  EXPECT_EQ(e.text, "expect trace level=2 text=\"a # b\"");
  EXPECT_EQ(e.traceLevelNeeded(), 2);
  // Without a level, "no trace" speaks about all levels. They must all be collected, or a trace
  // that came could be missed and the line would wrongly hold.
  EXPECT_EQ(parsed("expect no trace").traceLevelNeeded(), expect::kEveryTraceLevel);
  // A line that does not concern traces asks for none, so it does not raise the level.
  EXPECT_EQ(parsed("expect onErrors").traceLevelNeeded(), 0);
  EXPECT_EQ(parsed("expect nothing").form, expect::Expectation::Form::nothing);
}

struct Refused {
  std::string line;
  std::string message;  // part of the error message
};

TEST(ExpectParseTest, RefusesAMalformedExpectationWithTheReasonAndTheUsage) {
  // A name close to a known one gets a suggestion, while "frobnicate", close to none, gets the
  // list of events. "text" and "message" of a trace are the same field, so giving both counts as
  // twice. Clients are numbered from 1, and a code too large for its type is refused instead of
  // wrapping.
  const std::vector<Refused> cases = {
      {"expect", "expect: missing what is expected"},
      {"expect # comment", "expect: missing what is expected"},
      {"expect onError client=1", "unknown event 'onError'; did you mean 'onErrors'?"},
      {"expect onerrorlocations", "did you mean 'onErrorLocations'?"},
      {"expect nothin", "did you mean 'nothing'?"},
      {"expect no onErorrs", "did you mean 'onErrors'?"},
      {"expect frobnicate", "unknown event 'frobnicate' (confirmed, unconfirmed, onErrors, "},
      {"expect no", "expected an event name after 'no', found the end of the line"},
      {"expect onErrors clinet=1", "unknown field 'clinet' of onErrors; did you mean 'client'?"},
      {"expect confirmed phase", "expected '=' after 'phase'"},
      {"expect onErrors client=1 client=2", "field 'client' given twice"},
      {"expect trace text=a message=b", "field 'message' given twice"},
      {"expect diagnostics message=~\"(unclosed\"", "bad regular expression '(unclosed'"},
      {"expect diagnostics message=~", "expected a regular expression after '~'"},
      {"expect onErrors client=~1", "~ is for text fields; 'client' is a number"},
      {"expect trace level=two", "bad level 'two'"},
      {"expect diagnostics message=[x]", "'message' takes a text"},
      {"expect onErrorLocations codes=300802", "'codes' takes a list in brackets"},
      {"expect onErrorLocations codes=[300802", "the list of 'codes' is never closed"},
      {"expect onErrorLocations codes=[x]", "bad location code 'x'"},
      {"expect onErrors errors=[2279993]", "an error is CODE/TYPE or {code=..."},
      {"expect onErrors errors=[2279993/x]", "bad error type 'x'"},
      {"expect onErrors errors=[{code=1 typ=2}]", "unknown key 'typ' of an error; did you mean 'type'?"},
      {"expect onErrors errors=[{code=1", "an error's '{' is never closed"},
      {"expect nothing more", "unexpected 'more'"},
      {"expect errors [2279993/3]", "missing client=N"},
      {"expect codes client=1", "missing the list"},
      {"expect codes clent=1 []", "did you mean 'client'?"},
      {"expect errors client=0 []", "client 0 out of range"},
      {"expect codes client=1 [] []", "a second list"},
      {"expect diagnostics message=\"open", "unterminated quoted text"},
      {"expect onErrorLocations codes=[99999999999999999999]", "out of range"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.line);
    const ParseResult result = ParseLine(c.line);
    const auto* error = std::get_if<ParseError>(&result);
    // Stops the test at the first line that is accepted, since the checks below read through the
    // pointer.
    ASSERT_NE(error, nullptr);
    EXPECT_THAT(error->message, HasSubstr(c.message));
    // The usage stands in parentheses at the end of the message, so the last character shows that
    // it was added.
    EXPECT_EQ(error->message.back(), ')') << error->message;
  }
  // A near miss of the command itself.
  const ParseResult miss = ParseLine("expct nothing");
  ASSERT_TRUE(std::holds_alternative<ParseError>(miss));
  EXPECT_THAT(std::get<ParseError>(miss).message, HasSubstr("did you mean 'expect'?"));
}

TEST(ExpectParseTest, ShowsHostileTextShortAndPrintable) {
  // The word takes two ways into a message: as an unknown event name and inside a bad regular
  // expression, which the unclosed parenthesis makes sure of.
  const std::string word = std::string("\x01\xff") + std::string(100, 'y');
  for (const std::string& line : {"expect " + word, "expect diagnostics message=~\"(" + word + "\""}) {
    const ParseResult result = ParseLine(line);
    const auto* error = std::get_if<ParseError>(&result);
    ASSERT_NE(error, nullptr);
    EXPECT_LT(error->message.size(), 400u);
    for (const char c : error->message) {
      // Where char is signed, 0xff is negative and fails the first comparison; where it is
      // unsigned, it fails the second.
      EXPECT_TRUE(c >= 0x20 && c < 0x7f) << error->message;
    }
  }
}

}  // namespace
}  // namespace zelvo::lumet::raxas::host

// SPDX-License-Identifier: Apache-2.0
#include "scenario.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelvo::lumet::raxas::host {
namespace {

using namespace scenario;
using ::testing::HasSubstr;
using ::testing::Not;
using iface::velm::Phase;

// The reason ParseLine gives for refusing `line`; nothing when it took it.
std::optional<std::string> refusal(const std::string& line) {
  // The result can also be NoCommand, which is not a ParseError either, so a blank or comment line
  // gives nullopt just as an accepted command does. A test that must tell those two apart compares
  // the ParseResult itself.
  const ParseResult result = ParseLine(line);
  // The pointer looks into `result`, so the result has to stay a named local until the message has
  // been copied into the returned optional.
  const auto* error = std::get_if<ParseError>(&result);
  if (error == nullptr) return std::nullopt;
  return error->message;
}

// One row of the accepting table: a scenario line and the exact Command it has to become, with the
// fields the line leaves out at their defaults.
struct Accepted {
  std::string line;
  Command command;
};

// Covers the forms a line may take as well as the commands: keys in any order, decimal or 0x
// numbers, signs where the field allows them, and booleans written as yes/no, 1/0 or true.
TEST(ScenarioParseTest, ParsesEveryCommand) {
  // Left-out optional values are part of what is checked. Without `code`, remove-errors holds
  // nullopt, while `code=""` holds an empty string, and the two compare unequal. An add-error
  // without `message` holds an empty text instead. Likewise each config key that is not given
  // stays nullopt rather than becoming false.
  const std::vector<Accepted> cases = {
      {"start", Start{}},
      {"shutdown", Shutdown{}},
      {"phase prepareModule", RunPhase{Phase::prepareModule}},
      {"phase terminateModule", RunPhase{Phase::terminateModule}},
      {"config scanner=no", Config{false, std::nullopt, std::nullopt}},
      {"config adf=yes scanner=no", Config{false, true, std::nullopt}},
      {"config reachable=no", Config{std::nullopt, std::nullopt, false}},
      {"config reachable=yes adf=no", Config{std::nullopt, false, true}},
      {"config scanner=1", Config{true, std::nullopt, std::nullopt}},
      {"config scanner=1 adf=0 reachable=true", Config{true, false, true}},
      {"subscribe", Subscribe{}},
      {"unsubscribe 2", Unsubscribe{2}},
      {"add-error code=4711 mri=/scanner type=1", AddError{"4711", "/scanner", 1, ""}},
      {"add-error type=0x3 message=\"two words\" mri=/scanner code=9",
       AddError{"9", "/scanner", 3, "two words"}},
      {"add-error code=1 mri=/x type=-5 message=", AddError{"1", "/x", -5, ""}},
      {"remove-errors type=3", RemoveErrors{3, std::nullopt}},
      {"remove-errors type=2 code=2259992", RemoveErrors{2, "2259992"}},
      {"remove-errors type=2 code=\"\"", RemoveErrors{2, ""}},
      {"cover 0x02", Cover{2}},
      {"cover 255", Cover{255}},
      {"jam 0x00DD", Jam{0xdd}},
      {"jam 65535", Jam{0xffff}},
      {"alert 0", Alert{0}},
      {"record 864 04000000", Record{864, {4, 0, 0, 0}}},
      {"record 848 -", Record{848, {}}},
      {"record -1 aBcD", Record{-1, {0xab, 0xcd}}},
      {"engine-error 0 Lamp", EngineError{0, "Lamp"}},
      {"engine-error 1 \"Printer out of toner\"", EngineError{1, "Printer out of toner"}},
      {"engine-error -7 \"\"", EngineError{-7, ""}},
      {"session-event 1 0xffffffff", SessionEvent{1, 0xffffffffu}},
      {"session-event 2 7", SessionEvent{2, 7}},
      {"session-event 3", SessionEvent{3, 0}},
      {"startup-event 1 yes", StartupEvent{1, true}},
      {"startup-event 8 no", StartupEvent{8, false}},
      {"startup-event 7", StartupEvent{7, false}},
      {"engine-close", EngineClose{}},
      {"feeder empty", Feeder{false}},
      {"feeder loaded", Feeder{true}},
      // Blanks of every kind, a trailing carriage return and a comment.
      {"\t jam\t 4  # paper in the feeder\r", Jam{4}},
      {"jam 4#comment", Jam{4}},
  };
  // Both checks are EXPECTs, so a failing row is reported and the rows after it still run.
  for (const Accepted& c : cases) {
    // Adds the scenario line to any failure in this pass of the loop; without it a report would
    // show only the source line, which is the same for each row.
    SCOPED_TRACE(c.line);
    const ParseResult result = ParseLine(c.line);
    const auto* error = std::get_if<ParseError>(&result);
    // The streamed message is evaluated only when the check fails, and then `error` is not null.
    // On the passing path the null pointer is therefore never dereferenced.
    EXPECT_EQ(error, nullptr) << error->message;
    // Compares whole variants, so a row passes only if the alternative matches and its fields
    // compare equal; the right number under the wrong command fails.
    EXPECT_EQ(result, ParseResult(c.command));
  }
}

// Each quoted text is read twice, once as a plain argument and once as the value after `message=`,
// so both places have to decode it alike.
TEST(ScenarioParseTest, DecodesEscapesInQuotedText) {
  // The raw strings on the left are the characters as a scenario holds them, the right side the
  // decoded bytes. In the row with the zero byte the length 3 is given because a C string would
  // end at the NUL, and the literal is split before "A" because \xffA would be read as a single
  // escape. The percent signs have to come through unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("say \"hi\"")", "say \"hi\""},
      {R"("back\\slash")", "back\\slash"},
      {R"("a\nb\rc\td")", "a\nb\rc\td"},
      {R"("\x00\xff\x41")", std::string("\0\xff" "A", 3)},
      {R"("# is not a comment here")", "# is not a comment here"},
      {R"("%s %n %x")", "%s %n %x"},
  };
  for (const auto& [quoted, text] : cases) {
    SCOPED_TRACE(quoted);
    EXPECT_EQ(ParseLine("engine-error 0 " + quoted), ParseResult(Command(EngineError{0, text})));
    EXPECT_EQ(ParseLine("add-error code=1 mri=/scanner type=2 message=" + quoted),
              ParseResult(Command(AddError{"1", "/scanner", 2, text})));
  }
}

// A line without a command is a result of its own, neither an error nor a Command. The last row
// shows that a comment hides even a valid command.
TEST(ScenarioParseTest, SkipsBlankAndCommentLines) {
  for (const std::string line : {"", "   ", "\t\r", "# start", "   # jam 4"}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(ParseLine(line), ParseResult(NoCommand{}));
  }
}

// A line that must be refused and the text to look for. Most tests accept `message` anywhere in
// the error, but TellsTheWholeReasonWithTheUsageOrTheKnownCommands compares it with the entire
// message, so rows can't be moved there unchanged.
struct Refused {
  std::string line;
  std::string message;  // part of the error message
};

TEST(ScenarioParseTest, RejectsBadLinesWithAReason) {
  // Many rows sit one step outside a range: 256 for a byte, 65536 for a field, 2147483648 and
  // -2147483649 for a type, 0x100000000 for a session value. Malformed and out of range are
  // separate reasons: client 0 is a number but out of range, client -1 is a bad number. Columns
  // count from 1: in `add-error code=a"b"` the command and its blank take 10, `code=a` takes 11 to
  // 16, so the quote is at 17.
  const std::vector<Refused> cases = {
      {"frobnicate", "unknown command 'frobnicate'"},
      {"Start", "unknown command 'Start'"},
      {"\"start\"", "unknown command '\"start\"'"},
      {"start now", "start: unexpected argument 'now'"},
      {"phase", "phase: missing argument"},
      {"phase bootModule", "unknown phase 'bootModule'"},
      {"config", "config: missing argument"},
      {"config feeder=yes", "unknown key 'feeder'"},
      {"config adf=yes adf=no", "key 'adf' given twice"},
      {"config scanner=maybe", "bad scanner 'maybe' (yes or no)"},
      {"config scanner", "expected key=value, found 'scanner'"},
      {"unsubscribe 0", "client number '0' out of range"},
      {"unsubscribe -1", "bad client number '-1'"},
      {"add-error mri=/scanner type=1", "missing code=TEXT"},
      {"add-error code=1 type=1", "missing mri=TEXT"},
      {"add-error code=1 mri=/scanner", "missing type=N"},
      {"add-error code=1 mri=/scanner type=two", "bad type 'two'"},
      {"add-error code=1 mri=/scanner type=2147483648", "type '2147483648' out of range"},
      {"add-error code=1 mri=/scanner type=-2147483649", "type '-2147483649' out of range"},
      {"add-error code=a\"b\" mri=/scanner type=1", "unexpected quote at column 17"},
      {"config \"adf\"=no", "unexpected text after the closing quote"},
      {"remove-errors code=1", "missing type=N"},
      {"cover", "cover: missing argument"},
      {"cover 256", "byte '256' out of range (0 to 255)"},
      {"cover -1", "bad byte '-1'"},
      {"jam 65536", "field '65536' out of range (0 to 65535)"},
      {"jam 0x", "bad field '0x'"},
      {"jam 0x1g", "bad field '0x1g'"},
      {"jam 12a", "bad field '12a'"},
      {"jam 99999999999999999999999999", "out of range"},
      {"jam 4 5", "jam: unexpected argument '5'"},
      {"alert \"1\"x", "unexpected text after the closing quote"},
      {"record 864", "record: missing argument"},
      {"record 864 123", "bad payload '123'"},
      {"record 864 zz", "bad payload 'zz'"},
      {"engine-error 0", "engine-error: missing argument"},
      {"engine-error 0 two words", "write a text of several words in double quotes"},
      {"engine-error zero text", "bad origin 'zero'"},
      {"engine-error 0 \"unterminated", "unterminated quoted text (the quote at column 16"},
      {"engine-error 0 \"ends in \\", "the line ends in an escape"},
      {"engine-error 0 \"\\q\"", "unknown escape '\\q'"},
      {"engine-error 0 \"\\x4\"", "\\x needs two hexadecimal digits"},
      {"engine-error 0 \"\\x\"", "\\x needs two hexadecimal digits"},
      {"engine-error 0 key=\"v\"", "expected a plain argument"},
      {"session-event 4 1", "callback number '4' out of range (1 to 3)"},
      {"session-event 1", "callback 1 needs a value"},
      {"session-event 3 1", "unexpected argument '1'"},
      {"session-event 2 0x100000000", "value '0x100000000' out of range"},
      {"startup-event 6 yes", "callback 6 is the error notification"},
      {"startup-event 9 yes", "callback number '9' out of range"},
      {"startup-event 2", "callback 2 needs a value"},
      {"startup-event 2 perhaps", "bad value 'perhaps'"},
      {"startup-event 7 yes", "unexpected argument 'yes'"},
      {"engine-close now", "engine-close: unexpected argument 'now'"},
      {"config reachable=maybe", "bad reachable 'maybe' (yes or no)"},
      {"feeder full", "feeder: expected loaded or empty, got 'full'"},
      {"feeder", "feeder: missing argument"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.line);
    const auto message = refusal(c.line);
    // Has to be an ASSERT, since the next line dereferences the optional. It leaves the whole
    // test, so after a line that was wrongly accepted the remaining rows are not tried.
    ASSERT_TRUE(message);
    EXPECT_THAT(*message, HasSubstr(c.message));
  }
}

// The known commands, as a message about an unknown command lists them.
constexpr const char* kKnownCommands =
    " (start, shutdown, phase, config, subscribe, unsubscribe, add-error, remove-errors, cover, "
    "jam, alert, record, engine-error, session-event, startup-event, engine-close, feeder, expect)";

// Fixes the full wording, and with it the order of the parts: command, reason, hint, then the
// usage. An unknown command has no usage to show and closes with the list of known commands
// instead.
TEST(ScenarioParseTest, TellsTheWholeReasonWithTheUsageOrTheKnownCommands) {
  // Some rows settle which reason wins. `g0a` has an odd length too, but the character that is no
  // digit is reported first; `123` has only digits, so its length is the reason. `startup-event 6`
  // gets the same answer with and without a value, so the number is judged before a missing value.
  // In `engine-error 0 two words` the word `two` fills columns 16 to 18, which puts `words` at 20.
  const std::vector<Refused> cases = {
      {"frobnicate", std::string("unknown command 'frobnicate'") + kKnownCommands},
      {"\"start\"", std::string("unknown command '\"start\"'; did you mean 'start'?") +
                        kKnownCommands},
      {"jam 4 5", "jam: unexpected argument '5' at column 7 (usage: jam N)"},
      {"cover", "cover: missing argument (usage: cover N)"},
      {"config scanner=maybe",
       "config: bad scanner 'maybe' (yes or no) (usage: config scanner=yes|no adf=yes|no "
       "reachable=yes|no (any of them))"},
      {"engine-error 0 two words",
       "engine-error: unexpected argument 'words' at column 20; write a text of several words "
       "in double quotes (usage: engine-error ORIGIN TEXT)"},
      {"record 864 123",
       "record: bad payload '123': 3 digits, an odd number (pairs of hexadecimal digits, or - "
       "for none) (usage: record EVENTID HEXBYTES|-)"},
      {"record 848 0g",
       "record: bad payload '0g': 'g' at character 2 is not a hexadecimal digit (pairs of "
       "hexadecimal digits, or - for none) (usage: record EVENTID HEXBYTES|-)"},
      {"record 848 g0a",
       "record: bad payload 'g0a': 'g' at character 1 is not a hexadecimal digit (pairs of "
       "hexadecimal digits, or - for none) (usage: record EVENTID HEXBYTES|-)"},
      {"record 848 \"\"",
       "record: bad payload '': empty (pairs of hexadecimal digits, or - for none) (usage: "
       "record EVENTID HEXBYTES|-)"},
      {"record 848 \"0\\x01\"",
       "record: bad payload '0\\x01': '\\x01' at character 2 is not a hexadecimal digit (pairs "
       "of hexadecimal digits, or - for none) (usage: record EVENTID HEXBYTES|-)"},
      {"startup-event 6 yes",
       "startup-event: callback 6 is the error notification; use engine-error (usage: "
       "startup-event 1..5|8 yes|no | startup-event 7)"},
      {"startup-event 6",
       "startup-event: callback 6 is the error notification; use engine-error (usage: "
       "startup-event 1..5|8 yes|no | startup-event 7)"},
      {"remove-errors code=1",
       "remove-errors: missing type=N (usage: remove-errors type=N [code=TEXT])"},
      {"remove-errors type=x",
       "remove-errors: bad type 'x' (decimal or 0x hexadecimal, may be negative) (usage: "
       "remove-errors type=N [code=TEXT])"},
      // A fault of the quoting is the line's, not a command's: no usage.
      {"engine-error 0 \"unterminated",
       "unterminated quoted text (the quote at column 16 is never closed)"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.line);
    // Uses ParseLine rather than refusal() because equality with a ParseError also fails when the
    // line gives a command or nothing at all.
    EXPECT_EQ(ParseLine(c.line), ParseResult(ParseError{c.message}));
  }
}

// Near misses here are a letter dropped (`subscibe`), added (`jam4`) or swapped (`jma`), a wrong
// separator (`add_error`) and wrong case. Case alone doesn't count against a word, as `SHUTDOWN`
// still finds `shutdown`. Phase names and keys get suggestions in the same way as commands.
TEST(ScenarioParseTest, SuggestsTheNameANearMissMeant) {
  // Rows that run on into "(start, " or "(usage: " also pin the place of the suggestion: after the
  // reason and before the closing list or usage.
  const std::vector<Refused> cases = {
      {"subscibe", "unknown command 'subscibe'; did you mean 'subscribe'? (start, "},
      {"Start", "unknown command 'Start'; did you mean 'start'? (start, "},
      {"SHUTDOWN", "did you mean 'shutdown'?"},
      {"add_error code=1 mri=/scanner type=2", "did you mean 'add-error'?"},
      {"remove-error type=2", "did you mean 'remove-errors'?"},
      {"unsubscibe 1", "did you mean 'unsubscribe'?"},
      {"jma 4", "did you mean 'jam'?"},
      {"jam4", "did you mean 'jam'?"},
      {"alret 1", "did you mean 'alert'?"},
      {"engineclose", "did you mean 'engine-close'?"},
      {"phase initmodule",
       "phase: unknown phase 'initmodule'; did you mean 'initModule'? (initModule ... "
       "terminateModule) (usage: phase NAME)"},
      {"phase startModul", "did you mean 'startModule'?"},
      {"phase PREPAREMODULE", "did you mean 'prepareModule'?"},
      {"config scaner=yes", "config: unknown key 'scaner'; did you mean 'scanner'? (usage: "},
      {"config Reachable=no", "did you mean 'reachable'?"},
      {"add-error code=1 mri=/scanner typ=2", "did you mean 'type'?"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.line);
    const auto message = refusal(c.line);
    ASSERT_TRUE(message);
    EXPECT_THAT(*message, HasSubstr(c.message));
    // The known commands or the usage still close the message.
    EXPECT_EQ(message->back(), ')') << *message;
  }
}

// A misleading suggestion would be worse than none, so sharing a beginning is not enough:
// `subscriber-list` starts with `subscribe` but is six characters longer, and `st` and `init` are
// mere beginnings of names. An empty key, as in `config =yes`, gets no suggestion either.
TEST(ScenarioParseTest, SuggestsNothingForAFarMiss) {
  for (const std::string line :
       {"frobnicate", "x", "st", "subscriber-list", "phase bootModule", "phase init",
        "config feeder=yes", "config =yes"}) {
    SCOPED_TRACE(line);
    const auto message = refusal(line);
    ASSERT_TRUE(message);
    EXPECT_THAT(*message, Not(HasSubstr("did you mean"))) << *message;
  }
  // However long the word, it is compared in the time of a short one.
  const auto message = refusal(std::string(1 << 20, 's'));
  ASSERT_TRUE(message);
  EXPECT_THAT(*message, Not(HasSubstr("did you mean")));
}

// The word is 102 bytes long, and the message keeps the first 40: the two unprintable ones and 38
// of the letters, then three dots. The limit counts bytes of the input, not characters shown,
// since each unprintable byte takes four characters once written as \xHH.
TEST(ScenarioParseTest, ShowsHostileTextShortAndPrintable) {
  const std::string word = std::string("\x01\xff") + std::string(100, 'y');
  const auto message = refusal(word);
  ASSERT_TRUE(message);
  EXPECT_THAT(*message, HasSubstr("unknown command '\\x01\\xff" + std::string(38, 'y') + "...'"));
}

// Shortening applies to text quoted back in an error, not to an argument: 1048576 characters have
// to arrive complete in the command.
TEST(ScenarioParseTest, KeepsAMegabyteOfQuotedText) {
  const std::string text(1 << 20, 'z');
  EXPECT_EQ(ParseLine("engine-error 0 \"" + text + "\""),
            ParseResult(Command(EngineError{0, text})));
}

// One line of each command, in the order of Command's alternatives, with the
// name the scenario writes and whether it is a service client's request.
struct Named {
  std::string line;
  // Must also be the first word of `line`. The help test builds a refused line from it and expects
  // the usage to begin with it.
  std::string name;
  bool serviceRequest;
};

// Shared by both command table tests. The vector is built on the first call and lives until the
// program ends, so the returned reference stays valid.
const std::vector<Named>& oneOfEach() {
  // A new command needs its row at the position of its alternative in Command, because the row
  // number is compared with the variant's index. Appending it at the end is right only if the
  // alternative is last too.
  static const std::vector<Named> commands = {
      {"start", "start", false},
      {"shutdown", "shutdown", false},
      {"phase initModule", "phase", false},
      {"config adf=no", "config", false},
      {"subscribe", "subscribe", true},
      {"unsubscribe 1", "unsubscribe", true},
      {"add-error code=1 mri=/scanner type=2", "add-error", true},
      {"remove-errors type=2", "remove-errors", true},
      {"cover 2", "cover", false},
      {"jam 1", "jam", false},
      {"alert 1", "alert", false},
      {"record 848 -", "record", false},
      {"engine-error 0 Lamp", "engine-error", false},
      {"session-event 3", "session-event", false},
      {"startup-event 7", "startup-event", false},
      {"engine-close", "engine-close", false},
      {"feeder empty", "feeder", false},
      {"expect nothing", "expect", false},
  };
  return commands;
}

TEST(ScenarioCommandTableTest, NamesEveryCommandAsTheScenarioWritesIt) {
  // Catches an alternative added to Command without a row here; the loop alone would pass over it
  // in silence.
  ASSERT_EQ(oneOfEach().size(), std::variant_size_v<Command>);
  for (std::size_t i = 0; i < oneOfEach().size(); ++i) {
    const Named& c = oneOfEach()[i];
    SCOPED_TRACE(c.line);
    const ParseResult result = ParseLine(c.line);
    const auto* command = std::get_if<Command>(&result);
    ASSERT_NE(command, nullptr);
    // Ties the row order to the variant: `cover 2` is row 8 counting from 0, so Cover has to be
    // the alternative with index 8.
    EXPECT_EQ(command->index(), i);
    EXPECT_EQ(CommandName(*command), c.name);
    EXPECT_EQ(IsServiceRequest(*command), c.serviceRequest);
  }
}

// Takes each usage from a real error message and looks it up in the help, so the two texts can't
// drift apart. The summaries are then checked against a table written out here, along with the
// layout.
TEST(ScenarioCommandTableTest, HelpGivesTheUsageOfEveryCommand) {
  const std::string help = ScenarioHelp();
  EXPECT_FALSE(help.empty());
  // The last line therefore ends at the end of the string and not at a newline, which the checks
  // further down have to allow for.
  EXPECT_NE(help.back(), '\n');
  // The usage each error message ends with is the usage the help shows.
  for (const Named& c : oneOfEach()) {
    SCOPED_TRACE(c.name);
    // A quoted argument with a blank in it followed by one more word is wrong for each command,
    // some for the value and some for the count. The quoting itself is correct, which matters
    // because a quoting fault would carry no usage.
    const auto message = refusal(c.name + " \"surplus argument\" another");
    ASSERT_TRUE(message);
    // Searches from the back because the usage closes the message.
    const std::size_t tail = message->rfind(" (usage: ");
    ASSERT_NE(tail, std::string::npos) << *message;
    ASSERT_EQ(message->back(), ')');
    // " (usage: " is 9 characters long, and the further 1 in the 10 drops the closing bracket. For
    // " (usage: jam N)", 15 characters, that leaves 15 - 10 = 5, the text `jam N`. Only the last
    // bracket goes, so a usage that ends in one itself, like that of config, stays whole.
    const std::string usage = message->substr(tail + 9, message->size() - tail - 10);
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(usage.rfind(c.name, 0), 0u) << usage;
    // A line of its own: the usage, then its summary beside it or below.
    const std::size_t at = help.find("\n  " + usage);
    ASSERT_NE(at, std::string::npos) << help;
    // The 3 stands for the newline and the two blanks of indentation searched for in front of the
    // usage.
    const std::size_t after = at + 3 + usage.size();
    ASSERT_LT(after, help.size());
    // Rules out a hit on a longer word. As find returns the first match, `start` has to be listed
    // before `startup-event` in the help, or the character found here would be the `u`.
    EXPECT_TRUE(help[after] == ' ' || help[after] == '\n') << help;
  }
  // Each summary in its column, beside its usage or on the next line.
  const std::vector<std::pair<std::string, std::string>> summaries = {
      {"start", "phases initModule to startModule"},
      {"shutdown", "phases stopModule to terminateModule"},
      {"phase NAME", "one phase, initModule ... terminateModule"},
      {"config scanner=yes|no adf=yes|no reachable=yes|no (any of them)",
       "what the system configuration answers from now on"},
      {"subscribe", "a new service client subscribes"},
      {"unsubscribe N", "client N (1 the first) unsubscribes"},
      {"add-error code=TEXT mri=TEXT type=N [message=TEXT]", "a service client adds an error"},
      {"remove-errors type=N [code=TEXT]", "a service client removes errors of a type"},
      {"cover N", "a feeder cover record, byte 0 = N"},
      {"jam N", "a feeder jam record, jam bits = N"},
      {"alert N", "a feeder alert record, field = N"},
      {"record EVENTID HEXBYTES|-", "a record of these bytes (- none)"},
      {"engine-error ORIGIN TEXT", "the engine's error notification"},
      {"session-event 1|2 VALUE | session-event 3", "session callback 1, 2 or 3"},
      {"startup-event 1..5|8 yes|no | startup-event 7", "start-up callback 1 to 5, 7 or 8"},
      {"engine-close", "the engine ends the module's session"},
      {"feeder loaded|empty", "paper in the feeder or none (serve's scanner)"},
      {"expect [no] EVENT [FIELD=VALUE...] | nothing | errors|codes client=N [LIST]",
       "checks what the lines before it caused"},
  };
  // Forces a summary row for each command, as the loop below checks only the rows it is given.
  ASSERT_EQ(summaries.size(), std::variant_size_v<Command>);
  for (const auto& [usage, summary] : summaries) {
    SCOPED_TRACE(usage);
    // Summaries start after 30 characters: 2 of indentation and a usage column of 28. A usage of
    // up to 26 characters leaves at least two blanks and keeps its summary beside it: `jam N` gets
    // 23, the 25 characters of `record EVENTID HEXBYTES|-` get 3. A longer one sends the summary
    // to the next line behind 30 blanks. The condition also keeps the unsigned subtraction from
    // wrapping.
    const std::string beside = usage.size() + 2 <= 28 ? std::string(28 - usage.size(), ' ')
                                                      : "\n" + std::string(30, ' ');
    const std::string line = "\n  " + usage + beside + summary;
    const std::size_t at = help.find(line);
    ASSERT_NE(at, std::string::npos) << help;
    const std::size_t end = at + line.size();
    // The summary has to end its line, so extra words after it fail; the last line of the help
    // ends at the end of the string instead.
    EXPECT_TRUE(end == help.size() || help[end] == '\n') << help;
  }
  // Every line fits a terminal of 80 columns.
  std::size_t begin = 0;
  while (begin < help.size()) {
    // For the last line find gives npos, which min turns into the size of the help. `begin` then
    // becomes one past that size and the loop ends.
    const std::size_t end = std::min(help.find('\n', begin), help.size());
    EXPECT_LE(end - begin, 80u) << help.substr(begin, end - begin);
    begin = end + 1;
  }
  // The notes on the language itself.
  EXPECT_THAT(help, HasSubstr("# outside quotes starts a comment"));
  EXPECT_THAT(help, HasSubstr("\\xHH"));
  EXPECT_THAT(help, HasSubstr("decimal or 0x hexadecimal"));
}

}  // namespace
}  // namespace zelvo::lumet::raxas::host

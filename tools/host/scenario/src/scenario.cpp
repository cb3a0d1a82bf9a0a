// SPDX-License-Identifier: Apache-2.0
#include "scenario.h"

#include "scenario_text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <type_traits>
#include <utility>

namespace zelvo::lumet::raxas::host {

namespace {

using namespace scenario;

using namespace scenario_text;

// One word of a line: its unquoted characters and, when it has one, its
// decoded quoted part. A quoted part either is the whole word or follows a
// bare "key=".
struct Word {
  std::string bare;
  std::optional<std::string> quoted;
  std::size_t column = 0;  // 1-based, where the word starts
};

std::vector<Word> splitWords(std::string_view line) {
  std::vector<Word> words;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size() || line[i] == '#') return words;
    Word word;
    word.column = i + 1;
    while (i < line.size() && !IsBlank(line[i]) && line[i] != '"' && line[i] != '#') {
      word.bare += line[i++];
    }
    if (i < line.size() && line[i] == '"') {
      if (!word.bare.empty() && word.bare.back() != '=') {
        throw Rejected{"unexpected quote at column " + std::to_string(i + 1) +
                       ": a quoted text is a whole word or the value of key=\"...\""};
      }
      word.quoted = ReadQuoted(line, i);
      if (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
        throw Rejected{"unexpected text after the closing quote at column " +
                       std::to_string(i)};
      }
    }
    words.push_back(std::move(word));
  }
}

// The words of one command, and the checks that all its arguments share;
// a rejection names the command and ends with its usage line.
class Line {
 public:
  Line(std::vector<Word> words, std::string_view usage)
      : words_(std::move(words)), usage_(usage) {}

  const std::string& command() const { return words_.front().bare; }
  std::size_t argumentCount() const { return words_.size() - 1; }

  [[noreturn]] void reject(const std::string& what) const {
    throw Rejected{command() + ": " + what + " (usage: " + std::string(usage_) + ")"};
  }

  // Rejects the line unless it has `least` to `most` arguments; `hint`
  // follows the message about a surplus argument.
  void expectArguments(std::size_t least, std::size_t most, std::string_view hint = {}) const {
    if (argumentCount() < least) reject("missing argument");
    if (argumentCount() > most) {
      const Word& extra = words_[most + 1];
      reject("unexpected argument " + Shown(extra.quoted ? *extra.quoted : extra.bare) +
             " at column " + std::to_string(extra.column) + std::string(hint));
    }
  }

  // Argument `index` (1 for the first) as a text.
  std::string text(std::size_t index) const {
    const Word& word = words_[index];
    if (word.quoted && !word.bare.empty()) {
      reject("expected a plain argument, found " + Shown(word.bare + "\"...\""));
    }
    return word.quoted ? *word.quoted : word.bare;
  }

  std::int64_t number(std::size_t index, std::string_view what, std::int64_t least,
                      std::int64_t most) const {
    return parseNumber(text(index), what, least, most);
  }

  // The key=value arguments, each key one of `keys` and given at most once;
  // the values in the order of `keys`, absent where not given.
  template <std::size_t N>
  std::array<std::optional<std::string>, N> keyValues(
      const std::array<std::string_view, N>& keys) const {
    std::array<std::optional<std::string>, N> values;
    for (std::size_t index = 1; index < words_.size(); ++index) {
      const Word& word = words_[index];
      const std::size_t equals = word.bare.find('=');
      if (equals == std::string::npos) {
        reject("expected key=value, found " + Shown(word.quoted ? *word.quoted : word.bare));
      }
      const std::string key = word.bare.substr(0, equals);
      std::string value = word.bare.substr(equals + 1);
      if (word.quoted) {
        if (!value.empty()) reject("only the whole value of " + Shown(key) + " may be quoted");
        value = *word.quoted;
      }
      std::size_t slot = N;
      for (std::size_t k = 0; k < N; ++k) {
        if (keys[k] == key) slot = k;
      }
      if (slot == N) reject("unknown key " + Shown(key) + Suggestion(key, keys));
      if (values[slot]) reject("key " + Shown(key) + " given twice");
      values[slot] = std::move(value);
    }
    return values;
  }

  std::int64_t parseNumber(const std::string& text, std::string_view what, std::int64_t least,
                           std::int64_t most) const {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-' && least < 0;
    if (negative) ++i;
    unsigned base = 10;
    if (text.size() > i + 1 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      base = 16;
      i += 2;
    }
    const auto bad = [&] {
      reject("bad " + std::string(what) + " " + Shown(text) + " (decimal or 0x hexadecimal" +
             (least < 0 ? ", may be negative)" : ")"));
    };
    if (i >= text.size()) bad();
    // Accumulates the magnitude up to one past the widest range asked for, so
    // that no digit string, however long, can overflow.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
      const int digit = HexValue(text[i]);
      if (digit < 0 || static_cast<unsigned>(digit) >= base) bad();
      magnitude = magnitude * base + static_cast<unsigned>(digit);
      if (magnitude > kLimit) magnitude = kLimit;
    }
    const auto outOfRange = [&] {
      reject(std::string(what) + " " + Shown(text) + " out of range (" + std::to_string(least) +
             " to " + std::to_string(most) + ")");
    };
    if (negative) {
      if (magnitude > static_cast<std::uint64_t>(-(least + 1)) + 1) outOfRange();
      return magnitude == 0 ? 0 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    }
    if (magnitude > static_cast<std::uint64_t>(most)) outOfRange();
    const auto value = static_cast<std::int64_t>(magnitude);
    if (value < least) outOfRange();
    return value;
  }

  bool parseYesNo(const std::string& text, std::string_view what) const {
    if (text == "yes" || text == "true" || text == "1") return true;
    if (text == "no" || text == "false" || text == "0") return false;
    reject("bad " + std::string(what) + " " + Shown(text) + " (yes or no)");
  }

 private:
  std::vector<Word> words_;
  std::string_view usage_;
};

constexpr std::int64_t kIntMin = std::numeric_limits<int>::min();
constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();

// The bytes of a payload written as pairs of hexadecimal digits, or none
// for "-".
std::vector<std::uint8_t> parseHexBytes(const Line& line, const std::string& text) {
  std::vector<std::uint8_t> bytes;
  if (text == "-") return bytes;
  const auto bad = [&](const std::string& why) {
    line.reject("bad payload " + Shown(text) + why +
                " (pairs of hexadecimal digits, or - for none)");
  };
  if (text.empty()) bad(": empty");
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (HexValue(text[i]) < 0) {
      bad(": " + Shown(text.substr(i, 1)) + " at character " + std::to_string(i + 1) +
          " is not a hexadecimal digit");
    }
  }
  if (text.size() % 2 != 0) {
    bad(": " + std::to_string(text.size()) + " digits, an odd number");
  }
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(HexValue(text[i]) * 16 + HexValue(text[i + 1])));
  }
  return bytes;
}

// One parser a command: each checks the arguments of its line and gives
// the command, or rejects the line.

// A command that takes no argument.
template <typename T>
Command parseBare(const Line& line) {
  line.expectArguments(0, 0);
  return T{};
}

// The operation names of the phases, initModule to terminateModule.
const std::array<std::string_view, iface::velm::kPhaseCount>& phaseNames() {
  static const auto names = [] {
    std::array<std::string_view, iface::velm::kPhaseCount> all;
    for (std::size_t i = 0; i < all.size(); ++i) {
      all[i] = iface::velm::ToString(static_cast<iface::velm::Phase>(i));
    }
    return all;
  }();
  return names;
}

Command parsePhase(const Line& line) {
  line.expectArguments(1, 1);
  const std::string phaseName = line.text(1);
  const auto phase = iface::velm::PhaseFromString(phaseName);
  if (!phase) {
    line.reject("unknown phase " + Shown(phaseName) + Suggestion(phaseName, phaseNames()) +
                " (initModule ... terminateModule)");
  }
  return RunPhase{*phase};
}

Command parseConfig(const Line& line) {
  const auto values =
      line.keyValues(std::array<std::string_view, 3>{"scanner", "adf", "reachable"});
  if (!values[0] && !values[1] && !values[2]) line.reject("missing argument");
  Config config;
  if (values[0]) config.scanner = line.parseYesNo(*values[0], "scanner");
  if (values[1]) config.adf = line.parseYesNo(*values[1], "adf");
  if (values[2]) config.reachable = line.parseYesNo(*values[2], "reachable");
  return config;
}

Command parseUnsubscribe(const Line& line) {
  line.expectArguments(1, 1);
  return Unsubscribe{static_cast<int>(line.number(1, "client number", 1, kIntMax))};
}

Command parseAddError(const Line& line) {
  const auto values =
      line.keyValues(std::array<std::string_view, 4>{"code", "mri", "type", "message"});
  if (!values[0]) line.reject("missing code=TEXT");
  if (!values[1]) line.reject("missing mri=TEXT");
  if (!values[2]) line.reject("missing type=N");
  AddError add;
  add.code = *values[0];
  add.mri = *values[1];
  add.type = static_cast<int>(line.parseNumber(*values[2], "type", kIntMin, kIntMax));
  add.message = values[3].value_or("");
  return add;
}

Command parseRemoveErrors(const Line& line) {
  const auto values = line.keyValues(std::array<std::string_view, 2>{"type", "code"});
  if (!values[0]) line.reject("missing type=N");
  return RemoveErrors{static_cast<int>(line.parseNumber(*values[0], "type", kIntMin, kIntMax)),
                      values[1]};
}

Command parseCover(const Line& line) {
  line.expectArguments(1, 1);
  return Cover{static_cast<std::uint8_t>(line.number(1, "byte", 0, 0xff))};
}

// The 16-bit field of a jam or an alert record.
std::uint16_t field(const Line& line) {
  line.expectArguments(1, 1);
  return static_cast<std::uint16_t>(line.number(1, "field", 0, 0xffff));
}

Command parseJam(const Line& line) { return Jam{field(line)}; }

Command parseAlert(const Line& line) { return Alert{field(line)}; }

Command parseRecord(const Line& line) {
  line.expectArguments(2, 2);
  Record record;
  record.eventId = static_cast<int>(line.number(1, "event id", kIntMin, kIntMax));
  record.payload = parseHexBytes(line, line.text(2));
  return record;
}

Command parseEngineError(const Line& line) {
  line.expectArguments(2, 2, "; write a text of several words in double quotes");
  return EngineError{static_cast<int>(line.number(1, "origin", kIntMin, kIntMax)), line.text(2)};
}

Command parseSessionEvent(const Line& line) {
  line.expectArguments(1, 2);
  const auto number = static_cast<int>(
      line.number(1, "callback number", SessionEvent::kStatus, SessionEvent::kReset));
  if (number == SessionEvent::kReset) {
    line.expectArguments(1, 1);
    return SessionEvent{number, 0};
  }
  if (line.argumentCount() < 2) line.reject("callback " + std::to_string(number) + " needs a value");
  return SessionEvent{number, static_cast<std::uint32_t>(line.number(2, "value", 0, 0xffffffff))};
}

Command parseStartupEvent(const Line& line) {
  line.expectArguments(1, 2);
  const auto number =
      static_cast<int>(line.number(1, "callback number", 1, StartupEvent::kLast));
  if (number == StartupEvent::kErrorOccurred) {
    line.reject("callback 6 is the error notification; use engine-error");
  }
  if (number == StartupEvent::kWithoutValue) {
    line.expectArguments(1, 1);
    return StartupEvent{number, false};
  }
  if (line.argumentCount() < 2) {
    line.reject("callback " + std::to_string(number) + " needs a value (yes or no)");
  }
  return StartupEvent{number, line.parseYesNo(line.text(2), "value")};
}

Command parseFeeder(const Line& line) {
  line.expectArguments(1, 1);
  const std::string value = line.text(1);
  if (value != "loaded" && value != "empty") {
    line.reject("expected loaded or empty, got " + Shown(value));
  }
  return Feeder{value == "loaded"};
}

// The index of the alternative T in Command.
template <typename T, std::size_t I = 0>
constexpr std::size_t alternativeOf() {
  if constexpr (std::is_same_v<T, std::variant_alternative_t<I, Command>>) {
    return I;
  } else {
    return alternativeOf<T, I + 1>();
  }
}

// One command of the language.
struct CommandSpec {
  std::size_t alternative;  // its index in Command
  std::string_view name;
  std::string_view usage;    // the whole line as the scenario writes it
  std::string_view summary;  // what it does, for the help text
  bool serviceRequest;       // a request of the scanner-error service's clients
  Command (*parse)(const Line& line);
};

template <typename T>
constexpr CommandSpec command(std::string_view name, std::string_view usage,
                              std::string_view summary, bool serviceRequest,
                              Command (*parse)(const Line&)) {
  return {alternativeOf<T>(), name, usage, summary, serviceRequest, parse};
}

// The table of commands, in the order of Command's alternatives.
constexpr std::array<CommandSpec, std::variant_size_v<Command>> kCommands = {{
    command<Start>("start", "start", "phases initModule to startModule", false,
                parseBare<Start>),
    command<Shutdown>("shutdown", "shutdown", "phases stopModule to terminateModule",
                   false, parseBare<Shutdown>),
    command<RunPhase>("phase", "phase NAME", "one phase, initModule ... terminateModule", false,
                   parsePhase),
    command<Config>("config", "config scanner=yes|no adf=yes|no reachable=yes|no (any of them)",
                 "what the system configuration answers from now on", false, parseConfig),
    command<Subscribe>("subscribe", "subscribe", "a new service client subscribes", true,
                    parseBare<Subscribe>),
    command<Unsubscribe>("unsubscribe", "unsubscribe N", "client N (1 the first) unsubscribes",
                      true, parseUnsubscribe),
    command<AddError>("add-error", "add-error code=TEXT mri=TEXT type=N [message=TEXT]",
                   "a service client adds an error", true, parseAddError),
    command<RemoveErrors>("remove-errors", "remove-errors type=N [code=TEXT]",
                       "a service client removes errors of a type", true, parseRemoveErrors),
    command<Cover>("cover", "cover N", "a feeder cover record, byte 0 = N", false, parseCover),
    command<Jam>("jam", "jam N", "a feeder jam record, jam bits = N", false, parseJam),
    command<Alert>("alert", "alert N", "a feeder alert record, field = N", false, parseAlert),
    command<Record>("record", "record EVENTID HEXBYTES|-",
                 "a record of these bytes (- none)", false, parseRecord),
    command<EngineError>("engine-error", "engine-error ORIGIN TEXT",
                      "the engine's error notification", false, parseEngineError),
    command<SessionEvent>("session-event", "session-event 1|2 VALUE | session-event 3",
                       "session callback 1, 2 or 3", false, parseSessionEvent),
    command<StartupEvent>("startup-event", "startup-event 1..5|8 yes|no | startup-event 7",
                       "start-up callback 1 to 5, 7 or 8", false, parseStartupEvent),
    command<EngineClose>("engine-close", "engine-close",
                      "the engine ends the module's session", false,
                      parseBare<EngineClose>),
    command<Feeder>("feeder", "feeder loaded|empty",
                    "paper in the feeder or none (serve's scanner)", false,
                    parseFeeder),
    // Its words are read by ParseExpectation (lists, ~, braces), not by Line.
    command<Expect>("expect", expect::kExpectUsage,
                    "checks what the lines before it caused", false,
                    nullptr),
}};

constexpr bool inAlternativeOrder() {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (kCommands[i].alternative != i) return false;
  }
  return true;
}
static_assert(inAlternativeOrder(), "kCommands lists the commands in the order of Command");

const CommandSpec* find(std::string_view name) {
  for (const CommandSpec& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

[[noreturn]] void rejectUnknown(const std::string& name) {
  std::array<std::string_view, kCommands.size()> names;
  std::string known;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    names[i] = kCommands[i].name;
    known += (i == 0 ? "" : ", ") + std::string(names[i]);
  }
  throw Rejected{"unknown command " + Shown(name) + Suggestion(name, names) + " (" + known + ")"};
}

}  // namespace

ParseResult ParseLine(std::string_view line) {
  try {
    // An expect line has words of its own (lists with blanks, ~"..."): it is
    // told by its first word before the line is split.
    std::size_t begin = 0;
    while (begin < line.size() && IsBlank(line[begin])) ++begin;
    constexpr std::string_view kExpect = "expect";
    const std::size_t after = begin + kExpect.size();
    if (line.substr(begin, kExpect.size()) == kExpect &&
        (after == line.size() || IsBlank(line[after]) || line[after] == '#')) {
      return Command(Expect{expect::ParseExpectation(line, after)});
    }
    std::vector<Word> words = splitWords(line);
    if (words.empty()) return NoCommand{};
    // A command name is never quoted.
    const Word& first = words.front();
    if (first.quoted) rejectUnknown(first.bare + "\"" + *first.quoted + "\"");
    const CommandSpec* command = find(first.bare);
    if (command == nullptr) rejectUnknown(first.bare);
    return command->parse(Line(std::move(words), command->usage));
  } catch (Rejected& rejected) {
    return ParseError{std::move(rejected.message)};
  }
}

std::string_view CommandName(const Command& command) { return kCommands[command.index()].name; }

bool IsServiceRequest(const Command& command) {
  return kCommands[command.index()].serviceRequest;
}

std::string ScenarioHelp() {
  std::string help =
      "Scenario: one command a line; # outside quotes starts a comment. A text, or\n"
      "the value of a key=value, may be quoted: message=\"two words\", with the escapes\n"
      "\\\" \\\\ \\n \\r \\t \\xHH. Numbers: decimal or 0x hexadecimal. yes|no: also\n"
      "true|false or 1|0.";
  // The usages in a column, each summary beside its usage, or under it where
  // the usage is too long to leave room.
  constexpr std::size_t kColumn = 28;
  for (const CommandSpec& command : kCommands) {
    help += "\n  ";
    help += command.usage;
    if (command.usage.size() + 2 <= kColumn) {
      help.append(kColumn - command.usage.size(), ' ');
    } else {
      help += "\n";
      help.append(kColumn + 2, ' ');
    }
    help += command.summary;
  }
  help +=
      "\nExpect lines are checked when reached, against the events that the commands\n"
      "since the previous expect line caused (traces only where a line asks for them):\n"
      "  expect EVENT [FIELD=VALUE...]     such an event, after the one matched before\n"
      "  expect no EVENT [FIELD=VALUE...]  no such event\n"
      "  expect nothing                    no event (traces aside)\n"
      "  expect errors client=N [LIST]     the errors client N was last told\n"
      "  expect codes client=N [LIST]      the location codes client N was last told\n"
      "EVENT: confirmed unconfirmed onErrors onErrorLocations diagnostics fatal trace;\n"
      "FIELD: a field of the event's JSON; VALUE: exact, ~REGEX (texts) or any; lists:\n"
      "codes=[310801 300802], errors=[2279993/3 {code=4711 type=1 message=~\"^Cal\"}].";
  return help;
}

}  // namespace zelvo::lumet::raxas::host

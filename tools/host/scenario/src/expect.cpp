// SPDX-License-Identifier: Apache-2.0
#include "expect.h"

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/regex.hpp>

#include "scenario_text.h"

namespace zelvo::lumet::raxas::host::expect {

using scenario_text::Rejected;
using scenario_text::Shown;
using scenario_text::Suggestion;

struct Regex::Compiled {
  boost::regex regex;
};

namespace {

constexpr std::array<std::string_view, 7> kEventNames = {
    "confirmed", "unconfirmed", "onErrors", "onErrorLocations", "diagnostics", "fatal", "trace"};

// What a field holds.
enum class FieldType { text, number, errors, codes };

struct FieldRule {
  EventKind kind;
  std::string_view name;
  FieldType type;
  bool main;  // written by Describe and by --update for the whole event
};

// Every field of every event, in the order the events write them.
constexpr std::array<FieldRule, 20> kFields = {{
    {EventKind::confirmed, "phase", FieldType::text, true},
    {EventKind::unconfirmed, "phase", FieldType::text, true},
    {EventKind::onErrors, "client", FieldType::number, true},
    {EventKind::onErrors, "errors", FieldType::errors, true},
    {EventKind::onErrorLocations, "client", FieldType::number, true},
    {EventKind::onErrorLocations, "codes", FieldType::codes, true},
    {EventKind::diagnostics, "type", FieldType::number, true},
    {EventKind::diagnostics, "code", FieldType::text, true},
    {EventKind::diagnostics, "mri", FieldType::text, true},
    {EventKind::diagnostics, "message", FieldType::text, true},
    {EventKind::fatal, "component", FieldType::text, true},
    {EventKind::fatal, "function", FieldType::text, false},
    {EventKind::fatal, "file", FieldType::text, false},
    {EventKind::fatal, "line", FieldType::number, false},
    {EventKind::fatal, "message", FieldType::text, true},
    {EventKind::trace, "level", FieldType::number, true},
    {EventKind::trace, "component", FieldType::text, false},
    {EventKind::trace, "function", FieldType::text, false},
    {EventKind::trace, "text", FieldType::text, true},
    // Every other event calls its text `message`; a trace takes that name too.
    {EventKind::trace, "message", FieldType::text, false},
}};

const FieldRule* findField(EventKind kind, std::string_view name) {
  for (const FieldRule& field : kFields) {
    if (field.kind == kind && field.name == name) return &field;
  }
  return nullptr;
}

std::vector<std::string_view> fieldNamesOf(EventKind kind) {
  std::vector<std::string_view> names;
  for (const FieldRule& field : kFields) {
    if (field.kind == kind) names.push_back(field.name);
  }
  return names;
}

std::string joined(std::span<const std::string_view> names) {
  std::string all;
  for (const std::string_view name : names) all += (all.empty() ? "" : ", ") + std::string(name);
  return all;
}

// --- Reading the words of an expect line.

enum class TokenType { word, quoted, open, close, openBrace, closeBrace, equals, tilde, comma, end };

struct Token {
  TokenType type = TokenType::end;
  std::string text;  // a word's characters, a quoted text decoded
  std::size_t begin = 0;  // offsets in the line
  std::size_t end = 0;
};

bool special(char c) {
  return scenario_text::IsBlank(c) || c == '"' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '=' || c == ',' || c == '#';
}

std::vector<Token> tokens(std::string_view line, std::size_t from) {
  std::vector<Token> result;
  std::size_t i = from;
  while (true) {
    while (i < line.size() && scenario_text::IsBlank(line[i])) ++i;
    Token token;
    token.begin = i;
    if (i >= line.size() || line[i] == '#') {
      token.end = i;
      result.push_back(token);
      return result;
    }
    const char c = line[i];
    const auto single = [&](TokenType type) {
      token.type = type;
      token.text = std::string(1, c);
      ++i;
    };
    switch (c) {
      case '[': single(TokenType::open); break;
      case ']': single(TokenType::close); break;
      case '{': single(TokenType::openBrace); break;
      case '}': single(TokenType::closeBrace); break;
      case '=': single(TokenType::equals); break;
      case ',': single(TokenType::comma); break;
      case '"':
        token.type = TokenType::quoted;
        token.text = scenario_text::ReadQuoted(line, i);
        break;
      default:
        if (c == '~' && !result.empty() && result.back().type == TokenType::equals) {
          single(TokenType::tilde);
          break;
        }
        token.type = TokenType::word;
        while (i < line.size() && !special(line[i])) token.text += line[i++];
    }
    token.end = i;
    result.push_back(std::move(token));
  }
}

std::string describeToken(const Token& token) {
  switch (token.type) {
    case TokenType::end: return "the end of the line";
    case TokenType::quoted: return "the quoted text " + Shown(token.text);
    default: return Shown(token.text);
  }
}

// Parses one expect line from its tokens; every rejection names `expect`
// and ends with its usage.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Expectation parse() {
    Expectation expectation;
    const Token& first = next();
    if (first.type != TokenType::word) {
      reject(first.type == TokenType::end ? "missing what is expected"
                                          : "expected an event name, found " + describeToken(first));
    }
    if (first.text == "nothing") {
      expectation.form = Expectation::Form::nothing;
      end();
    } else if (first.text == "errors" || first.text == "codes") {
      expectation.form = first.text == "errors" ? Expectation::Form::errorsState
                                                : Expectation::Form::codesState;
      state(expectation);
    } else if (first.text == "no") {
      expectation.form = Expectation::Form::absent;
      const Token& name = next();
      if (name.type != TokenType::word) {
        reject("expected an event name after 'no', found " + describeToken(name));
      }
      expectation.kind = eventKind(name.text, kEventNames);
      fields(expectation);
    } else {
      expectation.form = Expectation::Form::event;
      static const std::vector<std::string_view> firstWords = [] {
        std::vector<std::string_view> words(kEventNames.begin(), kEventNames.end());
        words.insert(words.end(), {"no", "nothing", "errors", "codes"});
        return words;
      }();
      expectation.kind = eventKind(first.text, firstWords);
      fields(expectation);
    }
    return expectation;
  }

 private:
  [[noreturn]] void reject(const std::string& what) const {
    throw Rejected{"expect: " + what + " (usage: " + std::string(kExpectUsage) + ")"};
  }

  const Token& next() { return tokens_[std::min(position_++, tokens_.size() - 1)]; }
  const Token& peek() const { return tokens_[std::min(position_, tokens_.size() - 1)]; }

  void end() {
    const Token& token = next();
    if (token.type != TokenType::end) reject("unexpected " + describeToken(token));
  }

  EventKind eventKind(const std::string& name, std::span<const std::string_view> known) {
    for (std::size_t i = 0; i < kEventNames.size(); ++i) {
      if (kEventNames[i] == name) return static_cast<EventKind>(i);
    }
    reject("unknown event " + Shown(name) + Suggestion(name, known) + " (" + joined(known) + ")");
  }

  // NAME=VALUE... up to the end of the line.
  void fields(Expectation& expectation) {
    const std::vector<std::string_view> names = fieldNamesOf(expectation.kind);
    while (peek().type != TokenType::end) {
      const Token& name = next();
      if (name.type != TokenType::word) reject("expected FIELD=VALUE, found " + describeToken(name));
      const FieldRule* rule = findField(expectation.kind, name.text);
      if (rule == nullptr) {
        reject("unknown field " + Shown(name.text) + " of " +
               std::string(EventName(expectation.kind)) + Suggestion(name.text, names) + " (" +
               joined(names) + ")");
      }
      if (next().type != TokenType::equals) {
        reject("expected '=' after " + Shown(name.text) + " (FIELD=VALUE)");
      }
      FieldTest field;
      // A trace's `message` is its `text`.
      field.name = rule->name == "message" && expectation.kind == EventKind::trace
                       ? "text"
                       : std::string(rule->name);
      for (const FieldTest& before : expectation.fields) {
        if (before.name == field.name) reject("field " + Shown(name.text) + " given twice");
      }
      field.test = value(*rule);
      expectation.fields.push_back(std::move(field));
    }
  }

  // The value of a field of this type.
  std::variant<AnyValue, TextTest, NumberTest, ErrorsTest, CodesTest> value(const FieldRule& rule) {
    const Token& token = peek();
    const std::string name(rule.name);
    if (token.type == TokenType::word && token.text == "any") {
      next();
      return AnyValue{};
    }
    switch (rule.type) {
      case FieldType::text: return text(name);
      case FieldType::number: return NumberTest{number(name)};
      case FieldType::errors: return errors(name);
      case FieldType::codes: return codes(name);
    }
    return AnyValue{};
  }

  TextTest text(const std::string& field) {
    const Token& token = next();
    if (token.type == TokenType::tilde) {
      const Token& source = next();
      if (source.type != TokenType::word && source.type != TokenType::quoted) {
        reject("expected a regular expression after '~' of " + Shown(field) + ", found " +
               describeToken(source));
      }
      try {
        return TextTest{Regex(source.text)};
      } catch (const Rejected& bad) {
        reject(field + ": " + bad.message);
      }
    }
    if (token.type != TokenType::word && token.type != TokenType::quoted) {
      reject(Shown(field) + " takes a text (exact, ~REGEX or any), found " + describeToken(token));
    }
    return TextTest{token.text};
  }

  std::int64_t number(const std::string& field) {
    const Token& token = next();
    if (token.type == TokenType::tilde) {
      reject("~ is for text fields; " + Shown(field) + " is a number (N or any)");
    }
    if (token.type != TokenType::word && token.type != TokenType::quoted) {
      reject(Shown(field) + " takes a number (N or any), found " + describeToken(token));
    }
    return parseNumber(token.text, field);
  }

  std::int64_t parseNumber(const std::string& text, const std::string& what) const {
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    unsigned base = 10;
    if (text.size() > i + 1 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
      base = 16;
      i += 2;
    }
    if (i >= text.size()) reject("bad " + what + " " + Shown(text) + " (decimal or 0x hexadecimal)");
    constexpr auto kMost = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
      const int digit = scenario_text::HexValue(text[i]);
      if (digit < 0 || static_cast<unsigned>(digit) >= base) {
        reject("bad " + what + " " + Shown(text) + " (decimal or 0x hexadecimal)");
      }
      magnitude = magnitude * base + static_cast<unsigned>(digit);
      if (magnitude > kMost) reject(what + " " + Shown(text) + " out of range");
    }
    const auto value = static_cast<std::int64_t>(magnitude);
    return negative ? -value : value;
  }

  // '[' ITEM... ']', the items separated by blanks or commas; calls `item`
  // with each item's first token.
  template <typename Item>
  void list(const std::string& field, Item&& item) {
    const Token& open = next();
    if (open.type != TokenType::open) {
      reject(Shown(field) + " takes a list in brackets, [...], found " + describeToken(open));
    }
    while (true) {
      const Token& token = next();
      if (token.type == TokenType::close) return;
      if (token.type == TokenType::comma) continue;
      if (token.type == TokenType::end) reject("the list of " + Shown(field) + " is never closed with ']'");
      item(token);
    }
  }

  CodesTest codes(const std::string& field) {
    CodesTest codes;
    list(field, [&](const Token& token) {
      if (token.type != TokenType::word) {
        reject("a location code is a number, found " + describeToken(token));
      }
      codes.push_back(parseNumber(token.text, "location code"));
    });
    return codes;
  }

  ErrorsTest errors(const std::string& field) {
    ErrorsTest errors;
    list(field, [&](const Token& token) { errors.push_back(error(token)); });
    return errors;
  }

  // CODE/TYPE, or {code=... type=... mri=... message=...}.
  ErrorTest error(const Token& token) {
    ErrorTest error;
    if (token.type == TokenType::word) {
      const std::size_t slash = token.text.rfind('/');
      if (slash == std::string::npos || slash == 0) {
        reject("an error is CODE/TYPE or {code=... type=... mri=... message=...}, found " +
               Shown(token.text));
      }
      error.code = TextTest{token.text.substr(0, slash)};
      error.type = NumberTest{parseNumber(token.text.substr(slash + 1), "error type")};
      return error;
    }
    if (token.type != TokenType::openBrace) {
      reject("an error is CODE/TYPE or {code=... type=... mri=... message=...}, found " +
             describeToken(token));
    }
    static constexpr std::array<std::string_view, 4> kKeys = {"code", "type", "mri", "message"};
    std::array<bool, 4> given{};
    while (true) {
      const Token& key = next();
      if (key.type == TokenType::closeBrace) return error;
      if (key.type == TokenType::comma) continue;
      if (key.type != TokenType::word) {
        reject(key.type == TokenType::end ? "an error's '{' is never closed with '}'"
                                          : "expected KEY=VALUE in an error, found " +
                                                describeToken(key));
      }
      const auto slot = std::find(kKeys.begin(), kKeys.end(), key.text);
      if (slot == kKeys.end()) {
        reject("unknown key " + Shown(key.text) + " of an error" + Suggestion(key.text, kKeys) +
               " (code, type, mri, message)");
      }
      const auto index = static_cast<std::size_t>(slot - kKeys.begin());
      if (given[index]) reject("key " + Shown(key.text) + " of an error given twice");
      given[index] = true;
      if (next().type != TokenType::equals) reject("expected '=' after " + Shown(key.text));
      const std::string name(key.text);
      if (peek().type == TokenType::word && peek().text == "any") {
        next();
        continue;
      }
      switch (index) {
        case 0: error.code = text(name); break;
        case 1: error.type = NumberTest{number(name)}; break;
        case 2: error.mri = text(name); break;
        default: error.message = text(name); break;
      }
    }
  }

  // client=N and a list, in either order.
  void state(Expectation& expectation) {
    const bool errorsList = expectation.form == Expectation::Form::errorsState;
    const std::string what = errorsList ? "errors" : "codes";
    bool haveClient = false;
    bool haveList = false;
    while (peek().type != TokenType::end) {
      if (peek().type == TokenType::open) {
        if (haveList) reject("a second list");
        if (errorsList) {
          expectation.errors = errors(what);
        } else {
          expectation.codes = codes(what);
        }
        haveList = true;
        continue;
      }
      const Token& key = next();
      static constexpr std::array<std::string_view, 1> kClient = {"client"};
      if (key.type != TokenType::word || key.text != "client") {
        reject("expected client=N or a list in brackets, found " + describeToken(key) +
               (key.type == TokenType::word ? Suggestion(key.text, kClient) : std::string()));
      }
      if (haveClient) reject("client given twice");
      if (next().type != TokenType::equals) reject("expected '=' after 'client' (client=N)");
      const std::int64_t client = number("client");
      if (client < 1 || client > std::numeric_limits<int>::max()) {
        reject("client " + std::to_string(client) + " out of range (1 for the first subscribed)");
      }
      expectation.client = static_cast<int>(client);
      haveClient = true;
    }
    if (!haveClient) reject("missing client=N (expect " + what + " client=N [LIST])");
    if (!haveList) reject("missing the list (expect " + what + " client=N [LIST]; [] for none)");
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
};

// --- Writing events and values as expect lines write them.

bool bare(std::string_view text) {
  if (text.empty() || text == "any" || text == "no" || text.front() == '~') return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '/' || c == ':' || c == '-' || c == '+';
  });
}

std::string quoted(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  const std::size_t shown = std::min(text.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: scenario_text::AppendPrintable(out, byte);
    }
  }
  out += '"';
  if (shown < text.size()) out += "...(" + std::to_string(text.size() - shown) + " more bytes)";
  return out;
}

std::string textValue(std::string_view text, std::size_t limit) {
  return bare(text) && text.size() <= limit ? std::string(text) : quoted(text, limit);
}

std::string errorValue(const ErrorValue& error, std::size_t limit) {
  if (error.mri == "/scanner" && error.message.empty() && bare(error.code) &&
      error.code.find('/') == std::string::npos) {
    return error.code + "/" + std::to_string(error.type);
  }
  return "{code=" + textValue(error.code, limit) + " type=" + std::to_string(error.type) +
         " mri=" + textValue(error.mri, limit) + " message=" + textValue(error.message, limit) + "}";
}

std::string fieldValue(const Event& event, std::string_view name, std::size_t limit) {
  if (name == "client") return std::to_string(event.client);
  if (name == "errors") return DescribeErrors(event.errors, limit);
  if (name == "codes") return DescribeCodes(event.codes);
  if (name == "type" || name == "line" || name == "level") return std::to_string(event.number);
  if (name == "phase") return textValue(event.phase, limit);
  if (name == "component") return textValue(event.component, limit);
  if (name == "function") return textValue(event.function, limit);
  if (name == "file") return textValue(event.file, limit);
  if (name == "code") return textValue(event.code, limit);
  if (name == "mri") return textValue(event.mri, limit);
  return textValue(event.text, limit);  // message, text
}

std::string describe(const Event& event, std::span<const std::string> names, std::size_t limit) {
  std::string line(EventName(event.kind));
  if (names.empty()) {
    for (const FieldRule& field : kFields) {
      if (field.kind == event.kind && field.main) {
        line += " " + std::string(field.name) + "=" + fieldValue(event, field.name, limit);
      }
    }
  } else {
    for (const std::string& name : names) line += " " + name + "=" + fieldValue(event, name, limit);
  }
  return line;
}

bool errorMatches(const ErrorTest& test, const ErrorValue& error) {
  return test.code.matches(error.code) && test.type.matches(error.type) &&
         test.mri.matches(error.mri) && test.message.matches(error.message);
}

bool fieldMatches(const Event& event, const FieldTest& field) {
  return std::visit(
      [&](const auto& test) -> bool {
        using T = std::decay_t<decltype(test)>;
        if constexpr (std::is_same_v<T, AnyValue>) {
          return true;
        } else if constexpr (std::is_same_v<T, TextTest>) {
          const std::string& name = field.name;
          const std::string& text = name == "phase"       ? event.phase
                                    : name == "component" ? event.component
                                    : name == "function"  ? event.function
                                    : name == "file"      ? event.file
                                    : name == "code"      ? event.code
                                    : name == "mri"       ? event.mri
                                                          : event.text;
          return test.matches(text);
        } else if constexpr (std::is_same_v<T, NumberTest>) {
          return test.matches(field.name == "client" ? event.client : event.number);
        } else if constexpr (std::is_same_v<T, ErrorsTest>) {
          return ErrorsMatch(test, event.errors);
        } else {
          return test == event.codes;
        }
      },
      field.test);
}

}  // namespace

std::string_view EventName(EventKind kind) { return kEventNames[static_cast<std::size_t>(kind)]; }

Regex::Regex(std::string source) : source_(std::move(source)) {
  try {
    auto compiled = std::make_shared<Compiled>();
    compiled->regex.assign(source_, boost::regex::ECMAScript);
    compiled_ = std::move(compiled);
  } catch (const boost::regex_error& bad) {
    // Boost's own text repeats the expression, whatever bytes it holds.
    throw Rejected{"bad regular expression " + Shown(source_) + " (at character " +
                   std::to_string(bad.position() + 1) + ")"};
  }
}

std::optional<bool> Regex::searchIn(std::string_view text) const {
  try {
    return boost::regex_search(text.begin(), text.end(), compiled_->regex);
  } catch (const std::runtime_error&) {
    // The expression took too much work on this text.
    return std::nullopt;
  }
}

bool TextTest::matches(std::string_view text) const {
  if (const auto* exact = std::get_if<std::string>(&test)) return *exact == text;
  if (const auto* regex = std::get_if<Regex>(&test)) return regex->searchIn(text).value_or(false);
  return true;
}

int Expectation::traceLevelNeeded() const {
  if ((form != Form::event && form != Form::absent) || kind != EventKind::trace) return 0;
  for (const FieldTest& field : fields) {
    if (field.name != "level") continue;
    if (const auto* level = std::get_if<NumberTest>(&field.test); level && level->value) {
      return static_cast<int>(std::clamp<std::int64_t>(*level->value, 0, kEveryTraceLevel));
    }
  }
  return kEveryTraceLevel;
}

Expectation ParseExpectation(std::string_view line, std::size_t afterKeyword) {
  Parser parser(tokens(line, afterKeyword));
  Expectation expectation = parser.parse();
  std::size_t begin = 0;
  while (begin < line.size() && scenario_text::IsBlank(line[begin])) ++begin;
  std::size_t end = CommentStart(line);
  while (end > begin && scenario_text::IsBlank(line[end - 1])) --end;
  expectation.text = std::string(line.substr(begin, end - begin));
  return expectation;
}

std::string ExpectLineFor(const Event& event, std::span<const std::string> fields) {
  return "expect " + describe(event, fields, std::numeric_limits<std::size_t>::max());
}

bool Matches(const Event& event, EventKind kind, std::span<const FieldTest> fields) {
  if (event.kind != kind) return false;
  return std::all_of(fields.begin(), fields.end(),
                     [&](const FieldTest& field) { return fieldMatches(event, field); });
}

std::string Mismatch(const Event& event, std::span<const FieldTest> fields) {
  std::string why;
  for (const FieldTest& field : fields) {
    if (fieldMatches(event, field)) continue;
    why += (why.empty() ? "" : ", ") + field.name + " is " + fieldValue(event, field.name, 200);
  }
  return why;
}

std::string Describe(const Event& event, std::size_t textLimit) {
  return describe(event, {}, textLimit);
}

std::string DescribeErrors(std::span<const ErrorValue> errors, std::size_t textLimit) {
  std::string list = "[";
  for (const ErrorValue& error : errors) {
    if (list.size() > 1) list += ' ';
    list += errorValue(error, textLimit);
  }
  return list + "]";
}

std::string DescribeCodes(std::span<const std::int64_t> codes) {
  std::string list = "[";
  for (const std::int64_t code : codes) {
    if (list.size() > 1) list += ' ';
    list += std::to_string(code);
  }
  return list + "]";
}

bool ErrorsMatch(std::span<const ErrorTest> tests, std::span<const ErrorValue> errors) {
  if (tests.size() != errors.size()) return false;
  for (std::size_t i = 0; i < tests.size(); ++i) {
    if (!errorMatches(tests[i], errors[i])) return false;
  }
  return true;
}

std::vector<std::string> FieldNames(const Expectation& expectation) {
  std::vector<std::string> names;
  for (const FieldTest& field : expectation.fields) names.push_back(field.name);
  return names;
}

std::size_t CommentStart(std::string_view line) {
  bool inQuotes = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (inQuotes) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inQuotes = false;
      }
    } else if (c == '"') {
      inQuotes = true;
    } else if (c == '#') {
      return i;
    }
  }
  return line.size();
}

}  // namespace zelvo::lumet::raxas::host::expect

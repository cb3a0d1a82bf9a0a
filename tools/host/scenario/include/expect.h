// SPDX-License-Identifier: Apache-2.0
#pragma once

// The `expect` lines of the scenario language: what a scenario asserts about
// the events that its commands caused, and about the state the clients were
// last told. Parsed into plain values here (ParseLine of scenario.h gives a
// scenario::Expect); checked by ExpectationChecker (expect_check.h).
//
//   const ParseResult parsed = ParseLine("expect codes client=1 [300802]");
//   const expect::Expectation& e = std::get<scenario::Expect>(std::get<Command>(parsed)).expectation;
//   e.form;                                  // Expectation::Form::codesState
//   expect::Describe(event);                 // an event as an expect line writes it
//
// The lines:
//
//   expect onErrorLocations client=1 codes=[300802]     an event, in order
//   expect onErrors client=1 errors=[2279993/3]
//   expect diagnostics message=~"^Lamp"                 ~: a regular expression
//   expect trace level=2 text="ADF: 300802 "
//   expect no onErrors                                  absence
//   expect nothing                                      no event at all
//   expect errors client=1 [2279993/3]                  the state
//   expect codes client=1 [310801 300802]
//
// A field is matched exactly unless written `~REGEX` (a text field only;
// the expression is searched for in the text, ECMAScript syntax) or `any`.
// Words are separated by blanks outside quotes and brackets; a text with
// blanks or any of [ ] { } = , # " is written in double quotes, with the
// escapes of the language. Lists are written in brackets, their items
// separated by blanks or commas: numbers for codes; for errors CODE/TYPE,
// or {code=... type=... mri=... message=...} where each key may be left
// out (it then matches anything).
//
// Thread affinity: none; values and pure functions. A compiled regular
// expression is shared by the copies of an expectation and only read.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvo::lumet::raxas::host::expect {

// The events of raxas-host's output, by their `event` names.
enum class EventKind { confirmed, unconfirmed, onErrors, onErrorLocations, diagnostics, fatal, trace };

std::string_view EventName(EventKind kind);

// Any value of a field.
struct AnyValue {
  bool operator==(const AnyValue&) const = default;
};

// A regular expression, compiled when the line is parsed.
class Regex {
 public:
  // Throws scenario_text::Rejected when `source` does not compile.
  explicit Regex(std::string source);
  const std::string& source() const { return source_; }
  // Whether the expression matches somewhere in `text`; nothing when the
  // matching was given up as too complex.
  std::optional<bool> searchIn(std::string_view text) const;
  bool operator==(const Regex& other) const { return source_ == other.source_; }

 private:
  struct Compiled;
  std::string source_;
  std::shared_ptr<const Compiled> compiled_;
};

// A text field: exactly this text, or a regular expression found in it.
struct TextTest {
  std::variant<AnyValue, std::string, Regex> test;
  bool operator==(const TextTest&) const = default;
  // Whether `text` passes; a matching given up as too complex fails.
  bool matches(std::string_view text) const;
};

// A number field.
struct NumberTest {
  std::optional<std::int64_t> value;  // none: any
  bool operator==(const NumberTest&) const = default;
  bool matches(std::int64_t number) const { return !value || *value == number; }
};

// One item of a list of errors.
struct ErrorTest {
  TextTest code;
  NumberTest type;
  TextTest mri;
  TextTest message;
  bool operator==(const ErrorTest&) const = default;
};

// An error as a client is told it.
struct ErrorValue {
  std::string code;
  std::int64_t type = 0;
  std::string mri;
  std::string message;
  bool operator==(const ErrorValue&) const = default;
};

// Lists match item by item, in order, with as many items.
using ErrorsTest = std::vector<ErrorTest>;
using CodesTest = std::vector<std::int64_t>;

// What a field of an event is tested against.
struct FieldTest {
  std::string name;  // as the event writes it: "client", "codes", "text", ...
  std::variant<AnyValue, TextTest, NumberTest, ErrorsTest, CodesTest> test;
  bool operator==(const FieldTest&) const = default;
};

struct Expectation {
  enum class Form {
    event,        // an event of `kind` whose fields pass, after the one matched before
    absent,       // no event of `kind` whose fields pass
    nothing,      // no event at all
    errorsState,  // the errors client `client` was last told
    codesState,   // the location codes client `client` was last told
  };
  Form form = Form::nothing;
  EventKind kind = EventKind::confirmed;  // event, absent
  std::vector<FieldTest> fields;          // event, absent
  int client = 0;                         // the states
  ErrorsTest errors;                      // errorsState
  CodesTest codes;                        // codesState
  std::string text;  // the line as written, from "expect" to its comment, blanks trimmed
  bool operator==(const Expectation&) const = default;

  // The highest trace level the expectation needs to see (0: none); a trace
  // test without a level needs every level.
  int traceLevelNeeded() const;
};

// The highest trace level a module logs at; what a test of traces of any
// level asks for.
inline constexpr int kEveryTraceLevel = 1000;

// Parses the words after "expect" of a line whose first word is "expect";
// `line` is the whole line. Throws scenario_text::Rejected for a malformed
// expectation, with a message that names "expect" and ends with the usage.
Expectation ParseExpectation(std::string_view line, std::size_t afterKeyword);

// The usage lines of `expect`, for messages and the help text.
inline constexpr std::string_view kExpectUsage =
    "expect [no] EVENT [FIELD=VALUE...] | nothing | errors|codes client=N [LIST]";

// The line written for an expectation of this event, with the given fields
// (all the event's main fields when `fields` is empty), as --update writes
// it: "expect onErrorLocations client=1 codes=[300802]".
struct Event;
std::string ExpectLineFor(const Event& event, std::span<const std::string> fields = {});

// One event of raxas-host's output, as the checker records it.
struct Event {
  EventKind kind = EventKind::confirmed;
  std::size_t line = 0;     // the scenario line whose command caused it
  std::int64_t client = 0;  // onErrors, onErrorLocations
  std::int64_t number = 0;  // type (diagnostics), line (fatal), level (trace)
  std::string phase;        // confirmed, unconfirmed
  std::string component;    // fatal, trace
  std::string function;     // fatal, trace
  std::string file;         // fatal
  std::string code;         // diagnostics
  std::string mri;          // diagnostics
  std::string text;         // message (diagnostics, fatal), text (trace)
  std::vector<ErrorValue> errors;  // onErrors
  std::vector<std::int64_t> codes;  // onErrorLocations
};

// Whether `event` passes every test of `fields`.
bool Matches(const Event& event, EventKind kind, std::span<const FieldTest> fields);

// Why `event` (of the kind tested) does not pass `fields`: "codes is
// [300802], not [300803]"; empty when it passes.
std::string Mismatch(const Event& event, std::span<const FieldTest> fields);

// The event as one line for people, in the language of expect lines:
// "onErrorLocations client=1 codes=[300802]"; texts longer than `textLimit`
// bytes are cut, saying how much was left out.
std::string Describe(const Event& event, std::size_t textLimit = 200);

// A list as expect lines write it: "[2279993/3]", "[310801 300802]".
std::string DescribeErrors(std::span<const ErrorValue> errors, std::size_t textLimit = 200);
std::string DescribeCodes(std::span<const std::int64_t> codes);
bool ErrorsMatch(std::span<const ErrorTest> tests, std::span<const ErrorValue> errors);

// The words of an expectation's field names as given ("client", "codes").
std::vector<std::string> FieldNames(const Expectation& expectation);

// Where the comment of `line` starts (a # outside quotes), or its size.
std::size_t CommentStart(std::string_view line);

}  // namespace zelvo::lumet::raxas::host::expect

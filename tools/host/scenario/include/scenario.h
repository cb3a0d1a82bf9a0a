// SPDX-License-Identifier: Apache-2.0
#pragma once

// The scenario language of raxas-host: one command a line, parsed into a
// plain value that the runner carries out.
//
//   const ParseResult result = ParseLine("add-error code=42 mri=/scanner type=2");
//   if (const auto* error = std::get_if<ParseError>(&result)) report(error->message);
//   if (const auto* command = std::get_if<Command>(&result)) run(*command);
//
// Words are separated by blanks; `#` outside quotes starts a comment. A text
// argument, or the value of a key=value argument, may be written in double
// quotes with the escapes \" \\ \n \r \t and \xHH. Numbers are decimal or 0x
// hexadecimal. The parser is pure: it touches nothing but its argument, and
// every input, however long or malformed, gives a command, nothing or an
// error; it throws only std::bad_alloc.
//
// Every command has one entry in the parser's table of commands: its name,
// its usage line and its parser. Error messages, CommandName() and
// ScenarioHelp() all read that table, so a new command is added in one place.
//
// Thread affinity: none; the functions may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "expect.h"
#include "zelvo/iface/velm/module.h"

namespace zelvo::lumet::raxas::host {

namespace scenario {

// The start-up phases, initModule to startModule, each awaited.
struct Start {
  bool operator==(const Start&) const = default;
};
// The shutdown phases, stopModule to terminateModule, each awaited.
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
// One phase by its operation name, awaited.
struct RunPhase {
  iface::velm::Phase phase;
  bool operator==(const RunPhase&) const = default;
};
// What the system configuration answers from now on; absent answers stay.
struct Config {
  std::optional<bool> scanner;
  std::optional<bool> adf;
  std::optional<bool> reachable;  // config reachable=no|yes
  bool operator==(const Config&) const = default;
};
// A new client of the scanner-error service subscribes.
struct Subscribe {
  bool operator==(const Subscribe&) const = default;
};
// Client `client` (1 for the first subscribed) unsubscribes.
struct Unsubscribe {
  int client;
  bool operator==(const Unsubscribe&) const = default;
};
// A service client adds an error.
struct AddError {
  std::string code;
  std::string mri;
  int type;
  std::string message;  // empty when not given
  bool operator==(const AddError&) const = default;
};
// A service client removes the errors of a type, or of a type and a code.
struct RemoveErrors {
  int type;
  std::optional<std::string> code;
  bool operator==(const RemoveErrors&) const = default;
};
// A feeder cover record with byte 0 set to `status`.
struct Cover {
  std::uint8_t status;
  bool operator==(const Cover&) const = default;
};
// A feeder jam record with its 16-bit field set to `bits`.
struct Jam {
  std::uint16_t bits;
  bool operator==(const Jam&) const = default;
};
// A feeder alert record with its 16-bit field set to `value`.
struct Alert {
  std::uint16_t value;
  bool operator==(const Alert&) const = default;
};
// A record message of exactly `payload` to the subscriptions of `eventId`.
struct Record {
  int eventId;
  std::vector<std::uint8_t> payload;
  bool operator==(const Record&) const = default;
};
// The engine's error-occurred notification.
struct EngineError {
  int origin;
  std::string text;
  bool operator==(const EngineError&) const = default;
};
// Session callback `number` (1 to 3); `value` is used by 1 and 2 only.
struct SessionEvent {
  static constexpr int kStatus = 1;  // the session's status, a value
  static constexpr int kMode = 2;    // the session's mode, a value
  static constexpr int kReset = 3;   // the engine's reset: the feeder conditions clear
  int number;
  std::uint32_t value;
  bool operator==(const SessionEvent&) const = default;
};
// Start-up callback `number` (1 to 5, 7 or 8); `value` is unused by 7.
struct StartupEvent {
  // The error notification's place among the start-up callbacks; written
  // as engine-error, since it carries an origin and a text.
  static constexpr int kErrorOccurred = 6;
  static constexpr int kWithoutValue = 7;  // the one that carries nothing
  static constexpr int kLast = 8;
  int number;
  bool value;
  bool operator==(const StartupEvent&) const = default;
};
// The engine ends the module's session from its side.
struct EngineClose {
  bool operator==(const EngineClose&) const = default;
};
// Paper in the document feeder, or none (what raxas-host serve's scanner
// reports; the module knows nothing of it).
struct Feeder {
  bool loaded;
  bool operator==(const Feeder&) const = default;
};

// An expectation, checked when the line is reached (expect.h); it runs
// nothing.
struct Expect {
  expect::Expectation expectation;
  bool operator==(const Expect&) const = default;
};

}  // namespace scenario

using Command = std::variant<scenario::Start, scenario::Shutdown, scenario::RunPhase,
                             scenario::Config, scenario::Subscribe, scenario::Unsubscribe,
                             scenario::AddError, scenario::RemoveErrors, scenario::Cover,
                             scenario::Jam, scenario::Alert, scenario::Record,
                             scenario::EngineError, scenario::SessionEvent,
                             scenario::StartupEvent, scenario::EngineClose, scenario::Feeder,
                             scenario::Expect>;

// A line that holds no command: blank or only a comment.
struct NoCommand {
  bool operator==(const NoCommand&) const = default;
};

// Why a line was rejected, in words for the user (without the line number).
struct ParseError {
  std::string message;
  bool operator==(const ParseError&) const = default;
};

using ParseResult = std::variant<NoCommand, Command, ParseError>;

// Parses one line of a scenario (without its line break; a trailing '\r' is
// taken as a blank).
ParseResult ParseLine(std::string_view line);

// The command's name as the scenario writes it ("start", "add-error", ...).
std::string_view CommandName(const Command& command);

// The scenario language as the --help text shows it (the usage line of
// every command, from the one table of commands), several lines, no
// trailing line break.
std::string ScenarioHelp();

// Whether the command is a request of the scanner-error service's clients
// (subscribe, unsubscribe, add-error, remove-errors), which need the module
// started.
bool IsServiceRequest(const Command& command);

}  // namespace zelvo::lumet::raxas::host

// SPDX-License-Identifier: Apache-2.0
#pragma once

// What the parsers of the scenario language share (scenario.cpp and
// expect.cpp): the splitting of quoted text, the user's text as a message
// shows it, and the suggestion for a near miss. Internal to the parser
// library.
//
// Thread affinity: none; pure functions.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelvo::lumet::raxas::host::scenario_text {

// Raised inside a parser for a rejected line; ParseLine turns it into a
// ParseError, so it never leaves the parser library.
struct Rejected {
  std::string message;
};

bool IsBlank(char c);

// 0 to 15 for a hexadecimal digit, -1 for anything else.
int HexValue(char c);

// The user's text as it may appear in a message: quoted, shortened, with
// every byte outside printable ASCII written as \xHH.
std::string Shown(std::string_view text);
// Appends `byte` as itself when it is printable ASCII, else as \xHH.
void AppendPrintable(std::string& out, unsigned char byte);

// The name among `names` that `word` most likely misspells: one that differs
// only in case, else the nearest within one edit (two for names of more than
// four characters); none when no name is that near. On a tie the first wins.
std::optional<std::string_view> NearestName(std::string_view word,
                                            std::span<const std::string_view> names);

// "; did you mean 'name'?" for a near miss of one of `names`, else nothing.
std::string Suggestion(std::string_view word, std::span<const std::string_view> names);

// Decodes the quoted text whose opening quote is at `line[i]`; leaves `i`
// just after the closing quote. Throws Rejected for an unterminated text or
// a bad escape.
std::string ReadQuoted(std::string_view line, std::size_t& i);

}  // namespace zelvo::lumet::raxas::host::scenario_text

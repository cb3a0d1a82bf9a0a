// SPDX-License-Identifier: Apache-2.0
// Fuzz target of the scenario parser: every line of the input, and the whole
// input as one line, must give a command, nothing or an error, without a
// crash, a sanitizer report or an exception. An error message must stay one
// short printable line, however hostile or long the input; a command must
// carry the name its line starts with, from the one table of commands.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "scenario.h"

namespace {

namespace host = zelvo::lumet::raxas::host;

// Longer than any message: the user's text appears in one shortened.
constexpr std::size_t kLongestMessage = 1000;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

void parse(std::string_view line) {
  const auto result = host::ParseLine(line);
  if (const auto* error = std::get_if<host::ParseError>(&result)) {
    if (error->message.empty() || error->message.size() > kLongestMessage) __builtin_trap();
    for (const char c : error->message) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7f) __builtin_trap();
    }
  }
  if (const auto* command = std::get_if<host::Command>(&result)) {
    std::size_t begin = 0;
    while (begin < line.size() && isBlank(line[begin])) ++begin;
    if (line.substr(begin, host::CommandName(*command).size()) != host::CommandName(*command)) {
      __builtin_trap();
    }
    const std::size_t end = begin + host::CommandName(*command).size();
    if (end < line.size() && !isBlank(line[end]) && line[end] != '#') __builtin_trap();
    static_cast<void>(host::IsServiceRequest(*command));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t begin = 0;
  while (begin <= text.size()) {
    const std::size_t end = text.find('\n', begin);
    parse(text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  parse(text);
  return 0;
}

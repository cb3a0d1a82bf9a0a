// Fuzz target of the scenario parser: every line of the input, and the whole
// input as one line, must give a command, nothing or an error, without a
// crash, a sanitizer report or an exception. An error message must stay one
// printable line, however hostile the input.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "scenario.h"

namespace {

void parse(std::string_view line) {
  const auto result = zelvo::lumet::raxas::host::ParseLine(line);
  if (const auto* error = std::get_if<zelvo::lumet::raxas::host::ParseError>(&result)) {
    if (error->message.empty()) __builtin_trap();
    for (const char c : error->message) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7f) __builtin_trap();
    }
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

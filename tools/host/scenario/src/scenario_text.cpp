// SPDX-License-Identifier: Apache-2.0
#include "scenario_text.h"

#include <algorithm>
#include <vector>

namespace zelvo::lumet::raxas::host::scenario_text {

namespace {

// Longest piece of the user's text repeated in a message.
constexpr std::size_t kShownLength = 40;

}  // namespace

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendPrintable(std::string& out, unsigned char byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (byte >= 0x20 && byte < 0x7f) {
    out += static_cast<char>(byte);
  } else {
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
}

std::string Shown(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size() && i < kShownLength; ++i) {
    AppendPrintable(out, static_cast<unsigned char>(text[i]));
  }
  if (text.size() > kShownLength) out += "...";
  out += "'";
  return out;
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The number of single-character insertions, deletions, substitutions and
// swaps of neighbours that turn `a` into `b`, ignoring case; anything above
// `most` is told as most + 1, so a long word costs no more than a short one.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t most) {
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > most) return most + 1;
  // Three rows of the table of distances between prefixes: i - 2, i - 1, i.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = lower(a[i - 1]) == lower(b[j - 1]);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return std::min(previous[b.size()], most + 1);
}

// The name among `names` that `word` most likely misspells: one that differs
// only in case, else the nearest within one edit (two for names of more than
// four characters); none when no name is that near. On a tie the first wins.
}  // namespace

std::optional<std::string_view> NearestName(std::string_view word,
                                            std::span<const std::string_view> names) {
  std::optional<std::string_view> best;
  std::size_t bestDistance = 0;
  for (const std::string_view name : names) {
    const std::size_t most = name.size() > 4 ? 2 : 1;
    const std::size_t distance = editDistance(word, name, most);
    if (distance <= most && (!best || distance < bestDistance)) {
      best = name;
      bestDistance = distance;
    }
  }
  return best;
}

// "; did you mean 'name'?" for a near miss of one of `names`, else nothing.
std::string Suggestion(std::string_view word, std::span<const std::string_view> names) {
  const auto name = NearestName(word, names);
  return name ? "; did you mean " + Shown(*name) + "?" : std::string();
}

// Decodes the quoted text whose opening quote is at `line[i]`; leaves `i`
// just after the closing quote.
std::string ReadQuoted(std::string_view line, std::size_t& i) {
  const std::size_t opened = i + 1;
  std::string text;
  ++i;
  while (true) {
    if (i >= line.size()) {
      throw Rejected{"unterminated quoted text (the quote at column " + std::to_string(opened) +
                     " is never closed)"};
    }
    const char c = line[i++];
    if (c == '"') return text;
    if (c != '\\') {
      text += c;
      continue;
    }
    if (i >= line.size()) {
      throw Rejected{"unterminated quoted text (the line ends in an escape)"};
    }
    const std::size_t escapeColumn = i;  // 1-based column of the backslash
    switch (const char e = line[i++]) {
      case '"': text += '"'; break;
      case '\\': text += '\\'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'x': {
        const int high = i < line.size() ? HexValue(line[i]) : -1;
        const int low = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
        if (high < 0 || low < 0) {
          throw Rejected{"bad escape at column " + std::to_string(escapeColumn) +
                         ": \\x needs two hexadecimal digits"};
        }
        text += static_cast<char>(high * 16 + low);
        i += 2;
        break;
      }
      default:
        throw Rejected{"unknown escape " + Shown(std::string{'\\', e}) + " at column " +
                       std::to_string(escapeColumn) + " (known: \\\" \\\\ \\n \\r \\t \\xHH)"};
    }
  }
}

}  // namespace zelvo::lumet::raxas::host::scenario_text

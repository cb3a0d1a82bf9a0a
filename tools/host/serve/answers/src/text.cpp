// SPDX-License-Identifier: Apache-2.0
#include "text.h"

#include <cstdint>

namespace zelvo::lumet::raxas::host::serve {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the valid UTF-8 sequence at the start of `text` and its
// code point; 0 when the bytes there are not one.
std::size_t sequence(std::string_view text, std::uint32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  std::uint32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  if (codePoint < min || codePoint > 0x10FFFF) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  return length;
}

// Calls `character(codePoint, bytes)` for each character of `text` in turn:
// a valid UTF-8 sequence with its code point, or a byte that starts none
// with the code point kInvalid.
constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

template <class Character>
void forEachCharacter(std::string_view text, Character character) {
  while (!text.empty()) {
    std::uint32_t codePoint = 0;
    std::size_t length = sequence(text, codePoint);
    if (length == 0) codePoint = kInvalid, length = 1;
    character(codePoint, text.substr(0, length));
    text.remove_prefix(length);
  }
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachCharacter(text, [&](std::uint32_t codePoint, std::string_view bytes) {
    if (codePoint == kInvalid) {
      out += kReplacement;
    } else {
      out += bytes;
    }
  });
  return out;
}

std::string XmlText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  forEachCharacter(text, [&](std::uint32_t codePoint, std::string_view bytes) {
    // What XML 1.0 allows in a document; anything else becomes U+FFFD.
    const bool allowed = codePoint == 0x09 || codePoint == 0x0A || codePoint == 0x0D ||
                         (codePoint >= 0x20 && codePoint != 0xFFFE && codePoint != 0xFFFF &&
                          codePoint != kInvalid);
    if (!allowed) {
      out += kReplacement;
      return;
    }
    switch (codePoint) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += bytes;
    }
  });
  return out;
}

std::string CutUtf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  std::size_t end = bytes;
  // Back to the first byte of the character that the cut would split.
  while (end > 0 && (static_cast<std::uint8_t>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "\xE2\x80\xA6";
}

}  // namespace zelvo::lumet::raxas::host::serve

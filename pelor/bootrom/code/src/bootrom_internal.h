// SPDX-License-Identifier: Apache-2.0
#pragma once

// Parts of the boot-ROM classifier that its own tests reach: the tables, the
// compilation of a pattern table, classification against a compiled table,
// and the assertion report behind the Boost assertion hooks.
//
// Every unit that includes this header must be built with
// BOOST_ENABLE_ASSERT_HANDLER, as the classifier is, so that all of them see
// the same definitions of Boost's inline code.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex.hpp>

#include "bootrom.h"

namespace zelvo::lumet::pelor::detail {

using PatternTable = std::map<MessageType, std::string>;
using NameTable = std::map<MessageType, std::string>;

// The fixed pattern table, built while the program loads.
const PatternTable& patternTable();

// What a line must begin with for a pattern to have a chance: every pattern
// matches the whole line from its first character, so a line that does not
// start with the literal text the pattern starts with cannot match it.
struct Gate {
  // The line starts with one of these; empty when nothing could be proven,
  // and the pattern is then tried on every line.
  std::vector<std::string> heads;
  // A text that every line the pattern matches contains; empty if none.
  std::string needle;

  bool admits(std::string_view line) const {
    return admitsHead(line) && (needle.empty() || line.find(needle) != std::string_view::npos);
  }

 private:
  bool admitsHead(std::string_view line) const {
    if (heads.empty()) return true;
    for (const std::string& head : heads) {
      // The first and the fifth character settle nearly every line before
      // the whole head is compared.
      if (line.size() < head.size() || line[0] != head[0]) continue;
      if (head.size() > 4 && line[4] != head[4]) continue;
      if (line.compare(0, head.size(), head) == 0) return true;
    }
    return false;
  }
};

// The gate of a pattern: its leading literal text, where a leading group of
// plain alternatives, (?:A|B), stands for either of them, and the longest
// run of plain characters outside every group and bracket expression.
// Anchors are no text; comments and empty quotations are transparent, so a
// quantifier after them applies to the character before them.
// Conservative: any construct it does not know (a top-level alternative, an
// escape code, flags, a verb such as (*ACCEPT), a quantifier that allows
// zero, extended mode anywhere) ends the text or gives no gate.
Gate gateOf(std::string_view pattern);

struct CompiledPattern {
  MessageType type;
  boost::regex expression;
  Gate gate;
};
// The compiled patterns in table order, and which of them can match a line,
// looked up by the line's first and fifth character: a pattern whose every
// head has five characters or more can only match lines that agree with one
// of its heads there.
class CompiledPatterns {
 public:
  explicit CompiledPatterns(std::vector<CompiledPattern> patterns);

  std::size_t size() const { return patterns_.size(); }
  const CompiledPattern& operator[](std::size_t i) const { return patterns_[i]; }
  auto begin() const { return patterns_.begin(); }
  auto end() const { return patterns_.end(); }

  // The positions, in table order, of the patterns whose gate may admit
  // `line`; the caller still asks each gate.
  const std::vector<std::size_t>& candidates(std::string_view line) const;

 private:
  static std::uint16_t keyOf(char first, char fifth) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(first) << 8 |
                                      static_cast<unsigned char>(fifth));
  }

  std::vector<CompiledPattern> patterns_;
  std::vector<std::size_t> all_;       // every position: for lines under five characters
  std::vector<std::size_t> unkeyed_;   // patterns that no key rules out
  std::vector<std::pair<std::uint16_t, std::vector<std::size_t>>> byKey_;  // sorted by key
};

// Compiles every pattern of `patterns` in the table's order (Perl syntax,
// default flags). Raises boost::regex_error for the first that fails.
CompiledPatterns compilePatterns(const PatternTable& patterns);

// The fixed pattern table compiled, built on first use and then shared,
// read-only, by every thread. A failed build raises out of this call and is
// tried again by the next one.
const CompiledPatterns& compiledPatterns();

// Classifies every line of `message` against `patterns`, as Bootrom::parse
// does, tracing under the function name `function`: on each line it tries
// only the patterns whose gate admits the line (a pattern that a gate leaves
// out could not have matched).
std::vector<Bootrom::Result> classify(std::string_view message,
                                      const CompiledPatterns& patterns,
                                      const char* function);

// Makes the fatal report of a failed assertion through the logging library
// found under the file name `library`; reports nothing when the library, or
// one of its two reporting functions, cannot be found.
void reportAssertion(const char* library, const char* expression, const char* function,
                     const char* file, long line);

// The file name of the logging library.
inline constexpr const char* kLoggingLibrary = "kemo.quast.dll";

}  // namespace zelvo::lumet::pelor::detail

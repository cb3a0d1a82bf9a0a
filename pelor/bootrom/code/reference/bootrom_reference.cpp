// SPDX-License-Identifier: Apache-2.0
#include "bootrom_reference.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/regex.hpp>

namespace zelvo::lumet::pelor::reference {
namespace {

// A whole-line match; a line on which the engine gives up does not match.
bool matchesWhole(std::string_view line, const boost::regex& expression, boost::cmatch& match) {
  try {
    return boost::regex_match(line.data(), line.data() + line.size(), match, expression);
  } catch (const std::runtime_error&) {
    return false;
  }
}

// The record of a match of `type`: the texts of groups 1, 2, ... and the
// verdicts on the second of exactly two of them.
Bootrom::Result recordOf(MessageType type, const boost::cmatch& match, std::size_t groups) {
  Bootrom::Result result;
  result.type = type;
  for (std::size_t k = 1; k <= groups; ++k) {
    result.submatches.push_back(match.str(static_cast<int>(k)));
  }
  if (result.submatches.size() == 2) {
    const std::string& text = result.submatches[1];
    const auto has = [&](const char* part) { return text.find(part) != std::string::npos; };
    result.failed = has("NG") || has("NOK") || has("error");
    result.succeeded = (!result.failed && has("OK")) || has("Upgrading complete");
  }
  return result;
}

// Calls `onLine` with every line of `message`, cut at each line feed; the
// text after the last one, even an empty one, is one more line.
template <class OnLine>
void forEachCutLine(std::string_view message, OnLine onLine) {
  for (;;) {
    const std::size_t end = message.find('\n');
    onLine(message.substr(0, end));
    if (end == std::string_view::npos) return;
    message.remove_prefix(end + 1);
  }
}

// The same lines read as the classifier's description puts it: getline
// until the stream ends or fails.
template <class OnLine>
void forEachReadLine(std::string_view message, OnLine onLine) {
  std::istringstream in{std::string(message)};
  std::string line;
  while (!in.eof() && !in.fail()) {
    std::getline(in, line);
    onLine(std::string_view(line));
  }
}

}  // namespace

std::vector<Bootrom::Result> classifyEveryPattern(std::string_view message,
                                                  const detail::CompiledPatterns& patterns) {
  std::vector<Bootrom::Result> results;
  boost::cmatch match;
  forEachCutLine(message, [&](std::string_view line) {
    for (const detail::CompiledPattern& pattern : patterns) {
      if (matchesWhole(line, pattern.expression, match)) {
        results.push_back(recordOf(pattern.type, match, pattern.expression.mark_count()));
      }
    }
  });
  return results;
}

std::vector<Bootrom::Result> classifyCompilingEachTime(std::string_view message,
                                                       const detail::PatternTable& patterns) {
  std::vector<Bootrom::Result> results;
  forEachReadLine(message, [&](std::string_view line) {
    for (const auto& [type, text] : patterns) {
      const boost::regex expression(text);
      boost::cmatch match;
      if (matchesWhole(line, expression, match)) {
        results.push_back(recordOf(type, match, expression.mark_count()));
      }
    }
  });
  return results;
}

}  // namespace zelvo::lumet::pelor::reference

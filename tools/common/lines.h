// SPDX-License-Identifier: Apache-2.0
#pragma once

// Lines of text as the tools read them (scenario files, standard input, the
// bodies of command batches): a text is cut at each line feed, and a carriage
// return just before it (a file written on Windows) is no part of the line.
// The last line needs no line feed.
//
//   for (std::string_view rest = text; !rest.empty();) run(tools::TakeLine(rest));
//
//   tools::LineBuffer lines;            // text that arrives in pieces (a pipe)
//   lines.append(chunk);
//   while (auto line = lines.next()) run(*line);
//   if (auto last = lines.takeRest()) run(*last);   // at the end of the input
//
// Thread affinity: none; LineBuffer is a plain value, used by one thread at a
// time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::lumet::tools {

// `line` without the line feed that ends it, and without the carriage return
// before that (or at its end, when it has no line feed).
inline std::string_view StripLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Takes the first line off `rest`: what comes before its first line feed
// (all of it when there is none), without the line end; `rest` keeps what
// follows the line feed.
inline std::string_view TakeLine(std::string_view& rest) {
  const std::size_t end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return StripLineEnd(line);
}

// The complete lines of a text that arrives in pieces. Holds what has come of
// the line not yet complete, and nothing else.
class LineBuffer {
 public:
  void append(std::string_view piece) { pending_.append(piece); }

  // The next complete line, without its line end; none until its line feed
  // has come.
  std::optional<std::string> next() {
    const std::size_t end = pending_.find('\n', scanned_);
    if (end == std::string::npos) {
      scanned_ = pending_.size();
      return std::nullopt;
    }
    std::string line(StripLineEnd(std::string_view(pending_).substr(0, end)));
    pending_.erase(0, end + 1);
    scanned_ = 0;
    return line;
  }

  // At the end of the input: the last line, which no line feed ended; none
  // when nothing is left.
  std::optional<std::string> takeRest() {
    if (pending_.empty()) return std::nullopt;
    std::string line(StripLineEnd(pending_));
    pending_.clear();
    scanned_ = 0;
    return line;
  }

 private:
  std::string pending_;
  std::size_t scanned_ = 0;  // where no line feed is, from the start of pending_
};

}  // namespace zelvo::lumet::tools

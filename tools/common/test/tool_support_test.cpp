// SPDX-License-Identifier: Apache-2.0
// The shared command-line helpers on their own: which name a near miss
// meant, the wrapping of help text, and the lines of a text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lines.h"
#include "tool_support.h"

namespace tools = zelvo::lumet::tools;

namespace {

TEST(NearestName, SuggestsOnlyAClearlyNearestName) {
  const std::vector<std::string> options = {"--listen", "--list", "--pages", "--threads", "--module"};
  struct Case {
    const char* word;
    const char* meant;  // nullptr: no suggestion
  };
  const Case cases[] = {
      {"--lisen", "--listen"},    // one letter left out
      {"--pagse", "--pages"},     // two letters swapped
      {"--thread", "--threads"},  // a prefix
      {"--lis", nullptr},         // a prefix of two names equally near
      {"--listen", nullptr},      // the name itself is no near miss
      {"--colour", nullptr},      // nothing near
      {"-p", nullptr},            // too short to be sure of
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const auto meant = tools::NearestName(c.word, options);
    if (c.meant == nullptr) {
      EXPECT_FALSE(meant.has_value()) << *meant;
    } else {
      EXPECT_EQ(meant.value_or("(none)"), c.meant);
    }
  }
  EXPECT_EQ(tools::NearestName("serv", {"serve"}).value_or("(none)"), "serve");
  EXPECT_FALSE(tools::NearestName("jam.scenario", {"serve"}).has_value());
}

TEST(Wrap, BreaksBetweenWordsAndKeepsTheIndent) {
  EXPECT_EQ(tools::Wrap("one two three four", 0, 2, 9), "one two\n  three\n  four");
  // The first line may start further right; explicit line ends stay.
  EXPECT_EQ(tools::Wrap("a b\nc", 5, 4, 80), "a b\n    c");
  // A word longer than the line stands alone, unbroken.
  EXPECT_EQ(tools::Wrap("see /a/very/long/path here", 0, 0, 8), "see\n/a/very/long/path\nhere");
  EXPECT_EQ(tools::ExitStatusHelp({{0, "fine"}, {64, "the command line is wrong"}}),
            "Exit status:\n  0   fine\n  64  the command line is wrong");
}

// Every line of `text`, cut by TakeLine.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view rest = text; !rest.empty();) lines.emplace_back(tools::TakeLine(rest));
  return lines;
}

// Every line of `text` given to a LineBuffer in pieces of `piece` bytes.
std::vector<std::string> bufferedLinesOf(std::string_view text, std::size_t piece) {
  std::vector<std::string> lines;
  tools::LineBuffer buffer;
  for (std::size_t at = 0; at < text.size(); at += piece) {
    buffer.append(text.substr(at, piece));
    while (std::optional<std::string> line = buffer.next()) lines.push_back(std::move(*line));
  }
  if (std::optional<std::string> last = buffer.takeRest()) lines.push_back(std::move(*last));
  return lines;
}

TEST(Lines, CutAtLineFeedsWithoutTheCarriageReturnBeforeThem) {
  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"start\njam 4\n", {"start", "jam 4"}},
      {"start\r\njam 4\r\n", {"start", "jam 4"}},    // written on Windows
      {"start\njam 4", {"start", "jam 4"}},            // no line feed at the end
      {"start\r\njam 4\r", {"start", "jam 4"}},       // nor there
      {"\n\r\n\n", {"", "", ""}},                    // empty lines count
      {"a\rb\n", {"a\rb"}},                           // a carriage return inside stays
      {"a\r\r\n", {"a\r"}},                           // only the one before the line feed goes
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(linesOf(c.text), c.lines);
    // However the text arrives, the lines are the same: a line feed and
    // the carriage return before it may come in different pieces.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, c.text.size() + 1}) {
      SCOPED_TRACE(piece);
      EXPECT_EQ(bufferedLinesOf(c.text, piece), c.lines);
    }
  }
  EXPECT_EQ(tools::StripLineEnd("jam 4\r\n"), "jam 4");
  EXPECT_EQ(tools::StripLineEnd("jam 4\r"), "jam 4");
  EXPECT_EQ(tools::StripLineEnd("jam 4"), "jam 4");
}

}  // namespace

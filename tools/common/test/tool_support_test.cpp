// SPDX-License-Identifier: Apache-2.0
// The shared command-line helpers on their own: which name a near miss
// meant, and the wrapping of help text.

#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace

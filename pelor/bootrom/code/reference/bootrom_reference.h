// SPDX-License-Identifier: Apache-2.0
#pragma once

// Reference forms of the boot-ROM classification, for the tests, the fuzz
// target and the benchmark only (the shipped classifier does not hold them):
// the same records as Bootrom::parse, reached the plain way, without the
// gates that let the classifier skip patterns.
//
//   EXPECT_EQ(detail::classify(text, patterns, "test"),
//             reference::classifyEveryPattern(text, patterns));
//
// Both are written apart from the classifier's own line splitting, matching
// and verdicts, so that a comparison checks those as well. They trace
// nothing.
//
// Thread affinity: both use only their arguments; calls may run at the same
// time.

#include <string_view>
#include <vector>

#include "bootrom.h"
#include "bootrom_internal.h"

namespace zelvo::lumet::pelor::reference {

// Tries every compiled pattern on every line, in table order.
std::vector<Bootrom::Result> classifyEveryPattern(std::string_view message,
                                                  const detail::CompiledPatterns& patterns);

// Builds every pattern of `patterns` anew for every line and entry, and
// drops it after the test; reads the lines from a string stream.
std::vector<Bootrom::Result> classifyCompilingEachTime(std::string_view message,
                                                       const detail::PatternTable& patterns);

}  // namespace zelvo::lumet::pelor::reference

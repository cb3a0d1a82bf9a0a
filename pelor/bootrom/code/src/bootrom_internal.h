#pragma once

// Parts of the boot-ROM classifier that its own tests reach: the tables, the
// compilation of a pattern table, classification against a compiled table,
// and the assertion report behind the Boost assertion hooks.
//
// Every unit that includes this header must be built with
// BOOST_ENABLE_ASSERT_HANDLER, as the classifier is, so that all of them see
// the same definitions of Boost's inline code.

#include <map>
#include <string>
#include <vector>

#include <boost/regex.hpp>

#include "bootrom.h"

namespace zelvo::lumet::pelor::detail {

using PatternTable = std::map<MessageType, std::string>;
using NameTable = std::map<MessageType, std::string>;

// The fixed pattern table, built while the program loads.
const PatternTable& patternTable();

struct CompiledPattern {
  MessageType type;
  boost::regex expression;
};
using CompiledPatterns = std::vector<CompiledPattern>;

// Compiles every pattern of `patterns` in the table's order (Perl syntax,
// default flags). Raises boost::regex_error for the first that fails.
CompiledPatterns compilePatterns(const PatternTable& patterns);

// The fixed pattern table compiled, built on first use and then shared,
// read-only, by every thread. A failed build raises out of this call and is
// tried again by the next one.
const CompiledPatterns& compiledPatterns();

// Classifies every line of `message` against `patterns`, as Bootrom::parse
// does, tracing under the function name `function`.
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

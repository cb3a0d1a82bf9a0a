#pragma once

// Tracing and fatal reports of the module's own code, in the form of the
// platform's logging library: a trace is formatted only when its level is on,
// and every fatal report carries the numbers 1 and 11504.
//
//   ZELVO_TRACE("RAXAS", 2, "%s: %s", location.c_str(), text.c_str());
//   ZELVO_FATAL("RAXAS", "Invalid size");
//
// Both name the enclosing function by its qualified name (namespaces, class
// and function, without return type or parameters); inside a lambda it is the
// function that defines the lambda.
//
// Outside text is always passed as a value of a literal format, never as the
// format itself; the logging functions carry the printf format attribute.

#include <string>
#include <string_view>

#include "quast/quast.h"

namespace zelvo::lumet::log {

inline constexpr int kFatalFacility = 1;
inline constexpr int kFatalCode = 11504;

// The qualified name of a function from its __PRETTY_FUNCTION__ text, as g++
// and clang++ write it: the part before the parameter list, less the return
// type and any leading '&' or '*'.
constexpr std::string_view qualifiedName(std::string_view pretty) {
  std::size_t depth = 0;
  std::size_t end = pretty.size();
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    const char c = pretty[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  std::size_t begin = 0;
  depth = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const char c = pretty[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == ' ' && depth == 0) begin = i + 1;
  }
  while (begin < end && (pretty[begin] == '&' || pretty[begin] == '*')) ++begin;
  return pretty.substr(begin, end - begin);
}

// The fully qualified name of the type T, as the compiler spells it.
template <class T>
constexpr std::string_view typeName() {
  constexpr std::string_view pretty = __PRETTY_FUNCTION__;
  constexpr std::string_view marker = "T = ";
  constexpr std::size_t begin = pretty.find(marker) + marker.size();
  constexpr std::size_t end = pretty.find_first_of(";]", begin);
  return pretty.substr(begin, end - begin);
}

}  // namespace zelvo::lumet::log

#define ZELVO_FUNCTION_NAME \
  std::string(::zelvo::lumet::log::qualifiedName(__PRETTY_FUNCTION__)).c_str()

// A fatal report naming `function` (a NUL-terminated text).
#define ZELVO_FATAL_IN(component, function, ...)                                        \
  quast_sds_log(__FILE__, __LINE__, (function), (component),                             \
                quast_sds_fatal(::zelvo::lumet::log::kFatalFacility,                      \
                                ::zelvo::lumet::log::kFatalCode, __VA_ARGS__))

#define ZELVO_FATAL(component, ...) ZELVO_FATAL_IN(component, ZELVO_FUNCTION_NAME, __VA_ARGS__)

#define ZELVO_TRACE(component, level, ...)                                              \
  do {                                                                                   \
    if (trace_enabled(level) != 0) {                                                     \
      const std::string zelvoTraceText = quast_trc_msg(__VA_ARGS__);                     \
      quast_trc_log(__FILE__, __LINE__, ZELVO_FUNCTION_NAME, (component),                \
                    zelvoTraceText.c_str(), __VA_ARGS__);                                \
    }                                                                                    \
  } while (false)

// The module's own component.
#define RAXAS_FATAL(...) ZELVO_FATAL("RAXAS", __VA_ARGS__)
#define RAXAS_TRACE(level, ...) ZELVO_TRACE("RAXAS", level, __VA_ARGS__)

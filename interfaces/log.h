// SPDX-License-Identifier: Apache-2.0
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

#include <algorithm>
#include <string>
#include <string_view>

#include "quast/quast.h"

namespace zelvo::lumet::log {

inline constexpr int kFatalFacility = 1;
inline constexpr int kFatalCode = 11504;

namespace detail {

constexpr bool isIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether the keyword "operator" starts at `i` as a word of its own.
constexpr bool operatorAt(std::string_view text, std::size_t i) {
  constexpr std::string_view keyword = "operator";
  return text.substr(i, keyword.size()) == keyword && (i == 0 || !isIdentifierChar(text[i - 1])) &&
         (i + keyword.size() >= text.size() || !isIdentifierChar(text[i + keyword.size()]));
}

// The end of the operator's name whose keyword starts at `i`: past "()",
// past the symbols of "<", "<<=", "<=>", "->", "[]" and the like, or past the
// type of a conversion and the word of "new" and "delete".
constexpr std::size_t operatorNameEnd(std::string_view text, std::size_t i) {
  i += std::string_view("operator").size();
  if (text.substr(i, 2) == "()") return i + 2;
  constexpr std::string_view symbols = "<>=!+-*/%^&|~,[]";
  if (i < text.size() && symbols.find(text[i]) != std::string_view::npos) {
    while (i < text.size() && symbols.find(text[i]) != std::string_view::npos) ++i;
    return i;
  }
  std::size_t depth = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '<') ++depth;
    if (text[i] == '>' && depth > 0) --depth;
    if (text[i] == '(' && depth == 0) break;
  }
  return i;
}

// Replaces every whole word `name` inside template brackets of `text` by
// `value`.
inline void substituteInBrackets(std::string& text, std::string_view name, std::string_view value) {
  std::size_t depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (depth == 0 || !isIdentifierChar(c) || (i > 0 && isIdentifierChar(text[i - 1]))) continue;
    std::size_t end = i;
    while (end < text.size() && isIdentifierChar(text[end])) ++end;
    if (std::string_view(text).substr(i, end - i) == name) {
      text.replace(i, end - i, value);
      end = i + value.size();
    }
    i = end - 1;
  }
}

// The template parameter bindings that end a pretty name: g++'s
// "[with T = int; U = char]", clang's "[T = int, U = char]".
inline void substituteBindings(std::string& name, std::string_view pretty) {
  const std::size_t open = pretty.rfind(" [");
  if (open == std::string_view::npos || pretty.back() != ']') return;
  std::string_view list = pretty.substr(open + 2, pretty.size() - open - 3);
  if (list.substr(0, 5) == "with ") list.remove_prefix(5);
  std::size_t depth = 0;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    const char c = i < list.size() ? list[i] : ';';
    if (c == '<' || c == '(') ++depth;
    if ((c == '>' || c == ')') && depth > 0) --depth;
    if (depth != 0 || (c != ';' && c != ',')) continue;
    std::string_view binding = list.substr(begin, i - begin);
    while (!binding.empty() && binding.front() == ' ') binding.remove_prefix(1);
    begin = i + 1;
    const std::size_t equals = binding.find(" = ");
    if (equals == std::string_view::npos) continue;
    substituteInBrackets(name, binding.substr(0, equals), binding.substr(equals + 3));
  }
}

}  // namespace detail

// The qualified name of a function from its __PRETTY_FUNCTION__ text, the
// same under g++ and clang++: namespaces, classes and the function, without
// return type, parameters or qualifiers. An operator keeps its whole name
// ("ns::Cls::operator bool", "ns::Cls::operator<"); a function template is
// named without its arguments; the members of a class template name the
// class with the arguments it was instantiated with; inside a lambda it is
// the function that defines the lambda.
inline std::string qualifiedName(std::string_view pretty) {
  std::size_t depth = 0;
  std::size_t end = pretty.size();
  std::size_t nameStart = std::string_view::npos;  // of the operator, when it is one
  for (std::size_t i = 0; i < pretty.size(); ++i) {
    if (depth == 0 && detail::operatorAt(pretty, i)) {
      nameStart = i;
      i = detail::operatorNameEnd(pretty, i);
      end = i;
      break;
    }
    const char c = pretty[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == '(' && depth == 0) {
      end = i;
      break;
    }
  }
  // The return type ends at the last blank outside brackets before the name.
  std::size_t begin = 0;
  depth = 0;
  for (std::size_t i = 0; i < std::min(end, nameStart); ++i) {
    const char c = pretty[i];
    if (c == '<') ++depth;
    if (c == '>' && depth > 0) --depth;
    if (c == ' ' && depth == 0) begin = i + 1;
  }
  while (begin < end && (pretty[begin] == '&' || pretty[begin] == '*')) ++begin;
  std::string name(pretty.substr(begin, end - begin));
  // g++ names a function template by its arguments inside a lambda, clang++
  // never: the arguments of the last name go.
  if (nameStart == std::string_view::npos && !name.empty() && name.back() == '>') {
    std::size_t close = 0;
    for (std::size_t i = name.size(); i-- > 0;) {
      if (name[i] == '>') ++close;
      if (name[i] == '<' && --close == 0) {
        name.erase(i);
        break;
      }
    }
  }
  detail::substituteBindings(name, pretty);
  return name;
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

#define ZELVO_FUNCTION_NAME ::zelvo::lumet::log::qualifiedName(__PRETTY_FUNCTION__).c_str()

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

// SPDX-License-Identifier: Apache-2.0
#include "bootrom.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/regex.hpp>

#include "bootrom_internal.h"
#include "log.h"

// A level-2 trace of the classifier under the given function name.
#define TAVIR_TRACE_IN(function, ...)                                                   \
  do {                                                                                   \
    if (trace_enabled(2) != 0) {                                                         \
      const std::string tavirTraceText = quast_trc_msg(__VA_ARGS__);                     \
      quast_trc_log(__FILE__, __LINE__, (function), "TAVIR", tavirTraceText.c_str(),     \
                    __VA_ARGS__);                                                        \
    }                                                                                    \
  } while (false)

namespace zelvo::lumet::pelor {
namespace {

// The pattern table is defined before the name table, so it is built first
// and destroyed last.
const detail::PatternTable kPatterns = {
    {MessageType_BootromError, R"re(ECODE,E([[:digit:]]+),([[:digit:]]+).*)re"},
    {MessageType_DownloadModeOrange, R"re((?:DLM|EXT),-{3,} Download Mode -{3,}.*)re"},
    {MessageType_DownloadMode, R"re((?:DLM|EXT),Download Mode Version.*)re"},
    {MessageType_DownloadShell, R"re((?:DLM|EXT),<{10,} download-shell >{10,}.*)re"},
    {MessageType_WritingBootrom, R"re((?:DLM|EXT),\[BOOTROM\] Writing... Don't cut power.*)re"},
    {MessageType_UploadingFile,
     R"re((?:DLM|EXT),/{3,}Upload '(.*)'\. Do not cut power./{3,}.*)re"},
    {MessageType_UploadingFileFailed, R"re((?:DLM|EXT),\[(.*) /Upload\] (NG)!.*)re"},
    {MessageType_FileProgress, R"re((?:DLM|EXT),\[([^/]*)\] (.*))re"},
    {MessageType_Rebooting, R"re((?:DLM|EXT),\+{3,} REBOOT \+{3,}.*)re"},
    {MessageType_RequestRebootViaResetKey,
     R"re((?:DLM|EXT),-{3,} Please hit Reset Key to start shutdown. -{3,}.*)re"},
    {MessageType_RequestRebootViaPowerSwitch,
     R"re((?:DLM|EXT),\+{3,} Switch OFF the power then ON. \+{3,}.*)re"},
    {MessageType_DeepSleepEnter, R"re((?:DLM|EXT),DEEPSLEEP IN)re"},
    {MessageType_DeepSleepLeave, R"re((?:DLM|EXT),DEEPSLEEP OUT)re"},
};

const detail::NameTable kNames = {
    {MessageType_BootromError, "MessageType_BootromError"},
    {MessageType_DownloadModeOrange, "MessageType_DownloadModeOrange"},
    {MessageType_DownloadMode, "MessageType_DownloadMode"},
    {MessageType_DownloadShell, "MessageType_DownloadShell"},
    {MessageType_WritingBootrom, "MessageType_WritingBootrom"},
    {MessageType_UploadingFile, "MessageType_UploadingFile"},
    {MessageType_UploadingFileFailed, "MessageType_UploadingFileFailed"},
    {MessageType_FileProgress, "MessageType_FileProgress"},
    {MessageType_Rebooting, "MessageType_Rebooting"},
    {MessageType_RequestRebootViaResetKey, "MessageType_RequestRebootViaResetKey"},
    {MessageType_RequestRebootViaPowerSwitch, "MessageType_RequestRebootViaPowerSwitch"},
    {MessageType_DeepSleepEnter, "MessageType_DeepSleepEnter"},
    {MessageType_DeepSleepLeave, "MessageType_DeepSleepLeave"},
    {MessageType_Other, "MessageType_Other"},
};

// The name of `type` from the name table, or "UNKNOWN".
const char* nameOf(MessageType type) {
  const auto found = kNames.find(type);
  return found != kNames.end() ? found->second.c_str() : "UNKNOWN";
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Judges the second of exactly two submatches.
void judge(Bootrom::Result& result) {
  if (result.submatches.size() != 2) return;
  const std::string& verdict = result.submatches[1];
  result.failed = contains(verdict, "NG") || contains(verdict, "NOK") || contains(verdict, "error");
  if (!result.failed && contains(verdict, "OK")) {
    result.succeeded = true;
  } else {
    result.succeeded = contains(verdict, "Upgrading complete");
  }
}

Bootrom::Result makeResult(MessageType type, const boost::cmatch& match,
                           std::size_t groups, const char* function) {
  Bootrom::Result result;
  result.type = type;
  // Asked once for the record; each trace asks again right before it logs.
  const bool tracing = trace_enabled(2) != 0;
  if (tracing) TAVIR_TRACE_IN(function, "[MessageType=%s]", nameOf(type));
  result.submatches.reserve(groups);
  for (std::size_t k = 1; k <= groups; ++k) {
    // A group that took no part in the match gives an empty text. (Taken
    // as one range: sub_match::str() appends character by character.)
    const boost::csub_match& group = match[static_cast<int>(k)];
    std::string& text = group.matched ? result.submatches.emplace_back(group.first, group.second)
                                      : result.submatches.emplace_back();
    if (tracing) TAVIR_TRACE_IN(function, "[Submatch[%d]=%s]", static_cast<int>(k), text.c_str());
  }
  judge(result);
  return result;
}

// Calls `onLine` with every line of `message`: every line feed ends a line,
// and the text after the last one (empty when the text ends with a line feed
// or is empty) is one more line.
template <class OnLine>
void forEachLine(std::string_view message, OnLine onLine) {
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = message.find('\n', begin);
    const std::size_t length = end == std::string_view::npos ? std::string_view::npos : end - begin;
    onLine(message.substr(begin, length));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
}

// The characters with a meaning of their own in a pattern.
bool isSpecial(char c) { return std::string_view("^$.|?*+()[]{}\\").find(c) != std::string_view::npos; }

// The characters that stand for themselves after a backslash: the special
// ones, and '/' and '-', which patterns escape for clarity. (Other escapes
// may name a class, a code, a reference or an anchor: \< is one.)
bool isEscapedLiteral(char c) { return isSpecial(c) || c == '/' || c == '-'; }

constexpr std::size_t kUnknown = std::string_view::npos;

// The index past the comments "(?#...)" and empty quotations "\Q\E" (and
// stray "\E") that start at `i`: they match nothing, and a quantifier after
// them applies to the item before them. kUnknown for a comment that does
// not close.
std::size_t skipTransparent(std::string_view pattern, std::size_t i) {
  while (i < pattern.size()) {
    const std::string_view rest = pattern.substr(i);
    if (rest.starts_with("(?#")) {
      // A comment ends at the first ')', escaped or not.
      const std::size_t close = pattern.find(')', i);
      if (close == std::string_view::npos) return kUnknown;
      i = close + 1;
    } else if (rest.starts_with("\\Q\\E")) {
      i += 4;
    } else if (rest.starts_with("\\E")) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// The index just past the quotation "\Q...\E" that opens at `i`; a
// quotation without its "\E" runs to the end of the pattern.
std::size_t skipQuotation(std::string_view pattern, std::size_t i) {
  const std::size_t end = pattern.find("\\E", i + 2);
  return end == std::string_view::npos ? pattern.size() : end + 2;
}

// The index just past the bracket expression that opens at `i`, or kUnknown.
// It ends at the first ']' that is not its first member; [:name:], [.name.]
// and [=name=] inside it are skipped whole. A quotation inside it is not
// followed.
std::size_t skipBracket(std::string_view pattern, std::size_t i) {
  std::size_t j = i + 1;
  if (j < pattern.size() && pattern[j] == '^') ++j;
  if (j < pattern.size() && pattern[j] == ']') ++j;
  while (j < pattern.size() && pattern[j] != ']') {
    const char next = j + 1 < pattern.size() ? pattern[j + 1] : '\0';
    if (pattern[j] == '[' && (next == ':' || next == '.' || next == '=')) {
      const char close[] = {next, ']', '\0'};
      const std::size_t found = pattern.find(close, j + 2);
      if (found == std::string_view::npos) return kUnknown;
      j = found + 2;
    } else if (pattern[j] == '\\') {
      if (next == 'Q') return kUnknown;
      j += 2;
    } else {
      ++j;
    }
  }
  return j < pattern.size() ? j + 1 : kUnknown;
}

// The index just past the group that opens at `i`, or kUnknown. Comments
// and quotations inside it are skipped whole.
std::size_t skipGroup(std::string_view pattern, std::size_t i) {
  int depth = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (pattern.substr(i).starts_with("(?#")) {
      i = skipTransparent(pattern, i);
      if (i == kUnknown) return kUnknown;
      if (depth == 0) return i;
    } else if (pattern.substr(i).starts_with("\\Q")) {
      i = skipQuotation(pattern, i);
    } else if (c == '\\') {
      i += 2;
    } else if (c == '[') {
      i = skipBracket(pattern, i);
      if (i == kUnknown) return kUnknown;
    } else {
      if (c == '(') ++depth;
      if (c == ')' && --depth == 0) return i + 1;
      ++i;
    }
  }
  return kUnknown;
}

// True when some flag group of `pattern` may turn on extended mode, (?x) or
// (?x:...), in which blanks and "#" comments are ignored: a comment may then
// hide anything.
bool mayBeExtended(std::string_view pattern) {
  for (std::size_t i = pattern.find("(?"); i != std::string_view::npos;
       i = pattern.find("(?", i + 1)) {
    for (std::size_t j = i + 2; j < pattern.size(); ++j) {
      const char c = pattern[j];
      if (c == 'x') return true;
      if (!std::isalpha(static_cast<unsigned char>(c)) && c != '-' && c != '^') break;
    }
  }
  return false;
}

// True when `pattern` has a `|` outside every group and bracket expression
// (then nothing is required of a line), or a construct that may hide one.
bool hasTopLevelAlternative(std::string_view pattern) {
  if (mayBeExtended(pattern)) return true;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char c = pattern[i];
    if (c == '|') return true;
    if (pattern.substr(i).starts_with("\\Q")) {
      i = skipQuotation(pattern, i);
    } else if (c == '\\') {
      i += 2;
    } else if (c == '[' || c == '(') {
      i = c == '[' ? skipBracket(pattern, i) : skipGroup(pattern, i);
      if (i == kUnknown) return true;
    } else {
      ++i;
    }
  }
  return false;
}

// True when the quantifier at `rest` (if any) lets the item before it occur
// zero times.
bool allowsZero(std::string_view rest) {
  if (rest.empty()) return false;
  if (rest[0] == '*' || rest[0] == '?') return true;
  if (rest[0] != '{') return false;
  // {0}, {0,n}, {00,}... and, to be safe, {,n}.
  std::size_t i = 1;
  while (i < rest.size() && rest[i] == '0') ++i;
  return i >= rest.size() || rest[i] == ',' || (i > 1 && rest[i] == '}');
}

bool isQuantifier(std::string_view rest) {
  return !rest.empty() && (rest[0] == '*' || rest[0] == '?' || rest[0] == '+' || rest[0] == '{');
}

// The index past the quantifier at `i` (none: `i`), with its lazy or
// possessive mark; kUnknown for a brace that does not close.
std::size_t skipQuantifier(std::string_view pattern, std::size_t i) {
  if (i >= pattern.size()) return i;
  if (pattern[i] == '{') {
    const std::size_t close = pattern.find('}', i);
    if (close == std::string_view::npos) return kUnknown;
    i = close + 1;
  } else if (pattern[i] == '*' || pattern[i] == '+' || pattern[i] == '?') {
    ++i;
  } else {
    return i;
  }
  if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == '+')) ++i;
  return i;
}

// A run of plain characters outside every group and bracket expression, and
// where in the pattern it begins.
struct LiteralRun {
  std::size_t begin;
  std::string text;
};

// Every such run of `pattern`, in order: each line that the pattern matches
// contains every one of them. Collecting stops at the first construct it
// does not know; the runs before it stay certain.
std::vector<LiteralRun> literalRuns(std::string_view pattern) {
  std::vector<LiteralRun> runs;
  LiteralRun run{0, {}};
  const auto endRun = [&] {
    if (!run.text.empty()) runs.push_back(std::move(run));
    run = LiteralRun{0, {}};
  };
  std::size_t i = 0;
  while (i < pattern.size()) {
    // Comments and empty quotations match nothing: a run goes on across them.
    i = skipTransparent(pattern, i);
    if (i == kUnknown || i >= pattern.size()) break;
    const char c = pattern[i];
    char literal = c;
    std::size_t width = 1;
    if (c == '(' || c == '[' || c == '.') {
      // Groups, bracket expressions and dots contribute nothing certain. A
      // group whose flags could change what follows ends the search, and so
      // does a verb such as (*ACCEPT), which may end the match early.
      const std::string_view rest = pattern.substr(i);
      if (rest.starts_with("(*") ||
          (rest.starts_with("(?") &&
           std::string_view(":=!<>").find(rest.size() > 2 ? rest[2] : 'x') ==
               std::string_view::npos)) {
        break;
      }
      endRun();
      const std::size_t end =
          c == '(' ? skipGroup(pattern, i) : c == '[' ? skipBracket(pattern, i) : i + 1;
      if (end == kUnknown) break;
      if (c == '(' && pattern.substr(i, end - i).find("(*") != std::string_view::npos) break;
      i = skipTransparent(pattern, end);
      if (i != kUnknown) i = skipQuantifier(pattern, i);
      if (i == kUnknown) break;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= pattern.size() || !isEscapedLiteral(pattern[i + 1])) break;
      literal = pattern[i + 1];
      width = 2;
    } else if (c == '^' || c == '$') {
      // Anchors are no text of the line.
      endRun();
      ++i;
      continue;
    } else if (isSpecial(c)) {
      break;
    }
    // The quantifier that applies to the character, if any, may come after
    // comments.
    const std::size_t next = skipTransparent(pattern, i + width);
    if (next == kUnknown) break;
    const std::string_view rest = pattern.substr(next);
    // A character that may occur zero times is not certain.
    if (!allowsZero(rest)) {
      if (run.text.empty()) run.begin = i;
      run.text += literal;
    }
    if (isQuantifier(rest)) {
      // One or more: the first one is certain, and the run ends there.
      endRun();
      i = skipQuantifier(pattern, next);
      if (i == kUnknown) break;
    } else {
      i = next;
    }
  }
  endRun();
  return runs;
}

// True when `pattern` matches the whole of `line`. A line on which the engine
// gives up (complexity, stack or memory limit) counts as not matching, with
// a trace.
bool matchesWhole(std::string_view line, const boost::regex& pattern, MessageType type,
                  boost::cmatch& match, const char* function) {
  try {
    return boost::regex_match(line.data(), line.data() + line.size(), match, pattern);
  } catch (const std::runtime_error& error) {
    TAVIR_TRACE_IN(function, "[MessageType=%s][gave up=%s]", nameOf(type), error.what());
    return false;
  }
}

// `match` is scratch space, reused from line to line so that its storage is
// allocated once per text.
void classifyLine(std::string_view line, const detail::CompiledPatterns& patterns,
                  const char* function, boost::cmatch& match,
                  std::vector<Bootrom::Result>& results) {
  for (const std::size_t i : patterns.candidates(line)) {
    const detail::CompiledPattern& pattern = patterns[i];
    if (pattern.gate.admits(line) &&
        matchesWhole(line, pattern.expression, pattern.type, match, function)) {
      results.push_back(makeResult(pattern.type, match, pattern.expression.mark_count(),
                                   function));
    }
  }
}

}  // namespace

namespace detail {

Gate gateOf(std::string_view pattern) {
  if (hasTopLevelAlternative(pattern)) return {};
  std::vector<std::string> heads{""};
  std::size_t from = 0;  // where the literal text of the heads begins
  if (pattern.starts_with("(?:")) {
    // A leading group of plain alternatives, not repeated and not optional.
    const std::size_t close = pattern.find(')');
    if (close == std::string_view::npos) return {};
    const std::string_view inner = pattern.substr(3, close - 3);
    heads.clear();
    std::size_t begin = 0;
    for (;;) {
      const std::size_t bar = inner.find('|', begin);
      const std::string_view alternative = inner.substr(begin, bar - begin);
      if (alternative.empty() || std::any_of(alternative.begin(), alternative.end(), isSpecial)) {
        return {};
      }
      heads.emplace_back(alternative);
      if (bar == std::string_view::npos) break;
      begin = bar + 1;
    }
    from = close + 1;
    const std::size_t next = skipTransparent(pattern, from);
    if (next == kUnknown || isQuantifier(pattern.substr(next))) return {};
  }
  // The heads go on with the run that starts right there, if one does.
  const std::vector<LiteralRun> runs = literalRuns(pattern);
  if (!runs.empty() && runs.front().begin == from) {
    for (std::string& head : heads) head += runs.front().text;
  }
  // Empty heads would admit every line; so does having none.
  if (std::any_of(heads.begin(), heads.end(), [](const std::string& h) { return h.empty(); })) {
    heads.clear();
  }
  // The needle: the longest run that not every head holds already.
  std::string needle;
  for (const LiteralRun& run : runs) {
    const bool held = !heads.empty() && std::all_of(heads.begin(), heads.end(),
                                                    [&](const std::string& h) {
                                                      return h.find(run.text) != std::string::npos;
                                                    });
    if (run.text.size() > needle.size() && !held) needle = run.text;
  }
  return Gate{std::move(heads), std::move(needle)};
}

const PatternTable& patternTable() { return kPatterns; }

CompiledPatterns::CompiledPatterns(std::vector<CompiledPattern> patterns)
    : patterns_(std::move(patterns)) {
  // The keys that some pattern's heads name, each with every pattern that a
  // line of that key might match.
  std::vector<std::uint16_t> keys;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    all_.push_back(i);
    const std::vector<std::string>& heads = patterns_[i].gate.heads;
    const bool keyed = !heads.empty() && std::all_of(heads.begin(), heads.end(),
                                                     [](const std::string& h) { return h.size() >= 5; });
    if (!keyed) {
      unkeyed_.push_back(i);
      continue;
    }
    for (const std::string& head : heads) keys.push_back(keyOf(head[0], head[4]));
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const std::uint16_t key : keys) {
    std::vector<std::size_t> list;
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      const std::vector<std::string>& heads = patterns_[i].gate.heads;
      const bool unkeyed = std::find(unkeyed_.begin(), unkeyed_.end(), i) != unkeyed_.end();
      const bool named = std::any_of(heads.begin(), heads.end(), [&](const std::string& h) {
        return h.size() >= 5 && keyOf(h[0], h[4]) == key;
      });
      if (unkeyed || named) list.push_back(i);
    }
    byKey_.emplace_back(key, std::move(list));
  }
}

const std::vector<std::size_t>& CompiledPatterns::candidates(std::string_view line) const {
  if (line.size() < 5) return all_;
  const std::uint16_t key = keyOf(line[0], line[4]);
  const auto found = std::lower_bound(
      byKey_.begin(), byKey_.end(), key,
      [](const auto& entry, std::uint16_t k) { return entry.first < k; });
  return found != byKey_.end() && found->first == key ? found->second : unkeyed_;
}

CompiledPatterns compilePatterns(const PatternTable& patterns) {
  std::vector<CompiledPattern> compiled;
  compiled.reserve(patterns.size());
  for (const auto& [type, text] : patterns) {
    compiled.push_back(CompiledPattern{type, boost::regex(text), gateOf(text)});
  }
  return CompiledPatterns(std::move(compiled));
}

const CompiledPatterns& compiledPatterns() {
  // Initialisation of a function-local static is thread-safe; when it
  // raises, the static stays unbuilt and the next call builds it again.
  static const CompiledPatterns compiled = compilePatterns(kPatterns);
  return compiled;
}

std::vector<Bootrom::Result> classify(std::string_view message, const CompiledPatterns& patterns,
                                      const char* function) {
  std::vector<Bootrom::Result> results;
  boost::cmatch match;
  forEachLine(message, [&](std::string_view line) {
    classifyLine(line, patterns, function, match, results);
  });
  return results;
}

}  // namespace detail

std::vector<Bootrom::Result> Bootrom::parse(std::string message) {
  ZELVO_TRACE("TAVIR", 2, "[message=%s]", message.c_str());
  return detail::classify(message, detail::compiledPatterns(), ZELVO_FUNCTION_NAME);
}

std::string_view Bootrom::typeName(MessageType type) { return nameOf(type); }

}  // namespace zelvo::lumet::pelor

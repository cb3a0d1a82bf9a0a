#include "bootrom.h"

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
  TAVIR_TRACE_IN(function, "[MessageType=%s]", nameOf(type));
  for (std::size_t k = 1; k <= groups; ++k) {
    // A group that took no part in the match gives an empty text.
    std::string text = match[static_cast<int>(k)].str();
    TAVIR_TRACE_IN(function, "[Submatch[%d]=%s]", static_cast<int>(k), text.c_str());
    result.submatches.push_back(std::move(text));
  }
  judge(result);
  return result;
}

void classifyLine(std::string_view line, const detail::CompiledPatterns& patterns,
                  const char* function, std::vector<Bootrom::Result>& results) {
  // One set of match results serves every pattern of the line.
  boost::cmatch match;
  for (const detail::CompiledPattern& pattern : patterns) {
    bool matched = false;
    try {
      matched = boost::regex_match(line.data(), line.data() + line.size(), match,
                                   pattern.expression);
    } catch (const std::runtime_error& error) {
      // The engine gave up on this line (complexity, stack or memory limit):
      // the pattern counts as not matching it, and the next one is tried.
      TAVIR_TRACE_IN(function, "[MessageType=%s][gave up=%s]", nameOf(pattern.type),
                     error.what());
      continue;
    }
    if (matched) {
      results.push_back(makeResult(pattern.type, match, pattern.expression.mark_count(),
                                   function));
    }
  }
}

}  // namespace

namespace detail {

const PatternTable& patternTable() { return kPatterns; }

CompiledPatterns compilePatterns(const PatternTable& patterns) {
  CompiledPatterns compiled;
  compiled.reserve(patterns.size());
  for (const auto& [type, text] : patterns) {
    compiled.push_back(CompiledPattern{type, boost::regex(text)});
  }
  return compiled;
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
  // Every line feed ends a line; the text after the last one (empty when the
  // text ends with a line feed or is empty) is one more line.
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = message.find('\n', begin);
    const std::size_t length = end == std::string_view::npos ? std::string_view::npos : end - begin;
    classifyLine(message.substr(begin, length), patterns, function, results);
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return results;
}

}  // namespace detail

std::vector<Bootrom::Result> Bootrom::parse(std::string message) {
  ZELVO_TRACE("TAVIR", 2, "[message=%s]", message.c_str());
  return detail::classify(message, detail::compiledPatterns(), ZELVO_FUNCTION_NAME);
}

std::string_view Bootrom::typeName(MessageType type) { return nameOf(type); }

}  // namespace zelvo::lumet::pelor

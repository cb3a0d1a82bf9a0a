// SPDX-License-Identifier: Apache-2.0
// Throughput of the boot-ROM classifier on a generated console log of a few
// megabytes, side by side with the forms it replaces: trying all 13
// precompiled patterns on every line, building every pattern anew for every
// line and entry, and std::regex with the same patterns. Then the cost of one
// long line against one short line of the same kind.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "bootrom.h"
#include "bootrom_internal.h"
#include "bootrom_reference.h"
#include "console_log.h"

namespace {

using zelvo::lumet::pelor::Bootrom;
namespace detail = zelvo::lumet::pelor::detail;
namespace testdata = zelvo::lumet::pelor::testdata;

constexpr std::uint32_t kSeed = 20261222;

const std::string& consoleLog() {
  static const std::string log = testdata::consoleLog(kSeed, 4 << 20);
  return log;
}

// The first `bytes` of the log, cut at a line end: for the forms too slow to
// take the whole log many times over. The mix of lines is the same.
std::string logSlice(std::size_t bytes) {
  const std::string& log = consoleLog();
  return log.substr(0, log.rfind('\n', bytes) + 1);
}

void setBytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
  state.counters["lines"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
}

// What Bootrom::parse does: a gate decides which patterns can match a line.
void BM_Log_Gated(benchmark::State& state) {
  const std::string& log = consoleLog();
  for (auto _ : state) benchmark::DoNotOptimize(Bootrom::parse(log));
  setBytes(state, log);
}
BENCHMARK(BM_Log_Gated)->Unit(benchmark::kMillisecond);

void BM_Log_EveryPrecompiledPattern(benchmark::State& state) {
  const std::string& log = consoleLog();
  const auto& patterns = detail::compiledPatterns();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelvo::lumet::pelor::reference::classifyEveryPattern(log, patterns));
  }
  setBytes(state, log);
}
BENCHMARK(BM_Log_EveryPrecompiledPattern)->Unit(benchmark::kMillisecond);

void BM_Log_CompilingEachTime(benchmark::State& state) {
  const std::string slice = logSlice(128 << 10);
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelvo::lumet::pelor::reference::classifyCompilingEachTime(
        slice, detail::patternTable()));
  }
  setBytes(state, slice);
}
BENCHMARK(BM_Log_CompilingEachTime)->Unit(benchmark::kMillisecond);

// The same table with std::regex (ECMAScript, which reads these patterns the
// same way), compiled once and tried on every line.
void BM_Log_StdRegexEveryPattern(benchmark::State& state) {
  const std::string slice = logSlice(1 << 20);
  std::vector<std::pair<int, std::regex>> patterns;
  for (const auto& [type, text] : detail::patternTable()) patterns.emplace_back(type, std::regex(text));
  for (auto _ : state) {
    std::vector<Bootrom::Result> results;
    std::string_view rest = slice;
    std::cmatch match;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      for (const auto& [type, expression] : patterns) {
        if (std::regex_match(line.data(), line.data() + line.size(), match, expression)) {
          Bootrom::Result r;
          r.type = static_cast<zelvo::lumet::pelor::MessageType>(type);
          for (std::size_t k = 1; k < match.size(); ++k) r.submatches.push_back(match[k].str());
          results.push_back(std::move(r));
        }
      }
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    benchmark::DoNotOptimize(results);
  }
  setBytes(state, slice);
}
BENCHMARK(BM_Log_StdRegexEveryPattern)->Unit(benchmark::kMillisecond);

// One line of range(0) bytes: a progress line whose text is the rest of the
// line, and a bracket that never closes (every bracketed pattern scans the
// line and backs off). Time per byte that stays flat means linear time.
void longLine(benchmark::State& state, const char* prefix) {
  const std::string text = prefix + std::string(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(Bootrom::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(longLine, progress, "EXT,[fw] ")
    ->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(longLine, unclosed_bracket, "DLM,[")
    ->Arg(1 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

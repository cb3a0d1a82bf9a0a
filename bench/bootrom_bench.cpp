// Cost of Bootrom::parse per line: typical short console lines, and single
// lines of 64 KiB to 4 MiB with and without a matching prefix. Bytes per
// second that stay flat across lengths show time growing linearly.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bootrom.h"

namespace {

using zelvo::lumet::pelor::Bootrom;

void parseShortLine(benchmark::State& state, const char* line) {
  const std::string text = line;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Bootrom::parse(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(parseShortLine, progress, "DLM,[engine.bin] OK");
BENCHMARK_CAPTURE(parseShortLine, writing_notice, "DLM,[BOOTROM] Writing... Don't cut power!");
BENCHMARK_CAPTURE(parseShortLine, upload_failed, "DLM,[ panel.bin /Upload] NG!");
BENCHMARK_CAPTURE(parseShortLine, deep_sleep, "EXT,DEEPSLEEP IN");
BENCHMARK_CAPTURE(parseShortLine, no_match, "BOOT ROM v3.2 checksum 0x5a5a");

void parseLongLine(benchmark::State& state, const char* prefix) {
  const std::string text = prefix + std::string(static_cast<std::size_t>(state.range(0)), 'a');
  for (auto _ : state) {
    benchmark::DoNotOptimize(Bootrom::parse(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
// Matches the file progress with the whole line as its text.
BENCHMARK_CAPTURE(parseLongLine, progress_prefix, "EXT,[fw] ")
    ->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Unit(benchmark::kMillisecond);
// Every bracketed pattern scans the line and then backs off.
BENCHMARK_CAPTURE(parseLongLine, unclosed_bracket, "DLM,[")
    ->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Unit(benchmark::kMillisecond);
// No prefix: every pattern fails at the first character.
BENCHMARK_CAPTURE(parseLongLine, no_prefix, "")
    ->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

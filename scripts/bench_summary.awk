# Reads the CSV files that scripts/bench.sh writes (medians only)
# and prints the ratios between their rows against the goals, as Markdown.

BEGIN { FS = "," }

function field(name) { return (name in column) ? $(column[name]) + 0 : 0 }
function verdict(ok) { return ok ? "met" : "NOT met" }
function fmt(x) { return sprintf(x >= 100 ? "%.0f" : x >= 10 ? "%.1f" : "%.2f", x) }

FNR == 1 {
  delete column
  for (i = 1; i <= NF; ++i) { h = $i; gsub(/"/, "", h); column[h] = i }
  next
}
{
  name = $1
  gsub(/"/, "", name)
  if (name !~ /_median$/) next
  sub(/(\/manual_time)?_median$/, "", name)
  sub(/\/iterations:[0-9]+/, "", name)
  items[name] = field("items_per_second")
  bytes[name] = field("bytes_per_second")
  p50[name] = field("p50_us")
  p99[name] = field("p99_us")
  real[name] = field("real_time")
  unit[name] = $(column["time_unit"])
  cpu_us[name] = field("cpu_us")
}

END {
  print "| Subject | Figure | Ratio | Goal | |"
  print "|---|---|---|---|---|"
  for (size = 0; size < 2; ++size) {
    kind = size ? "large" : "small"
    for (p = 1; p <= 4; p *= 2) {
      key = kind "/producers:" p
      ao = items["throughput_active_object/" key]
      plain = items["throughput_plain_queue/" key]
      asio = items["throughput_asio/" key]
      if (!ao || !plain || !asio) continue
      printf "| posts/s, %s callables, %d producer%s | %.2f M/s (plain %.2f, Asio %.2f) | %s× plain, %s× Asio | ≥ 1.5× plain, ≥ 1.0× Asio | %s |\n",
        kind, p, (p > 1 ? "s" : ""), ao / 1e6, plain / 1e6, asio / 1e6,
        fmt(ao / plain), fmt(ao / asio), verdict(ao >= 1.5 * plain && ao >= asio)
    }
  }
  ao = p50["handOff/active_object"]; bare = p50["handOff/cv_ping_pong"]; asio = p50["handOff/asio"]
  if (ao && bare && asio)
    printf "| hand-off to an idle worker, p50 (p99) | %.2f µs (%.1f); ping-pong %.2f (%.1f); Asio %.2f (%.1f) | %s× ping-pong, %s× Asio | ≤ 1.2× ping-pong, ≤ 1.0× Asio | %s |\n",
      ao, p99["handOff/active_object"], bare, p99["handOff/cv_ping_pong"], asio, p99["handOff/asio"],
      fmt(ao / bare), fmt(ao / asio), verdict(ao <= 1.2 * bare && ao <= asio)
  e2e = p50["BM_JamRecordToClient"]; alone = p50["BM_HandOffAlone"]
  if (e2e && alone)
    printf "| jam record → client's onErrorLocations, p50 (p99) | %.2f µs (%.1f); hand-off alone %.2f (%.1f) | %s× hand-off | ≤ 1.5× | %s |\n",
      e2e, p99["BM_JamRecordToClient"], alone, p99["BM_HandOffAlone"], fmt(e2e / alone), verdict(e2e <= 1.5 * alone)
  if (items["BM_JamRecordsPerSecond"])
    printf "| jam records end to end, back to back | %.2f M records/s | | | |\n", items["BM_JamRecordsPerSecond"] / 1e6
  if ("BM_IdleModuleCpu" in cpu_us)
    printf "| started module, 3 s idle | %.0f µs CPU in the whole process | %.4f %% of one processor | no CPU (blocks) | %s |\n",
      cpu_us["BM_IdleModuleCpu"], cpu_us["BM_IdleModuleCpu"] / 3e4, verdict(cpu_us["BM_IdleModuleCpu"] < 3e4)
  gated = bytes["BM_Log_Gated"]; every = bytes["BM_Log_EveryPrecompiledPattern"]
  naive = bytes["BM_Log_CompilingEachTime"]; std_re = bytes["BM_Log_StdRegexEveryPattern"]
  if (gated && every && naive) {
    printf "| classifier, generated console log, against building every pattern for every line | %.1f MB/s; building each time %.2f | %s× | ≥ 100× | %s |\n",
      gated / 1e6, naive / 1e6, fmt(gated / naive), verdict(gated >= 100 * naive)
    printf "| classifier, against trying all 13 precompiled patterns on every line | %.1f MB/s; every pattern %.1f | %s× | ≥ 3× | %s |\n",
      gated / 1e6, every / 1e6, fmt(gated / every), verdict(gated >= 3 * every)
    if (std_re)
      printf "| classifier, against std::regex trying every pattern | %.1f MB/s; std::regex %.1f | %s× | | |\n",
        gated / 1e6, std_re / 1e6, fmt(gated / std_re)
  }
  for (k = 0; k < 2; ++k) {
    kind = k ? "unclosed_bracket" : "progress"
    short = real["longLine/" kind "/1024"]; long = real["longLine/" kind "/1048576"]
    if (short && long)
      printf "| classifier, one 1 MiB line against one 1 KiB line (%s) | %.1f µs and %.0f µs | %.0f× for 1024× the bytes | ≤ 1024× (linear) | %s |\n",
        kind, short, long, long / short, verdict(long / short <= 1024)
  }
}

# SPDX-License-Identifier: Apache-2.0
# Reads the CSV files that scripts/bench.sh writes, takes for every benchmark
# the median of its runs over all files (the aggregate rows are left out),
# and prints the ratios between benchmarks against the goals, as Markdown.

BEGIN { FS = "," }

function verdict(ok) { return ok ? "met" : "NOT met" }
function fmt(x) { return sprintf(x >= 100 ? "%.0f" : x >= 10 ? "%.1f" : "%.2f", x) }

# Keeps one run's value of `what` for `name`.
function keep(what, name, value,    key) {
  key = what SUBSEP name
  values[key, ++count[key]] = value
}

# The median of the values kept of `what` for `name`; 0 if none.
function median(what, name,    key, n, i, j, v, sorted) {
  key = what SUBSEP name
  n = count[key]
  if (!n) return 0
  for (i = 1; i <= n; ++i) {
    v = values[key, i]
    for (j = i - 1; j >= 1 && sorted[j] > v; --j) sorted[j + 1] = sorted[j]
    sorted[j + 1] = v
  }
  return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
}

FNR == 1 {
  delete column
  for (i = 1; i <= NF; ++i) { h = $i; gsub(/"/, "", h); column[h] = i }
  next
}
{
  name = $1
  gsub(/"/, "", name)
  if (name ~ /_(mean|median|stddev|cv)$/) next
  sub(/\/manual_time$/, "", name)
  sub(/\/iterations:[0-9]+/, "", name)
  for (what in column) {
    if (what == "name" || what == "label" || what == "time_unit" || $(column[what]) == "") continue
    keep(what, name, $(column[what]) + 0)
  }
}

END {
  print "| Subject | Figure | Ratio | Goal | |"
  print "|---|---|---|---|---|"
  for (size = 0; size < 2; ++size) {
    kind = size ? "large" : "small"
    for (p = 1; p <= 4; p *= 2) {
      key = kind "/producers:" p
      ao = median("items_per_second", "throughput_active_object/" key)
      plain = median("items_per_second", "throughput_plain_queue/" key)
      asio = median("items_per_second", "throughput_asio/" key)
      if (!ao || !plain || !asio) continue
      printf "| posts/s, %s callables, %d producer%s | %.2f M/s (plain %.2f, Asio %.2f) | %s× plain, %s× Asio | ≥ 1.5× plain, ≥ 1.0× Asio | %s |\n",
        kind, p, (p > 1 ? "s" : ""), ao / 1e6, plain / 1e6, asio / 1e6,
        fmt(ao / plain), fmt(ao / asio), verdict(ao >= 1.5 * plain && ao >= asio)
    }
  }
  ao = median("p50_us", "handOff/active_object"); bare = median("p50_us", "handOff/cv_ping_pong"); asio = median("p50_us", "handOff/asio")
  if (ao && bare && asio)
    printf "| hand-off to an idle worker, p50 (p99) | %.2f µs (%.1f); ping-pong %.2f (%.1f); Asio %.2f (%.1f) | %s× ping-pong, %s× Asio | ≤ 1.2× ping-pong, ≤ 1.0× Asio | %s |\n",
      ao, median("p99_us", "handOff/active_object"), bare, median("p99_us", "handOff/cv_ping_pong"), asio, median("p99_us", "handOff/asio"),
      fmt(ao / bare), fmt(ao / asio), verdict(ao <= 1.2 * bare && ao <= asio)
  e2e = median("p50_us", "BM_JamRecordToClient"); alone = median("p50_us", "BM_HandOffAlone")
  if (e2e && alone)
    printf "| jam record → client's onErrorLocations, p50 (p99) | %.2f µs (%.1f); hand-off alone %.2f (%.1f) | %s× hand-off | ≤ 1.5× | %s |\n",
      e2e, median("p99_us", "BM_JamRecordToClient"), alone, median("p99_us", "BM_HandOffAlone"), fmt(e2e / alone), verdict(e2e <= 1.5 * alone)
  if (median("items_per_second", "BM_JamRecordsPerSecond"))
    printf "| jam records end to end, back to back | %.2f M records/s | | | |\n", median("items_per_second", "BM_JamRecordsPerSecond") / 1e6
  if (count["cpu_us" SUBSEP "BM_IdleModuleCpu"])
    printf "| started module, 3 s idle | %.0f µs CPU in the whole process | %.4f %% of one processor | no CPU (blocks) | %s |\n",
      median("cpu_us", "BM_IdleModuleCpu"), median("cpu_us", "BM_IdleModuleCpu") / 3e4, verdict(median("cpu_us", "BM_IdleModuleCpu") < 3e4)
  gated = median("bytes_per_second", "BM_Log_Gated"); every = median("bytes_per_second", "BM_Log_EveryPrecompiledPattern")
  naive = median("bytes_per_second", "BM_Log_CompilingEachTime"); std_re = median("bytes_per_second", "BM_Log_StdRegexEveryPattern")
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
    short = median("real_time", "longLine/" kind "/1024"); long = median("real_time", "longLine/" kind "/1048576")
    if (short && long)
      printf "| classifier, one 1 MiB line against one 1 KiB line (%s) | %.1f µs and %.0f µs | %.0f× for 1024× the bytes | ≤ 1024× (linear) | %s |\n",
        kind, short, long, long / short, verdict(long / short <= 1024)
  }
}

#!/usr/bin/env bash
# Builds the benchmarks with the release preset and runs the whole set: the
# active object against Asio and a plain queue, the loaded module end to end
# and idle, and the classifier against the forms it replaces. Each benchmark
# is repeated and its median kept; the raw results land in
# build/release/bench-results/ and a table of the ratios against the goals is
# printed at the end (bench/README.md says how to read it).
#
#   scripts/bench.sh              # about three minutes
#   REPETITIONS=3 scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=${REPETITIONS:-5}
scripts/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target ao_bench e2e_bench bootrom_bench module_bench

out=build/release/bench-results
mkdir -p "$out"
# One CSV file per family: the CSV reporter wants the same counters in every
# row of a run.
run() {
  local binary=$1 family=$2 filter=$3
  echo "=== $binary $filter" >&2
  "build/release/bin/$binary" --benchmark_filter="$filter" \
    --benchmark_repetitions="$repetitions" --benchmark_report_aggregates_only=true \
    --benchmark_format=csv >"$out/$family.csv"
}
run ao_bench throughput '^throughput_'
run ao_bench hand-off '^handOff/'
run e2e_bench e2e-latency 'BM_JamRecordToClient|BM_HandOffAlone'
run e2e_bench e2e-rate 'BM_JamRecordsPerSecond'
run e2e_bench idle 'BM_IdleModuleCpu'
run bootrom_bench classifier-log 'BM_Log_'
run bootrom_bench classifier-lines 'longLine'
run module_bench module-core '.'

{
  echo "machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  echo "command: scripts/bench.sh (medians of $repetitions repetitions), $(date -u +%Y-%m-%d)"
  echo
  awk -f scripts/bench_summary.awk "$out"/throughput.csv "$out"/hand-off.csv \
    "$out"/e2e-latency.csv "$out"/e2e-rate.csv "$out"/idle.csv \
    "$out"/classifier-log.csv "$out"/classifier-lines.csv
} | tee "$out/summary.md"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmarks with the release preset and runs the whole set: the
# active object against Asio and a plain queue, the loaded module end to end
# and idle, the classifier against the forms it replaces, and raxas-host
# replaying a long scenario against an earlier commit's (bench-replay.sh), and
# raxas-host test against a loop of replays (bench-test.sh), and raxas-host
# serve's ScannerStatus beside nginx and a bare Beast server, with wrk
# (bench/serve-peers.sh). Every benchmark
# runs in several processes, several times in each: where the threads land on
# a shared machine changes the figures from process to process, so the table
# is made of the medians over all of those runs. The raw results land in
# build/release/bench-results/ and the table of the ratios against the goals
# is printed at the end (bench/README.md says how to read it).
#
#   scripts/bench.sh                           # about fifteen minutes
#   PROCESSES=5 REPETITIONS=3 scripts/bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

processes=${PROCESSES:-3}
repetitions=${REPETITIONS:-3}
scripts/deps.sh test
cmake --preset release >/dev/null
cmake --build --preset release --target ao_bench e2e_bench bootrom_bench module_bench

out=build/release/bench-results
mkdir -p "$out"
# One CSV file per family and process: the CSV reporter wants the same
# counters in every row of a run.
run() {
  local binary=$1 family=$2 filter=$3 p
  for ((p = 1; p <= processes; ++p)); do
    echo "=== $binary $filter ($p of $processes)" >&2
    "build/release/bin/$binary" --benchmark_filter="$filter" \
      --benchmark_repetitions="$repetitions" --benchmark_format=csv >"$out/$family.$p.csv"
  done
}
rm -f "$out"/*.csv
run ao_bench throughput '^throughput_'
run ao_bench hand-off '^handOff/'
run e2e_bench e2e-latency 'BM_JamRecordToClient|BM_HandOffAlone'
run e2e_bench e2e-rate 'BM_JamRecordsPerSecond'
run e2e_bench idle 'BM_IdleModuleCpu'
run bootrom_bench classifier-log 'BM_Log_'
run bootrom_bench classifier-lines 'longLine'
run module_bench module-core '.'
# The replay compares two programs, not benchmark rows: its own table; so
# does raxas-host test against a loop of replays.
scripts/bench-replay.sh >&2
scripts/bench-test.sh >&2
bench/serve-peers.sh >&2

{
  echo "machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  echo "command: scripts/bench.sh, medians of $processes processes × $repetitions runs, $(date -u +%Y-%m-%d)"
  echo
  awk -f scripts/bench_summary.awk "$out"/*.csv
  echo
  echo "raxas-host replay (scripts/bench-replay.sh):"
  echo
  cat "$out/replay.md"
  echo
  echo "raxas-host test (scripts/bench-test.sh):"
  echo
  cat "$out/test.md"
  echo
  echo "raxas-host serve beside nginx and a bare Beast server (bench/serve-peers.sh):"
  echo
  cat "$out/serve-peers.md"
} | tee "$out/summary.md"

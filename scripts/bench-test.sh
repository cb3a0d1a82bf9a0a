#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Times raxas-host test, built with the release preset, in one run with the
# runs of each side alternating:
#
#  - 1,000 generated scenario files of 100 lines each (FILES, LINES), with
#    expect lines: `raxas-host test DIR` against a shell loop that runs
#    `raxas-host FILE` on each file, on every processor of the machine and
#    on two (taskset -c 0,1; raxas-host test then runs two at once, from its
#    affinity mask, and four with -j 4);
#  - the cost of checking expect lines: the same files, and one large file
#    of 80,000 lines (BIG blocks of eight), replayed with their expect lines
#    and with them taken out (the same commands, nothing recorded).
#
# Every run is checked: raxas-host test must pass every file, the loop must
# exit 0 for every file. The table lands in build/release/bench-results/test.md.
#
#   scripts/bench-test.sh                    # about two minutes
#   RUNS=3 FILES=200 scripts/bench-test.sh
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${RUNS:-5}
files=${FILES:-1000}
big=${BIG:-10000}

cmake --preset release >/dev/null
cmake --build --preset release -j 6 --target raxas-host raxas_scannererror >/dev/null
host=$PWD/build/release/bin/raxas-host
out=build/release/bench-results
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One block of eight lines, four commands each followed by what it causes;
# the jam's bit and code differ from file to file.
bits=(0x0001 0x0004 0x0008 0x0010 0x0040 0x0080)
codes=(300801 300802 300803 300804 300805 300806)
block() { # INDEX
  local k=$(($1 % 6))
  printf '%s\n' "jam ${bits[$k]}" "expect onErrorLocations client=1 codes=[${codes[$k]}]" \
    "jam 0" "expect onErrors client=1 errors=[]" \
    "cover 2" "expect codes client=1 [310801]" \
    "cover 0" "expect errors client=1 []"
}
scenario() { # INDEX BLOCKS: 4 + 8 * BLOCKS lines
  echo start
  echo subscribe
  echo "expect confirmed phase=startModule"
  for ((b = 0; b < $2; ++b)); do block "$(($1 + b))"; done
  echo shutdown
}
mkdir -p "$work/checked" "$work/plain"
blocks=$(((${LINES:-100} - 4) / 8))
for ((i = 0; i < files; ++i)); do
  name=$(printf 'file-%04d.scenario' "$i")
  scenario "$i" "$blocks" >"$work/checked/$name"
  grep -v '^expect' "$work/checked/$name" >"$work/plain/$name"
done
scenario 0 "$big" >"$work/big-checked.scenario"
grep -v '^expect' "$work/big-checked.scenario" >"$work/big-plain.scenario"
lines=$(wc -l <"$work/checked/file-0000.scenario")

# The sides, each a command that must succeed.
loop() { # DIR: raxas-host on every file, one after the other
  local f
  for f in "$1"/*.scenario; do "$host" "$f" >/dev/null || return 1; done
}
test_all() { "$host" test "$@" >"$work/test.out" || { cat "$work/test.out" >&2; return 1; }; }
export -f loop test_all
export host work

# seconds COMMAND...: the wall time of one run; fails when the command does.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f\n", b - a }'
}

# side-by-side NAME-A NAME-B -- COMMAND-A -- COMMAND-B: RUNS runs of each,
# alternating; appends "name mean sd" lines for both to $work/results.
side_by_side() {
  local a=$1 b=$2
  shift 3
  local first=() second=()
  while [ "$1" != -- ]; do first+=("$1"); shift; done
  shift
  second=("$@")
  "${first[@]}" >/dev/null
  "${second[@]}" >/dev/null  # warm-up
  : >"$work/a.times"
  : >"$work/b.times"
  for ((r = 0; r < runs; ++r)); do
    seconds "${first[@]}" >>"$work/a.times"
    seconds "${second[@]}" >>"$work/b.times"
  done
  for side in a b; do
    name=$a
    [ "$side" = b ] && name=$b
    awk -v n="$name" '{ s += $1; q += $1 * $1; k++ }
      END { m = s / k; v = q / k - m * m; if (v < 0) v = 0; printf "%s\t%.3f\t%.3f\n", n, m, sqrt(v) }' \
      "$work/$side.times" >>"$work/results"
  done
}

: >"$work/results"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
all=$(nproc)
side_by_side "test, $all processors" "loop, $all processors" -- \
  test_all "$work/checked" -- loop "$work/checked"
side_by_side "test, 2 processors" "loop, 2 processors" -- \
  taskset -c 0,1 bash -c 'test_all "$work/checked"' -- taskset -c 0,1 bash -c 'loop "$work/checked"'
# A file's raxas-host mostly waits for the module's threads: two files a
# processor keep both busier.
side_by_side "test -j 4, 2 processors" "loop, 2 processors" -- \
  taskset -c 0,1 bash -c 'test_all -j 4 "$work/checked"' -- taskset -c 0,1 bash -c 'loop "$work/checked"'
side_by_side "test, expect lines" "test, none (--allow-empty)" -- \
  test_all "$work/checked" -- test_all --allow-empty "$work/plain"
side_by_side "replay of $((big * 8 + 4)) lines, expect lines" "replay, none" -- \
  bash -c '"$host" "$work/big-checked.scenario" >/dev/null' -- \
  bash -c '"$host" "$work/big-plain.scenario" >/dev/null'
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

{
  echo "machine: $all processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  echo "command: scripts/bench-test.sh, $runs runs of each side alternating, $files files of $lines lines, $(date -u +%Y-%m-%d)"
  echo "load average (1, 5, 15 min): $load_before before, $load_after after"
  echo
  echo "| run | mean (s) | σ (s) | ratio |"
  echo "|---|---|---|---|"
  awk -F'\t' '{ name[NR] = $1; mean[NR] = $2; sd[NR] = $3 }
    END {
      for (i = 1; i <= NR; i += 2) {
        printf "| %s | %.3f | %.3f | |\n", name[i], mean[i], sd[i]
        printf "| %s | %.3f | %.3f | %.2f× the first |\n", name[i + 1], mean[i + 1], sd[i + 1], mean[i + 1] / mean[i]
      }
    }' "$work/results"
} | tee "$out/test.md"

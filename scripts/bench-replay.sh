#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Replays one generated scenario with this tree's raxas-host and with the
# raxas-host of a reference commit (4e5ce85 unless BASELINE names another),
# both built with the release preset, side by side in one run:
#
#  - the time of a 100,000-command mix (COMMANDS), hyperfine's mean and
#    spread over RUNS runs of each (5 unless given), with the ratio;
#  - that both wrote the same events, byte for byte;
#  - the peak resident memory (/usr/bin/time -v) at 10,000, 100,000 and
#    1,000,000 commands (SIZES), to show that it does not grow with the
#    scenario.
#
# The reference is built once in a temporary git worktree under
# build/replay-baseline/; its bin folder is kept in
# build/replay-baseline-<commit>/ and the worktree removed. The table lands
# in build/release/bench-results/replay.md.
#
#   scripts/bench-replay.sh                 # about two minutes
#   RUNS=3 SIZES="10000 100000" scripts/bench-replay.sh
set -euo pipefail
cd "$(dirname "$0")/.."

baseline=${BASELINE:-4e5ce85}
commands=${COMMANDS:-100000}
runs=${RUNS:-5}
sizes=${SIZES:-10000 100000 1000000}
seed=${SEED:-1}

scripts/deps.sh test
cmake --preset release >/dev/null
cmake --build --preset release --target raxas-host raxas_scannererror

commit=$(git rev-parse --short=12 "$baseline^{commit}")
kept=build/replay-baseline-$commit
if [ ! -x "$kept/raxas-host" ]; then
  tree=build/replay-baseline
  cleanup() { git worktree remove --force "$tree" 2>/dev/null || true; }
  trap cleanup EXIT
  cleanup
  git worktree add --detach "$tree" "$commit" >/dev/null
  cmake -S "$tree" --preset release -DRAXAS_BUILD_TESTS=OFF -DRAXAS_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$tree/build/release" --target raxas-host raxas_scannererror
  rm -rf "$kept"
  # Everything the program loads sits beside it (a RUNPATH of $ORIGIN).
  cp -a "$tree/build/release/bin" "$kept"
  cleanup
  trap - EXIT
fi

current=build/release/bin/raxas-host
reference=$kept/raxas-host
out=build/release/bench-results
work=build/release/replay-work
mkdir -p "$out" "$work"

scenario() { # COMMANDS -> file name (made again when the generator is newer)
  local file=$work/mix-$1-seed$seed.scenario
  if [ ! -s "$file" ] || [ bench/replay-scenario.awk -nt "$file" ]; then
    awk -v COMMANDS="$1" -v SEED="$seed" -f bench/replay-scenario.awk >"$file"
  fi
  echo "$file"
}

mix=$(scenario "$commands")
"$reference" "$mix" >"$work/then.jsonl"
"$current" "$mix" >"$work/now.jsonl"
if cmp -s "$work/then.jsonl" "$work/now.jsonl"; then
  same="yes ($(wc -l <"$work/now.jsonl") lines, $(wc -c <"$work/now.jsonl") bytes)"
else
  same=no
  cmp "$work/then.jsonl" "$work/now.jsonl" || true
fi

hyperfine --runs "$runs" --warmup 1 --export-json "$work/hyperfine.json" \
  -n "$commit" "$reference $mix > $work/then.jsonl" \
  -n "this tree" "$current $mix > $work/now.jsonl"

peak() { # PROGRAM SCENARIO -> KiB; fails when the program does
  local report status=0
  report=$(/usr/bin/time -v "$1" "$2" 2>&1 >/dev/null) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$1 failed on $2 (exit $status)" >&2
    return 1
  fi
  awk -F': ' '/Maximum resident/ {print $2}' <<<"$report"
}

{
  echo "machine: $(nproc) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  echo "command: scripts/bench-replay.sh, $runs runs of each, seed $seed, $(date -u +%Y-%m-%d)"
  echo
  echo "| $commands commands | mean | σ | per command |"
  echo "|---|---|---|---|"
  awk -v n="$commands" '
    /"command":/ { sub(/.*"command": "/, ""); sub(/".*/, ""); name = $0 }
    /"mean":/ { gsub(/[^0-9.e-]/, "", $2); mean[name] = $2; order[++k] = name }
    /"stddev":/ { gsub(/[^0-9.e-]/, "", $2); sd[name] = $2 }
    END {
      for (i = 1; i <= k; ++i) {
        c = order[i]
        printf "| %s | %.2f s | %.2f s | %.1f µs |\n", c, mean[c], sd[c], mean[c] / n * 1e6
      }
      printf "\nspeed-up: %.1f×\n", mean[order[1]] / mean[order[2]]
    }' "$work/hyperfine.json"
  echo "same output: $same"
  echo
  echo "| commands | peak RSS $commit | peak RSS this tree |"
  echo "|---|---|---|"
  for n in $sizes; do
    file=$(scenario "$n")
    then_kib=$(peak "$reference" "$file")
    now_kib=$(peak "$current" "$file")
    echo "| $n | $then_kib KiB | $now_kib KiB |"
  done
} | tee "$out/replay.md"
# Figures of programs that wrote different output compare nothing.
if [ "$same" = no ]; then
  echo "error: $commit and this tree wrote different output" >&2
  exit 1
fi

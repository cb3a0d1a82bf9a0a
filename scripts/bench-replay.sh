#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Replays generated scenarios with this tree's raxas-host and with the
# raxas-host of a reference commit (4e5ce85 unless BASELINE names another),
# both built with the release preset, side by side in one run:
#
#  - the time and the processor time (user + system) of a 100,000-command
#    mix (COMMANDS) in four cases, RUNS runs of each program (5 unless
#    given), the two programs alternating run by run:
#      idle     nothing of the benchmark's beside it;
#      loaded   every processor the script may use but one kept busy by a
#               busy loop of the benchmark's own (N - 1 of them);
#      2 cpus   pinned to the first two processors the script may use
#               (taskset), nothing else started;
#      1 cpu    pinned to the first of them;
#    with the ratios of the median and mean times, each program's processor time per
#    command, and the load average before and after each case (other work
#    on the machine counts in it: say so where the figures are quoted);
#  - that both wrote the same events, byte for byte, on that mix and on
#    mixes of CLIENT_COMMANDS commands (100,000 unless given) with 1, 5 and
#    100 clients (CLIENT_MIXES);
#  - the peak resident memory (/usr/bin/time -v) at 10,000, 100,000 and
#    1,000,000 commands (SIZES), to show that it does not grow with the
#    scenario.
#
# The reference is built once by scripts/baseline.sh (in a temporary git
# worktree under /tmp); its bin folder is kept in build/baseline-<commit>/.
# The tables land in build/release/bench-results/replay.md. Different output
# from the two programs, or a failed run, fails the script.
#
#   scripts/bench-replay.sh                 # six minutes idle; far longer on a busy machine
#   RUNS=3 SIZES="10000 100000" CLIENT_MIXES="1 5" scripts/bench-replay.sh
#   CASES="idle 1cpu" scripts/bench-replay.sh
set -euo pipefail
cd "$(dirname "$0")/.."

baseline=${BASELINE:-4e5ce85}
commands=${COMMANDS:-100000}
runs=${RUNS:-5}
sizes=${SIZES:-10000 100000 1000000}
seed=${SEED:-1}
cases=${CASES:-idle loaded 2cpus 1cpu}
client_mixes=${CLIENT_MIXES:-1 5 100}
client_commands=${CLIENT_COMMANDS:-100000}

scripts/deps.sh test
cmake --preset release >/dev/null
# Other work may share the machine: a few compile jobs at a time.
jobs=${JOBS:-6}
cmake --build --preset release -j "$jobs" --target raxas-host raxas_scannererror

commit=$(git rev-parse --short=12 "$baseline^{commit}")
kept=$(scripts/baseline.sh "$commit" "$jobs")

current=build/release/bin/raxas-host
reference=$kept/raxas-host
out=build/release/bench-results
work=build/release/replay-work
mkdir -p "$out" "$work"

scenario() { # COMMANDS [CLIENTS] -> file name (made again when the generator is newer)
  local clients=${2:-3}
  local file=$work/mix-$1-seed$seed-clients$clients.scenario
  if [ ! -s "$file" ] || [ bench/replay-scenario.awk -nt "$file" ]; then
    awk -v COMMANDS="$1" -v SEED="$seed" -v CLIENTS="$clients" \
      -f bench/replay-scenario.awk >"$file"
  fi
  echo "$file"
}

# The processors this script may use, in order (its affinity list).
mapfile -t allowed < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; ++c) print c }')
processors=${#allowed[@]}

# Busy loops of the benchmark's own, one per processor but one; stopped by
# their process ids when the case ends (or the script does).
busy=()
stop_busy() {
  if [ ${#busy[@]} -ne 0 ]; then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
  busy=()
}
trap stop_busy EXIT
trap 'exit 143' TERM INT # through the EXIT trap
start_busy() {
  local i
  for ((i = 1; i < processors; ++i)); do
    sh -c 'while :; do :; done' &
    busy+=("$!")
  done
  sleep 1 # let the load settle on the processors
}

# Runs PROGRAM on SCENARIO with the case's prefix; prints "real user system"
# in seconds. Fails when the program does.
timed() { # PREFIX... -- PROGRAM SCENARIO OUTPUT
  local prefix=()
  while [ "$1" != -- ]; do prefix+=("$1"); shift; done
  shift
  local TIMEFORMAT='%3R %3U %3S' status=0 report
  report=$({ time "${prefix[@]}" "$1" "$2" >"$3" 2>/dev/null; } 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    echo "$1 failed on $2 (exit $status)" >&2
    return 1
  fi
  echo "$report"
}

mix=$(scenario "$commands")
warmup=$(scenario 1000)
declare -A same
check_same() { # LABEL SCENARIO
  local then_sum now_sum count
  then_sum=$("$reference" "$2" 2>/dev/null | sha256sum)
  now_sum=$("$current" "$2" 2>/dev/null | sha256sum)
  count=$("$current" "$2" 2>/dev/null | wc -lc | awk '{ printf "%d lines, %d bytes", $1, $2 }')
  if [ "$then_sum" = "$now_sum" ]; then
    same[$1]="yes ($count)"
  else
    same[$1]="NO"
  fi
}
check_same "the project's mix ($commands commands, 3 clients)" "$mix"
for clients in $client_mixes; do
  check_same "$client_commands commands, $clients client(s)" "$(scenario "$client_commands" "$clients")"
done

results=$work/cases.txt
: >"$results"
for case in $cases; do
  prefix=(env)
  case $case in
    idle) ;;
    loaded) start_busy ;;
    2cpus)
      if [ "$processors" -lt 2 ]; then
        echo "skipping 2cpus: this script may use only $processors processor(s)" >&2
        continue
      fi
      prefix=(taskset -c "${allowed[0]},${allowed[1]}") ;;
    1cpu) prefix=(taskset -c "${allowed[0]}") ;;
    *) echo "unknown case: $case" >&2; exit 2 ;;
  esac
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  # A short run of each first, not counted: libraries loaded and cached.
  timed "${prefix[@]}" -- "$reference" "$warmup" "$work/then.jsonl" >/dev/null
  timed "${prefix[@]}" -- "$current" "$warmup" "$work/now.jsonl" >/dev/null
  for ((run = 1; run <= runs; ++run)); do
    then_times=$(timed "${prefix[@]}" -- "$reference" "$mix" "$work/then.jsonl")
    now_times=$(timed "${prefix[@]}" -- "$current" "$mix" "$work/now.jsonl")
    printf '%s then %s\n%s now %s\n' "$case" "$then_times" "$case" "$now_times" >>"$results"
  done
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "$case load $load_before / $load_after" >>"$results"
  if ! cmp -s "$work/then.jsonl" "$work/now.jsonl"; then
    same["the project's mix, case $case"]=NO
  fi
  stop_busy
done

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
  echo "machine: $(nproc --all) processors ($processors for this script), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  echo "command: scripts/bench-replay.sh, $runs alternating runs of each program in each case, seed $seed, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "loaded: $((processors - 1)) busy loops of the benchmark's own; 2 cpus: taskset -c ${allowed[0]},${allowed[1]:-}; 1 cpu: taskset -c ${allowed[0]}"
  echo
  echo "| $commands commands | load avg before / after | $commit median (mean, σ) | this tree median (mean, σ) | speed-up, medians (means) | processor time per command, $commit | this tree | ratio |"
  echo "|---|---|---|---|---|---|---|---|"
  awk -v n="$commands" '
    $2 == "load" { load[$1] = $3 " " $4 " " $5 " / " $7 " " $8 " " $9; next }
    {
      k = $1 SUBSEP $2
      if (!(($1) in seen)) { seen[$1] = 1; order[++cases] = $1 }
      x[k, ++count[k]] = $3; sum[k] += $3; sq[k] += $3 * $3; cpu[k] += $4 + $5
    }
    function mean(k) { return sum[k] / count[k] }
    function sd(k,  m, v) { m = mean(k); v = sq[k] / count[k] - m * m; return v > 0 ? sqrt(v) : 0 }
    function median(k,  i, j, t, m, v) {
      m = count[k]
      for (i = 1; i <= m; ++i) v[i] = x[k, i]
      for (i = 2; i <= m; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
    }
    END {
      for (i = 1; i <= cases; ++i) {
        c = order[i]; t = c SUBSEP "then"; w = c SUBSEP "now"
        tc = cpu[t] / count[t] / n * 1e6; wc = cpu[w] / count[w] / n * 1e6
        printf "| %s | %s | %.2f s (%.2f, %.2f) | %.3f s (%.3f, %.3f) | %.1f× (%.1f×) | %.1f µs | %.1f µs | %.2f |\n",
          c, load[c], median(t), mean(t), sd(t), median(w), mean(w), sd(w),
          median(t) / median(w), mean(t) / mean(w), tc, wc, wc / tc
      }
    }' "$results"
  echo
  echo "| same output as $commit | |"
  echo "|---|---|"
  for label in "${!same[@]}"; do echo "| $label | ${same[$label]} |"; done | sort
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
for label in "${!same[@]}"; do
  if [ "${same[$label]}" = NO ]; then
    echo "error: $commit and this tree wrote different output ($label)" >&2
    exit 1
  fi
done

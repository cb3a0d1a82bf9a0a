#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the libFuzzer targets (clang, ASan and UBSan) and runs each one,
# time-boxed, from its committed seed corpus. Any crash, sanitizer report,
# leak, timeout or out-of-memory fails the run.
#
#   scripts/fuzz.sh            each target for FUZZ_SECONDS (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
cmake --preset fuzz -DRAXAS_WERROR=ON >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

status=0
for dir in fuzz/*/; do
  name=$(basename "$dir")
  bin=build/fuzz/bin/${name}_fuzz
  [ -x "$bin" ] || continue
  work=$(mktemp -d)
  cp -r "$dir/corpus/." "$work/" 2>/dev/null || true
  # A target's inputs may be longer than libFuzzer's default: its max_len file says how long.
  max_len=()
  [ -f "$dir/max_len" ] && max_len=(-max_len="$(cat "$dir/max_len")")
  echo "=== fuzz $name: ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "${max_len[@]}" \
       -print_final_stats=1 "$work" "$dir/corpus" 2>"build/fuzz/$name.log"; then
    status=1
    tail -n 40 "build/fuzz/$name.log"
  else
    grep -E '^stat::number_of_executed_units|^Done' "build/fuzz/$name.log" || true
  fi
  rm -rf "$work"
done
exit $status

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds raxas-host of a reference commit with the release preset, once, and
# prints the folder that holds its bin/ (build/baseline-<commit>/, kept for
# the next run). The build happens in a temporary git worktree under /tmp,
# removed afterwards. Used by the benchmarks that compare this tree with an
# earlier one.
#
#   kept=$(scripts/baseline.sh COMMIT [JOBS])   # JOBS compile jobs (6)
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -lt 1 ] || [ "$1" = --help ] || [ "$1" = -h ]; then
  echo "usage: scripts/baseline.sh COMMIT [JOBS]" >&2
  [ $# -ge 1 ] && exit 0
  exit 64
fi
commit=$(git rev-parse --short=12 "$1^{commit}")
jobs=${2:-6}
kept=build/baseline-$commit
if [ ! -x "$kept/raxas-host" ]; then
  tree=$(mktemp -d /tmp/raxas-baseline.XXXXXX)
  cleanup() {
    git worktree remove --force "$tree" 2>/dev/null || true
    rm -rf "$tree"
  }
  trap cleanup EXIT
  git worktree add --detach "$tree" "$commit" >/dev/null
  cmake -S "$tree" --preset release -DRAXAS_BUILD_TESTS=OFF -DRAXAS_BUILD_BENCHMARKS=OFF >/dev/null
  # The build's progress goes to standard error: standard output is the answer.
  cmake --build "$tree/build/release" -j "$jobs" --target raxas-host raxas_scannererror >&2
  rm -rf "$kept"
  # Everything the program loads sits beside it (a RUNPATH of $ORIGIN).
  cp -a "$tree/build/release/bin" "$kept"
fi
echo "$kept"

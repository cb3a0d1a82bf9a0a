#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the project and runs every test suite, from a fresh Debian machine on:
# installs what is missing, then the g++ build, the clang++ builds under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer,
# the Debian package's test (packaging/test_package.sh), the status page's
# tests in a real browser (scripts/browser-test.sh) and the time-boxed
# fuzzing runs. Exits non-zero on any failure.
#
#   scripts/test.sh                 everything
#   scripts/test.sh dev tsan        only the named stages (dev, asan-ubsan, tsan, package, browser, fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(dev asan-ubsan tsan package browser fuzz)
jobs=$(nproc)

run_preset() {
  local preset=$1
  echo "=== $preset: configure, build, test"
  cmake --preset "$preset" -DRAXAS_WERROR=ON >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
}

for stage in "${stages[@]}"; do
  case "$stage" in
    dev|asan-ubsan|tsan|clang|release) run_preset "$stage" ;;
    package) packaging/test_package.sh ;;
    browser) scripts/browser-test.sh ;;
    fuzz) scripts/fuzz.sh ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
echo "=== all stages passed: ${stages[*]}"

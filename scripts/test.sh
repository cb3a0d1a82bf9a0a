#!/usr/bin/env bash
# Builds the project and runs every test suite, from a fresh Debian machine on:
# installs what is missing, then the g++ build, the clang++ builds under
# AddressSanitizer with UndefinedBehaviorSanitizer and under ThreadSanitizer,
# and the time-boxed fuzzing runs. Exits non-zero on any failure.
#
#   scripts/test.sh                 everything
#   scripts/test.sh dev tsan        only the named stages (dev, asan-ubsan, tsan, fuzz, browser)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(dev asan-ubsan tsan fuzz browser)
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
    fuzz)
      if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh; else echo "=== fuzz: no fuzz targets yet"; fi ;;
    browser) scripts/browser-test.sh ;;
    *) echo "unknown stage: $stage" >&2; exit 2 ;;
  esac
done
echo "=== all stages passed: ${stages[*]}"

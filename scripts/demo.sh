#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Shows the module at work: installs what building and running need (not the
# test toolchain: scripts/deps.sh build), builds with the dev preset the
# module and both tools (raxas-host and bootrom-classify, which the README's
# examples call), and replays the first example, a paper jam that the engine
# clears. The tests and benchmarks are configured only where their libraries
# are installed already. Any further arguments go to raxas-host, for instance
# --trace-level 2.
#
#   scripts/demo.sh
#   scripts/demo.sh --trace-level 2
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build

tests=ON
for p in libgtest-dev libgmock-dev libbenchmark-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || tests=OFF
done
cmake --preset dev -DRAXAS_BUILD_TESTS=$tests -DRAXAS_BUILD_BENCHMARKS=$tests >/dev/null
cmake --build --preset dev --target raxas-host raxas_scannererror bootrom-classify

example=examples/01-jam-cleared-by-engine.scenario
echo "=== raxas-host $example"
sed -n '/^#/!q;s/^# \{0,1\}/  /p' "$example"
echo
exec build/dev/bin/raxas-host "$@" "$example"

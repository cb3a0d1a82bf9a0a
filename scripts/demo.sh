#!/usr/bin/env bash
# Shows the module at work: installs what is missing, builds raxas-host and
# the module with the dev preset, and replays the first example, a paper jam
# that the engine clears. Any further arguments go to raxas-host, for
# instance --trace-level 2.
#
#   scripts/demo.sh
#   scripts/demo.sh --trace-level 2
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh

cmake --preset dev >/dev/null
cmake --build --preset dev --target raxas-host raxas_scannererror

example=examples/01-jam-cleared-by-engine.scenario
echo "=== raxas-host $example"
sed -n '/^#/!q;s/^# \{0,1\}/  /p' "$example"
echo
exec build/dev/bin/raxas-host "$@" "$example"

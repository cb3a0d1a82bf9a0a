#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What a Prometheus scrape of one device costs raxas-host serve (GET /metrics
# against GET /api/state, in alternating rounds), and 100 scrapes a second:
# bench/scrape_bench.cpp, built with the release preset, run as it is and
# pinned to two processors (taskset -c 0,1; the host it starts inherits it),
# each with the machine's load (uptime) before and after. The tables go into
# bench/README.md and docs/fleet/README.md.
#
#   scripts/bench-scrape.sh [ROUNDS [REQUESTS_PER_ROUND [RATE_SECONDS]]]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset release >/dev/null
cmake --build --preset release --target scrape_bench raxas-host raxas_scannererror >/dev/null
for how in unpinned pinned; do
  echo "### $how"
  echo "load before: $(uptime | sed 's/.*load average: //')"
  if [ "$how" = pinned ]; then
    taskset -c 0,1 build/release/bin/scrape_bench "$@"
  else
    build/release/bin/scrape_bench "$@"
  fi
  echo "load after: $(uptime | sed 's/.*load average: //')"
done

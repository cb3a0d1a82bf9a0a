#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Lighthouse's performance and accessibility figures of the status page in
# the jam state (one subscribed client, jam bit 2), for another raxas-host
# (the page before a change) and this tree's, side by side in one run:
# ROUNDS rounds (3), each running both pages under the mobile and the
# desktop profile, the order of the two pages alternating from round to
# round; the table gives the medians of the rounds. Lighthouse 12.2.3 is
# installed as bench/lighthouse/package-lock.json pins it (npm ci, no
# browser download) and drives Debian's Chromium, headless.
#
#   bench/lighthouse.sh BEFORE_RAXAS_HOST [AFTER_RAXAS_HOST]
#   taskset -c 0,1 bench/lighthouse.sh ...      the same, on two processors
#
# AFTER_RAXAS_HOST defaults to build/release/bin/raxas-host. The raw
# reports land in build/lighthouse/.
set -euo pipefail
cd "$(dirname "$0")/.."

before=$(realpath "${1:?usage: bench/lighthouse.sh BEFORE_RAXAS_HOST [AFTER_RAXAS_HOST]}")
after=$(realpath "${2:-build/release/bin/raxas-host}")
rounds=${ROUNDS:-3}
chromium=$(command -v chromium) || { echo "chromium is not installed (scripts/deps.sh test)" >&2; exit 1; }
out=$PWD/build/lighthouse
mkdir -p "$out"

(cd bench/lighthouse && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
lighthouse=$PWD/bench/lighthouse/node_modules/.bin/lighthouse

scenario=$out/jam.scenario
printf 'subscribe\njam 0x0004\n' > "$scenario"

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

# Starts a host on a free loopback port; prints its URL once it listens.
start_host() {
  local binary=$1 name=$2
  "$binary" serve --listen 127.0.0.1:0 "$scenario" > "$out/$name.events" 2> "$out/$name.stderr" &
  pids+=($!)
  for _ in $(seq 100); do
    if url=$(head -n 1 "$out/$name.events" | sed -n 's/.*"url":"\([^"]*\)".*/\1/p') && [ -n "$url" ]; then
      echo "$url"
      return
    fi
    sleep 0.1
  done
  echo "$binary did not say where it listens" >&2
  exit 1
}
declare -A url
url[before]=$(start_host "$before" before)
url[after]=$(start_host "$after" after)

sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)
echo "load before: $(uptime)"
for round in $(seq "$rounds"); do
  if [ $((round % 2)) -eq 1 ]; then order=(before after); else order=(after before); fi
  for page in "${order[@]}"; do
    for profile in mobile desktop; do
      preset=()
      [ "$profile" = desktop ] && preset=(--preset=desktop)
      timeout 180 "$lighthouse" "${url[$page]}" "${preset[@]}" --quiet \
        --only-categories=performance,accessibility --output=json \
        --output-path="$out/$page-$profile-$round.json" \
        --chrome-path="$chromium" --chrome-flags="--headless=new --disable-gpu ${sandbox[*]}"
    done
  done
done
echo "load after: $(uptime)"

# The medians of the rounds, one row for each page and profile.
node - "$out" "$rounds" <<'EOF'
const fs = require('node:fs');
const [dir, rounds] = [process.argv[2], Number(process.argv[3])];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log('| Page | Profile | Performance | Accessibility | CLS | LCP (ms) | TBT (ms) | FCP (ms) |');
console.log('|---|---|---|---|---|---|---|---|');
for (const page of ['before', 'after']) {
  for (const profile of ['mobile', 'desktop']) {
    const runs = [];
    for (let round = 1; round <= rounds; ++round) {
      runs.push(JSON.parse(fs.readFileSync(`${dir}/${page}-${profile}-${round}.json`, 'utf8')));
    }
    const score = (c) => median(runs.map((r) => Math.round(r.categories[c].score * 100)));
    const audit = (a) => median(runs.map((r) => r.audits[a].numericValue));
    console.log(
      `| ${page} | ${profile} | ${score('performance')} | ${score('accessibility')} | ` +
        `${audit('cumulative-layout-shift').toFixed(3)} | ${audit('largest-contentful-paint').toFixed(0)} | ` +
        `${audit('total-blocking-time').toFixed(0)} | ${audit('first-contentful-paint').toFixed(0)} |`,
    );
  }
}
EOF

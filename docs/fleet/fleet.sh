#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A simulated fleet on one machine: DEVICES raxas-host serve (20 unless told)
# on loopback ports from BASE_PORT+1 (9101 on), a Prometheus on
# 127.0.0.1:PROMETHEUS_PORT (9090) with this folder's prometheus.yml and
# raxas.rules.yml scraping them, a feeder jam injected into three of them,
# and what Prometheus then shows. Everything it starts is stopped at the end
# (or stays, with --keep, until Ctrl-C).
#
#   docs/fleet/fleet.sh [--keep]
#   RAXAS_HOST=/usr/bin/raxas-host DEVICES=20 docs/fleet/fleet.sh
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
host=${RAXAS_HOST:-$here/../../build/dev/bin/raxas-host}
[ -x "$host" ] || host=$(command -v raxas-host)
devices=${DEVICES:-20}
base=${BASE_PORT:-9100}
prom_port=${PROMETHEUS_PORT:-9090}
prom=http://127.0.0.1:$prom_port
keep=false
[ "${1:-}" = --keep ] && keep=true

work=$(mktemp -d)
pids=()
stop() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop EXIT

# Waits, up to a minute, until the command succeeds.
await() {
  for _ in $(seq 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  echo "fleet.sh: gave up waiting for: $*" >&2
  return 1
}
query() { promtool query instant "$prom" "$1"; }

echo "== $devices devices: raxas-host serve on 127.0.0.1:$((base + 1)) to 127.0.0.1:$((base + devices))"
targets=()
for i in $(seq "$devices"); do
  port=$((base + i))
  "$host" serve --listen "127.0.0.1:$port" --device-name "Fleet scanner $i" \
    </dev/null >"$work/device-$i.log" 2>&1 &
  pids+=($!)
  targets+=("\"127.0.0.1:$port\"")
done
for i in $(seq "$devices"); do
  await curl -sf "http://127.0.0.1:$((base + i))/api/state"
done
mkdir -p "$work/targets"
(IFS=,; echo "[{\"targets\": [${targets[*]}], \"labels\": {\"site\": \"demo\"}}]") >"$work/targets/fleet.json"

echo "== Prometheus on $prom with docs/fleet/prometheus.yml and raxas.rules.yml"
cp "$here/prometheus.yml" "$here/raxas.rules.yml" "$work/"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prom_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)
await sh -c "promtool query instant $prom 'count(up{job=\"raxas\"} == 1) == $devices' | grep -q ."
query 'count(up{job="raxas"} == 1)'

echo "== a jam in devices 4, 11 and 17"
for i in 4 11 17; do
  curl -sf -X POST -H 'Content-Type: text/x-raxas-scenario' --data-binary "jam 0x000C" \
    "http://127.0.0.1:$((base + i))/api/commands" >/dev/null
done
date -u +"jammed at %H:%M:%S"

echo "== after the next scrape (every 15 s): the jammed instances, their codes, the counts"
await sh -c "promtool query instant $prom 'count(raxas_feeder_condition{condition=\"jam\"} == 1) == 3' | grep -q ."
query 'raxas_feeder_condition{condition="jam"} == 1'
query 'raxas_feeder_location_active{code!="other"} == 1'
query 'count by (condition) (raxas_feeder_condition == 1)'

echo "== the rule's 30 s later: RaxasFeederJam fires for the three"
for _ in $(seq 120); do
  query 'count(ALERTS{alertname="RaxasFeederJam",alertstate="firing"}) == 3' | grep -q . && break
  sleep 1
done
query 'ALERTS{alertstate="firing"}'
date -u +"firing at %H:%M:%S"

if $keep; then
  echo "== serving until Ctrl-C: Prometheus on $prom, the devices on $((base + 1))-$((base + devices))"
  wait
fi

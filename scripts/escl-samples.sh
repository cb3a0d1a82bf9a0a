#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Renews the eSCL documents of docs/escl/ from a running raxas-host serve:
# the capabilities, the status in each condition and during a job, and a
# job's ScanImageInfo. It serves on 127.0.0.1:8080 in a private network
# namespace of its own (unshare -n, as root), so that nothing else on the
# machine is in the way and the capabilities' URLs are those of the
# default address.
#   scripts/escl-samples.sh [BUILD_DIR]     (default build/dev)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
host=$build/bin/raxas-host
[ -x "$host" ] || { echo "error: no $host; build first" >&2; exit 1; }
if [ "${RAXAS_IN_NAMESPACE:-}" != 1 ]; then
  exec unshare -n env RAXAS_IN_NAMESPACE=1 "$0" "$build"
fi
ip link set lo up
out=$root/docs/escl
url=http://127.0.0.1:8080
commands() { curl -sf -X POST -H 'Content-Type: text/x-raxas-scenario' --data-binary "$1" "$url/api/commands" >/dev/null; }
status() { curl -sf "$url/eSCL/ScannerStatus" > "$out/ScannerStatus-$1.xml"; }
"$host" serve --listen 127.0.0.1:8080 --pages 2 </dev/null >/dev/null &
serve=$!
trap 'kill -TERM $serve 2>/dev/null; wait $serve' EXIT
for _ in $(seq 100); do curl -sf "$url/api/state" >/dev/null && break; sleep 0.1; done
commands ""
curl -sf "$url/eSCL/ScannerCapabilities" > "$out/ScannerCapabilities.xml"
status idle
job=$(curl -sf -D - -o /dev/null -X POST -H 'Content-Type: text/xml' \
  --data-binary "@$out/ScanSettings.xml" "$url/eSCL/ScanJobs" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
job=${job#http://127.0.0.1:8080}
curl -sf -o /dev/null "$url$job/NextDocument"
status job
curl -sf "$url$job/ScanImageInfo" > "$out/ScanImageInfo.xml"
curl -sf -o /dev/null "$url$job/NextDocument"
status job-completed
commands "jam 0x0004"; status feeder-jam
commands "jam 0
cover 2"; status cover-open
commands "cover 0
engine-error 0 \"lamp failure\""; status scanner-error
commands "session-event 3
remove-errors type=2
feeder empty"; status feeder-empty
echo "written: $(ls "$out")"

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# raxas-host serve --advertise with the real programs: the Avahi daemon and
# avahi-browse, sane-airscan's discovery through scanimage, on a D-Bus system
# bus of the test's own, in network namespaces of the test's own: no packet
# leaves them.
#
#   advertise_test.sh RAXAS_HOST    runs both cases:
#     one namespace:  the announcement on loopback, found by avahi-browse and
#                     scanimage -L, a scan through the discovered device, the
#                     records kept during a fault, a name conflict, the
#                     announcement made late (no bus, then no daemon, at the
#                     start) and again after the daemon restarted, and
#                     withdrawn at SIGTERM;
#     two namespaces: a "scanner" and a "client", each with its own bus and
#                     daemon, joined by a veth pair: the announcement (named
#                     after --device-name) is on the veth only, not on the
#                     scanner's loopback, crosses between the daemons, and
#                     the client scans through the address it discovered.
#
# Every child has a time limit (timeout(1), which gives it a process group of
# its own) and its group is killed when its case ends; readiness is waited
# for by polling with a bound, never by sleeping a fixed time. A case refuses
# to run in the machine's network namespace.
set -euo pipefail

if [ "${1:-}" = "" ] || [ "${1:-}" = "--help" ]; then
  sed -n "3,24p" "$0" | sed 's/^# \{0,1\}//'
  [ "${1:-}" = "--help" ] && exit 0
  exit 64
fi
exe=$1
role=${2:-main}
script=$(readlink -f "$0")
# In a ThreadSanitizer build: libdbus's own lock order is not the server's.
if [ -n "${TSAN_OPTIONS+set}" ]; then
  suppressions=$(dirname "$script")/tsan-libdbus.supp
  export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$suppressions"
fi

fail() { echo "FAIL: $*" >&2; exit 1; }
say() { echo "[$role] $*" >&2; }

# Runs `command...` every 0.1 s until it succeeds, for at most SECONDS seconds.
wait_for() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$(($(date +%s) + seconds))
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "waited ${seconds} s for $what"
    sleep 0.1
  done
  return 0
}

# The children not yet reaped, each the leader of its process group (as
# timeout(1) makes itself). Only those are killed: the id of a child that was
# reaped may already be another process's.
children=()
kill_children() {
  for pid in "${children[@]}"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  children=()
}
# Waits for child $1 and forgets it; its exit status.
reap() {
  local status=0 kept=()
  wait "$1" || status=$?
  for pid in "${children[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
  children=("${kept[@]}")
  return "$status"
}
trap kill_children EXIT
# A signal ends the script through its exit trap.
trap 'exit 143' TERM INT HUP

net_ns() { stat -L -c %i "/proc/$1/ns/net"; }

# Exits unless this process runs in a network namespace other than the
# machine's: the one the test started in, and init's where it may be read.
refuse_machine_ns() {
  local mine
  mine=$(net_ns self)
  [ -n "${RAXAS_MACHINE_NETNS:-}" ] || fail "the machine's network namespace is unknown"
  [ "$mine" != "$RAXAS_MACHINE_NETNS" ] || fail "refusing to run in the machine's network namespace"
  if init=$(net_ns 1 2>/dev/null); then
    [ "$mine" != "$init" ] || fail "refusing to run in init's network namespace"
  fi
}

# In this mount namespace only: a tmpfs on /run (the daemon's pid file and
# socket; it hides the machine's bus), no static Avahi services, and the
# SANE configuration of folder $1 (sane-airscan reads /etc/sane.d).
private_mounts() {
  local dir=$1
  mount -t tmpfs tmpfs /run
  mkdir -p "$dir/avahi-services" "$dir/sane.d"
  mount --bind "$dir/avahi-services" /etc/avahi/services
  echo airscan > "$dir/sane.d/dll.conf"
  mkdir -p "$dir/sane.d/dll.d"
  # Discovery only: no [devices], no WS-Discovery.
  printf '[options]\ndiscovery = enable\nws-discovery = off\n' > "$dir/sane.d/airscan.conf"
  mount --bind "$dir/sane.d" /etc/sane.d
  export SANE_CONFIG_DIR=/etc/sane.d
}

# A system bus on a socket in folder $1, for this namespace's daemon and
# clients; sets DBUS_SYSTEM_BUS_ADDRESS. $2: start it after so many seconds
# (the server must then wait for it).
bus_conf() {
  cat > "$1/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$1/bus.socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$1/bus.socket"
}
start_bus() {
  local dir=$1
  : > "$dir/bus.address"
  timeout -k 2 "$limit" dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile \
    --print-address=3 3> "$dir/bus.address" 2> "$dir/bus.log" &
  children+=($!)
  wait_for "the system bus" 10 test -s "$dir/bus.address"
}

# The Avahi daemon of this namespace on interface $2, as host $3.
start_avahi() {
  local dir=$1 interface=$2 host=$3
  cat > "$dir/avahi.conf" <<EOF
[server]
host-name=$host
use-ipv4=yes
use-ipv6=no
allow-interfaces=$interface
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000
[wide-area]
enable-wide-area=no
[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no
[reflector]
enable-reflector=no
EOF
  timeout -k 2 "$limit" avahi-daemon -f "$dir/avahi.conf" --no-drop-root --no-chroot \
    --no-proc-title > "$dir/avahi.log" 2>&1 &
  avahi_pid=$!
  children+=($!)
  wait_for "the Avahi daemon" 20 grep -q "Server startup complete" "$dir/avahi.log"
}

# The resolved _uscan._tcp services as avahi-browse prints them (-p: fields
# separated by ';', TXT records quoted at the end).
browse() {
  timeout -k 2 20 avahi-browse -rpt _uscan._tcp 2> /dev/null | grep '^=' || true
}
# A name as avahi-browse -p writes it (a space as \032, # as \035).
label() { printf '%s' "$1" | sed -e 's/ /\\032/g' -e 's/#/\\035/g'; }
entry() { browse | grep -F ";$(label "$1");_uscan._tcp;"; }
listed() { entry "$1" > /dev/null; }
not_listed() { ! listed "$1"; }
resolved_on() { entry "$1" | grep -F ";$2;$3;" > /dev/null; }

scanners() { timeout -k 2 30 scanimage -L 2> /dev/null || true; }
found_by_scanimage() { scanners | grep -F "airscan:e0:$1'" > /dev/null; }
gone_from_scanimage() { ! found_by_scanimage "$1"; }

# Starts raxas-host serve with ARGS..., output in $dir/serve.out and
# serve.err; sets serve_pid (timeout's, which leads the group) and port.
start_serve() {
  local out=$1
  shift
  timeout -k 2 "$limit" "$exe" serve "$@" < /dev/null > "$out.out" 2> "$out.err" &
  serve_pid=$!
  children+=("$serve_pid")
  wait_for "raxas-host serve to listen" 20 grep -q '"listening"' "$out.out"
  port=$(sed -n 's/.*"url":"http:\/\/[^:]*:\([0-9]*\)\/".*/\1/p' "$out.out" | head -1)
  [ -n "$port" ] || fail "no port in $(cat "$out.out")"
}
stop_serve() {
  kill -TERM "$serve_pid"
  local status=0
  reap "$serve_pid" || status=$?
  [ "$status" -eq 0 ] || fail "raxas-host serve exited $status: $(cat "$1.err")"
}

# The text of element $2 in the capabilities at URL $1.
caps_value() {
  timeout -k 2 20 curl -s "$1/eSCL/ScannerCapabilities" | sed -n "s|.*<$2>\(.*\)</$2>.*|\1|p" | head -1
}

# Checks that the resolved service $1 carries the records that the
# capabilities at URL $2 say.
check_records() {
  local name=$1 url=$2 line caps pdl sources=
  line=$(entry "$name" | head -1)
  caps=$(timeout -k 2 20 curl -s "$url/eSCL/ScannerCapabilities")
  # Every format once, in the document's order; the sources present.
  pdl=$(printf '%s\n' "$caps" | sed -n 's|.*<pwg:DocumentFormat>\(.*\)</pwg:DocumentFormat>.*|\1|p' |
    awk '!seen[$0]++' | paste -sd, -)
  case "$caps" in *"<scan:Platen>"*) sources=platen ;; esac
  case "$caps" in *"<scan:Adf>"*) sources=${sources:+$sources,}adf ;; esac
  for record in txtvers=1 rs=eSCL duplex=F note=raxas-host\ serve "pdl=$pdl" "is=$sources" \
    "vers=$(caps_value "$url" pwg:Version)" \
    "ty=$(caps_value "$url" pwg:MakeAndModel)" \
    "UUID=$(caps_value "$url" scan:UUID)" \
    "adminurl=$url/" "representation=$url/favicon.svg"; do
    case "$line" in *"\"$record\""*) ;; *) fail "no \"$record\" in $line" ;; esac
  done
  case "$line" in *'"pdl='*image/jpeg*) ;; *) fail "pdl lacks image/jpeg: $line" ;; esac
  case "$line" in *'"cs='*color*) ;; *) fail "cs lacks color: $line" ;; esac
  case "$line" in *'"cs='*grayscale*) ;; *) fail "cs lacks grayscale: $line" ;; esac
  case "$line" in *'"is='*adf*) ;; *) fail "is lacks adf: $line" ;; esac
  say "records: $(printf '%s' "$line" | cut -d';' -f10-)"
}

# A page through the discovered device $1, into $2.1. In batch mode the
# client asks until the feeder is empty and closes an idle device; a run that
# ended in one of sane-airscan's own races (no page, or hung at its limit)
# is run again, at most three times in all.
scan_page() {
  local status
  for attempt in 1 2 3; do
    rm -f "$2".*
    status=0
    timeout -k 2 60 scanimage -d "airscan:e0:$1" --source ADF --format=pnm \
      --batch="$2.%d" 2> "$2.err" || status=$?
    if [ "$status" -eq 0 ] && [ -s "$2.1" ]; then
      case "$(head -c 2 "$2.1")" in P5 | P6) return 0 ;; esac
    fi
    say "scan $attempt gave no page (exit $status): $(tail -n 3 "$2.err" | tr '\n' ' ')"
  done
  fail "no page through airscan:e0:$1"
}

post_commands() {
  timeout -k 2 20 curl -s -f -H 'Content-Type: text/x-raxas-scenario' "$@"
}

case "$role" in
main)
  for program in unshare ip mount dbus-daemon avahi-daemon avahi-browse scanimage curl timeout; do
    command -v "$program" > /dev/null || fail "$program is missing: run scripts/deps.sh"
  done
  [ -x "$exe" ] || fail "no program $exe"
  RAXAS_MACHINE_NETNS=$(net_ns self)
  export RAXAS_MACHINE_NETNS
  dir=$(mktemp -d "${TMPDIR:-/tmp}/raxas-advertise.XXXXXX")
  trap 'kill_children; rm -rf "$dir"' EXIT
  mkdir -p "$dir/one" "$dir/two"
  for case in one scanner; do
    start=$(date +%s%N)
    status=0
    timeout -k 5 150 unshare -n -m -- bash "$script" "$exe" "$case" "$dir" &
    children+=($!)
    reap $! || status=$?
    kill_children
    [ "$status" -eq 0 ] || fail "case $case exited $status"
    ms=$((($(date +%s%N) - start) / 1000000))
    printf 'case %s: passed in %d.%03d s\n' "$case" $((ms / 1000)) $((ms % 1000))
  done
  ;;

one)
  dir=$3/one
  limit=120
  refuse_machine_ns
  private_mounts "$dir"
  ip link set lo up
  ip link set lo multicast on
  bus_conf "$dir"
  name="Raxas test scanner"
  # Neither a bus nor a daemon yet: the server serves and says so once.
  start_serve "$dir/serve" --listen 127.0.0.1:0 --advertise "$name"
  url="http://127.0.0.1:$port"
  wait_for "the absence told" 20 grep -q "not announced on DNS-SD" "$dir/serve.err"
  [ "$(timeout -k 2 20 curl -s -o /dev/null -w '%{http_code}' "$url/api/state")" = 200 ] ||
    fail "the server does not serve without a bus"
  start_bus "$dir"
  start_avahi "$dir" lo "raxas-one-$$"
  wait_for "the announcement" 30 grep -q "announced on DNS-SD as \"$name\"" "$dir/serve.err"
  [ "$(grep -c "not announced on DNS-SD" "$dir/serve.err")" -eq 1 ] ||
    fail "the absence was told more than once: $(cat "$dir/serve.err")"
  say "announced after the bus and the daemon came"

  wait_for "avahi-browse to list the service on lo" 20 resolved_on "$name" 127.0.0.1 "$port"
  check_records "$name" "$url"
  wait_for "scanimage -L to list the scanner" 40 found_by_scanimage "$name"
  scan_page "$name" "$dir/page.pnm"
  say "found and scanned"

  # A fault: still listed (real devices stay listed while jammed).
  post_commands --data-binary $'subscribe\njam 0x0004\n' "$url/api/commands" > /dev/null
  timeout -k 2 20 curl -s "$url/eSCL/ScannerStatus" | grep -q ScannerAdfJam || fail "no jam"
  listed "$name" || fail "withdrawn during a fault"
  found_by_scanimage "$name" || fail "scanimage lost the scanner during a fault"
  post_commands --data-binary $'jam 0\n' "$url/api/commands" > /dev/null

  # The same name again: the second server takes Avahi's alternative.
  first_pid=$serve_pid first_port=$port
  start_serve "$dir/second" --listen 127.0.0.1:0 --advertise="$name"
  second_port=$port
  conflict="the name \"$name\" is taken on the network: announcing as \"$name #2\""
  wait_for "the conflict told" 30 grep -qF "$conflict" "$dir/second.err"
  wait_for "the alternative name listed" 20 resolved_on "$name #2" 127.0.0.1 "$second_port"
  stop_serve "$dir/second"
  serve_pid=$first_pid port=$first_port
  say "the conflict resolved"

  # The daemon restarts: the server says so and publishes again.
  kill -TERM -- "-$avahi_pid"
  reap "$avahi_pid" || true
  wait_for "the daemon's absence told" 20 grep -q "the Avahi daemon went away" "$dir/serve.err"
  start_avahi "$dir" lo "raxas-one-$$"
  announced_twice() { [ "$(grep -c "announced on DNS-SD as \"$name\"" "$dir/serve.err")" -ge 2 ]; }
  wait_for "the announcement after the restart" 30 announced_twice
  wait_for "avahi-browse to list the service again" 20 resolved_on "$name" 127.0.0.1 "$port"
  say "published again after the daemon restarted"

  stop_serve "$dir/serve"
  wait_for "the service withdrawn from avahi-browse" 20 not_listed "$name"
  wait_for "scanimage -L to no longer list the scanner" 40 gone_from_scanimage "$name"
  say "withdrawn at SIGTERM"
  ;;

scanner)
  dir=$3/two
  limit=140
  refuse_machine_ns
  private_mounts "$dir/scanner-files"
  ip link set lo up
  ip link set lo multicast on
  mkdir -p "$dir/client"
  timeout -k 2 130 unshare -n -m -- bash "$script" "$exe" client "$3" &
  children+=($!)
  wait_for "the client namespace" 20 test -s "$dir/client/pid"
  client=$(cat "$dir/client/pid")
  # Both ends in namespaces of this test, none the machine's.
  mine=$(net_ns self)
  theirs=$(net_ns "$client")
  [ "$theirs" != "$RAXAS_MACHINE_NETNS" ] && [ "$theirs" != "$mine" ] ||
    fail "the client is not in a namespace of its own"
  ip link add rx-scan type veth peer name rx-client netns "$client"
  ip addr add 10.231.0.1/24 dev rx-scan
  ip link set rx-scan up
  bus_conf "$dir/scanner-files"
  start_bus "$dir/scanner-files"
  # The daemon here uses loopback too: the service must keep to the veth.
  start_avahi "$dir/scanner-files" lo,rx-scan "raxas-scanner-$$"
  (umask 077 && echo "veth-test-token-$$" > "$dir/scanner-files/token")
  start_serve "$dir/scanner-files/serve" --listen 10.231.0.1:0 \
    --token-file "$dir/scanner-files/token" --device-name "Raxas veth scanner" --advertise
  echo "$port" > "$dir/port.tmp" && mv "$dir/port.tmp" "$dir/port"
  wait_for "the announcement" 30 grep -q "announced on DNS-SD" "$dir/scanner-files/serve.err"
  name="Raxas veth scanner"
  wait_for "the scanner's daemon to list the service" 20 resolved_on "$name" 10.231.0.1 "$port"
  interfaces=$(entry "$name" | cut -d';' -f2 | sort -u | paste -sd, -)
  [ "$interfaces" = rx-scan ] ||
    fail "published on $interfaces, not on the listen address's interface only"
  say "published on rx-scan only"
  # The client discovers, scans, then asks for the withdrawal.
  client_got_on() { [ -e "$dir/client/scanned" ] || [ -e "$dir/client/done" ]; }
  wait_for "the client's scan" 90 client_got_on
  stop_serve "$dir/scanner-files/serve"
  wait_for "the client's end" 40 test -e "$dir/client/done"
  [ "$(cat "$dir/client/done")" = ok ] || fail "the client failed: $(cat "$dir/client/done")"
  ;;

client)
  dir=$3/two
  limit=120
  refuse_machine_ns
  mkdir -p "$dir/client"
  # The scanner waits for "done": a failure here says so at once.
  trap 'status=$?; [ -e "$dir/client/done" ] || echo "exit $status" > "$dir/client/done"
        kill_children' EXIT
  private_mounts "$dir/client"
  ip link set lo up
  echo $$ > "$dir/client/pid.tmp" && mv "$dir/client/pid.tmp" "$dir/client/pid"
  wait_for "the veth end" 20 ip link show rx-client > /dev/null 2>&1
  ip addr add 10.231.0.2/24 dev rx-client
  ip link set rx-client up
  bus_conf "$dir/client"
  start_bus "$dir/client"
  start_avahi "$dir/client" rx-client "raxas-client-$$"
  wait_for "the scanner's port" 60 test -s "$dir/port"
  port=$(cat "$dir/port")
  name="Raxas veth scanner"
  wait_for "avahi-browse to resolve the scanner across the veth" 30 \
    resolved_on "$name" 10.231.0.1 "$port"
  check_records "$name" "http://10.231.0.1:$port"
  wait_for "scanimage -L to list the scanner" 40 found_by_scanimage "$name"
  scanners | grep -F "airscan:e0:$name'" | grep -q "ip=10.231.0.1" ||
    fail "scanimage lists another address: $(scanners)"
  scan_page "$name" "$dir/client/page.pnm"
  say "discovered across the veth and scanned"
  touch "$dir/client/scanned"
  wait_for "the goodbye to reach the client's daemon" 20 not_listed "$name"
  echo ok > "$dir/client/done"
  ;;

*)
  fail "unknown role $role"
  ;;
esac

#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# GET /eSCL/ScannerStatus from raxas-host serve beside two peers that serve
# the same bytes and do nothing else, with wrk (Debian's), on loopback:
#
#   nginx    Debian's nginx-light on a private configuration (127.0.0.1, a
#            static file of the same bytes, as many workers as serve has
#            HTTP threads, access log off, keep-alive without a limit of
#            requests);
#   beast    bench/beast_peer.cpp: a bare Boost.Beast server on as many
#            threads, the same bytes;
#   now      this tree's raxas-host serve (release build);
#   then     raxas-host serve of a reference commit (588f372 unless
#            BASELINE names another), release build.
#
# Each mode starts the four servers, then runs wrk against each in turn,
# alternating, ROUNDS rounds (3 unless given) of DURATION seconds (5), at
# one connection (wrk -t1 -c1) and at CONNECTIONS connections (256; wrk
# -tWRK_THREADS, 2 unless given), and stops them. Modes (MODES, both
# unless given):
#   pinned     servers and wrk on the first two processors the script may
#              use (taskset -c A,B);
#   unpinned   no affinity set.
# Prints, for each mode, the medians over the rounds of requests per second,
# p50 and p99, the ratios to nginx, and the load average before and after.
# THREADS (2) is serve's --threads, nginx's workers and beast_peer's threads.
#
# The reference is built once by scripts/baseline.sh (in a temporary git
# worktree under /tmp); its bin folder is kept in build/baseline-<commit>/.
# The table lands in build/release/bench-results/serve-peers.md.
#
#   bench/serve-peers.sh                        # about five minutes
#   ROUNDS=5 DURATION=10 MODES=pinned bench/serve-peers.sh
set -euo pipefail
cd "$(dirname "$0")/.."

baseline=${BASELINE:-588f372}
rounds=${ROUNDS:-3}
duration=${DURATION:-5}
connections=${CONNECTIONS:-256}
wrk_threads=${WRK_THREADS:-2}
threads=${THREADS:-2}
modes=${MODES:-pinned unpinned}
jobs=${JOBS:-6}

scripts/deps.sh bench
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target raxas-host raxas_scannererror beast_peer

commit=$(git rev-parse --short=12 "$baseline^{commit}")
kept=$(scripts/baseline.sh "$commit" "$jobs")

out=build/release/bench-results
work=$(pwd)/build/release/serve-peers
mkdir -p "$out" "$work"
rm -rf "${work:?}"/*
mkdir -p "$work/root/eSCL" "$work/nginx"

# The processors this script may use, in order (its affinity list).
mapfile -t allowed < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ last = NF > 1 ? $2 : $1; for (c = $1; c <= last; ++c) print c }')
if [ ${#allowed[@]} -lt 2 ]; then
  echo "error: the pinned mode needs two processors; this script may use ${#allowed[@]}" >&2
  exit 1
fi

# The servers started, by process id; each stopped by its id.
servers=()
stop_servers() {
  local pid
  for pid in "${servers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
  servers=()
}
trap stop_servers EXIT
trap 'exit 143' TERM INT # through the EXIT trap

# Waits (10 s at most) for FILE to hold a line matching REGEX; prints it.
await_line() { # FILE REGEX WHAT
  local i line
  for ((i = 0; i < 200; ++i)); do
    if line=$(grep -m1 -E "$2" "$1" 2>/dev/null); then
      echo "$line"
      return 0
    fi
    sleep 0.05
  done
  echo "error: $3 did not start (see $1)" >&2
  return 1
}

# A port of 127.0.0.1 that nothing listens on now.
free_port() {
  local port
  for ((;;)); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return
    fi
  done
}

declare -A url
start_raxas() { # NAME PROGRAM PREFIX...
  local name=$1 program=$2 line port
  shift 2
  "$@" "$program" serve --listen 127.0.0.1:0 --threads "$threads" \
    </dev/null >"$work/$name.jsonl" 2>"$work/$name.err" &
  servers+=("$!")
  line=$(await_line "$work/$name.jsonl" '"event":"listening"' "raxas-host serve ($name)")
  port=$(sed -E 's/.*"url":"http:\/\/127\.0\.0\.1:([0-9]+)\/".*/\1/' <<<"$line")
  url[$name]=http://127.0.0.1:$port/eSCL/ScannerStatus
}
start_peers() { # PREFIX...
  local port line
  # The bytes this tree's serve answers, for both peers.
  curl -sf -o "$work/root/eSCL/ScannerStatus" "${url[now]}"
  port=$(free_port)
  cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 1000000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$port;
    root $work/root;
    default_type "text/xml; charset=utf-8";
  }
}
EOF
  "$@" nginx -e "$work/nginx/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" \
    </dev/null >"$work/nginx/out.log" 2>&1 &
  servers+=("$!")
  url[nginx]=http://127.0.0.1:$port/eSCL/ScannerStatus
  "$@" build/release/bin/beast_peer "$work/root/eSCL/ScannerStatus" 0 "$threads" \
    </dev/null >"$work/beast.out" 2>"$work/beast.err" &
  servers+=("$!")
  line=$(await_line "$work/beast.out" '^listening ' beast_peer)
  url[beast]=http://127.0.0.1:${line#listening }/eSCL/ScannerStatus
  local i
  for ((i = 0; i < 200; ++i)); do
    curl -sf -o /dev/null "${url[nginx]}" && break
    sleep 0.05
  done
  local name
  for name in nginx beast now; do
    if ! cmp -s <(curl -sf "${url[$name]}") "$work/root/eSCL/ScannerStatus"; then
      echo "error: $name does not serve the same bytes as this tree's raxas-host serve" >&2
      exit 1
    fi
  done
  curl -sf -o "$work/then.xml" "${url[then]}"
}

# "requests/s p50_us p99_us" of one wrk run; fails on errors or non-2xx answers.
run_wrk() { # CONNECTIONS WRK_THREADS URL PREFIX...
  local c=$1 t=$2 target=$3 report
  shift 3
  report=$("$@" wrk -t"$t" -c"$c" -d"${duration}s" --latency "$target")
  if grep -qE 'Non-2xx|Socket errors' <<<"$report"; then
    echo "error: wrk against $target:" >&2
    echo "$report" >&2
    return 1
  fi
  awk '
    function us(v) {
      if (v ~ /us$/) return v + 0
      if (v ~ /ms$/) return v * 1000
      if (v ~ /s$/) return v * 1000000
      return v
    }
    $1 == "50%" { p50 = us($2) }
    $1 == "99%" { p99 = us($2) }
    $1 == "Requests/sec:" { rate = $2 }
    END { printf "%.0f %.1f %.1f\n", rate, p50, p99 }' <<<"$report"
}

results=$work/runs.txt
: >"$results"
for mode in $modes; do
  case $mode in
    pinned) prefix=(taskset -c "${allowed[0]},${allowed[1]}") ;;
    unpinned) prefix=(env) ;;
    *) echo "unknown mode: $mode" >&2; exit 2 ;;
  esac
  start_raxas now build/release/bin/raxas-host "${prefix[@]}"
  start_raxas then "$kept/raxas-host" "${prefix[@]}"
  start_peers "${prefix[@]}"
  load_before=$(cut -d' ' -f1-3 /proc/loadavg)
  # A short run against each first, not counted.
  for name in nginx beast now then; do
    duration=1 run_wrk 1 1 "${url[$name]}" "${prefix[@]}" >/dev/null
  done
  for ((round = 1; round <= rounds; ++round)); do
    for c in 1 "$connections"; do
      t=$((c == 1 ? 1 : wrk_threads))
      for name in nginx beast now then; do
        echo "=== $mode, round $round, $c connection(s), $name" >&2
        echo "$mode $c $name $(run_wrk "$c" "$t" "${url[$name]}" "${prefix[@]}")" >>"$results"
      done
    done
  done
  load_after=$(cut -d' ' -f1-3 /proc/loadavg)
  echo "$mode load $load_before / $load_after" >>"$results"
  stop_servers
done

{
  echo "machine: $(nproc --all) processors, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //')"
  echo "command: bench/serve-peers.sh, $rounds alternating rounds of ${duration} s, $threads server threads (serve --threads, nginx workers, beast_peer threads), wrk -t1 -c1 and -t$wrk_threads -c$connections, $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "pinned: taskset -c ${allowed[0]},${allowed[1]} for every server and wrk; then: $commit; $(stat -c %s "$work/root/eSCL/ScannerStatus") bytes of ScannerStatus ($commit's: $(stat -c %s "$work/then.xml"))"
  echo
  echo "| mode | connections | server | requests/s | p50 µs | p99 µs | requests/s ÷ nginx's | p99 ÷ nginx's | load avg before / after |"
  echo "|---|---|---|---|---|---|---|---|---|"
  awk '
    $2 == "load" { load[$1] = $3 " " $4 " " $5 " / " $7 " " $8 " " $9; next }
    {
      k = $1 SUBSEP $2 SUBSEP $3
      if (!(k in seen)) { seen[k] = 1; order[++keys] = k }
      n = ++count[k]; rate[k, n] = $4; p50[k, n] = $5; p99[k, n] = $6
    }
    function median(a, k,  i, j, t, m, v) {
      m = count[k]
      for (i = 1; i <= m; ++i) v[i] = a[k, i]
      for (i = 2; i <= m; ++i) for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
      return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
    }
    END {
      for (i = 1; i <= keys; ++i) {
        k = order[i]; split(k, part, SUBSEP)
        base = part[1] SUBSEP part[2] SUBSEP "nginx"
        r = median(rate, k); q = median(p99, k)
        printf "| %s | %s | %s | %.0f | %.1f | %.1f | %.2f | %.2f | %s |\n", part[1], part[2], part[3],
          r, median(p50, k), q, r / median(rate, base), q / median(p99, base), load[part[1]]
      }
    }' "$results"
} | tee "$out/serve-peers.md"

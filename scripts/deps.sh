#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that the project needs, if any is missing.
# Uses apt-get as root, or through sudo otherwise.
#
#   scripts/deps.sh build   what building the module, the tools and the package
#                           and running the tools need (scripts/demo.sh,
#                           scripts/package.sh)
#   scripts/deps.sh test    that, and what the tests, the sanitizer and fuzzing
#                           builds, the benchmarks and the package test need
#   scripts/deps.sh         the same as test
#   scripts/deps.sh bench   what building needs, and the peers that the serve
#                           benchmarks measure raxas-host serve beside
#                           (bench/serve-peers.sh)
#   scripts/deps.sh --list build|test|bench   prints the packages, one a line
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build g++ binutils
  libboost1.81-dev libboost-regex1.81-dev
  libcli11-dev nlohmann-json3-dev
  dpkg-dev  # dpkg-shlibdeps (the package's dependencies) and dpkg-architecture
  file      # CPack's Debian generator finds the ELF files with it
  pkg-config  # where this system's systemd keeps the packages' units
  libpng-dev                      # raxas-host serve: the scanned page as PNG
  libjpeg62-turbo-dev             # raxas-host serve: the scanned page as JPEG
  libxml2-dev                     # raxas-host serve: reading eSCL scan settings by namespace
  libsnmp-dev                     # raxas-host serve --agentx: the AgentX subagent (net-snmp's agent library)
  libavahi-client-dev pkgconf     # raxas-host serve --advertise: DNS-SD through the Avahi daemon
)
test_packages=(
  clang libclang-rt-14-dev          # the sanitizer and fuzzing builds
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  hyperfine time  # scripts/bench-replay.sh: replay timings, peak memory (/usr/bin/time -v)
  man-db    # the package test renders the man pages with man
  lintian   # the package test checks the package against Debian's policy
  systemd   # systemd-analyze: the package test verifies the service unit (never starts it)
  poppler-utils                   # pdfinfo and pdftoppm, with which the serve tests read the PDF pages
  sane-utils                      # scanimage, the real scan client of the serve tests
  sane-airscan                    # its eSCL backend
  curl                            # the HTTP client of the serve tests
  iproute2 util-linux             # ip and unshare: a serve test on port 80 in a network namespace of its own
  chromium                        # the browser of the status page's tests, run headless
  fonts-dejavu-core               # the page's font in the headless browser and its screenshot
  nodejs                          # node's test runner, which runs the browser tests
  avahi-daemon avahi-utils dbus   # its test: a daemon and a system bus of its own, avahi-browse
  libxml2-utils                   # xmllint: raxas-host test's JUnit report against a JUnit schema
  perl                            # prove: raxas-host test's TAP report as a TAP harness reads it
  snmpd snmp snmptrapd            # the AgentX tests: a master agent, snmpget/snmpwalk, a trap receiver
  prometheus                      # promtool and a real Prometheus scraping GET /metrics
  prometheus-snmp-exporter        # snmp_exporter reading the shipped module through the master agent
)
bench_packages=(
  nginx-light                     # bench/serve-peers.sh: nginx serving a static file beside raxas-host serve
  wrk                             # bench/serve-peers.sh: the HTTP load generator
)

list=false
if [ "${1:-}" = --list ]; then
  list=true
  shift
fi
case "${1:-test}" in
  build) packages=("${build_packages[@]}") ;;
  test)
    packages=("${build_packages[@]}" "${test_packages[@]}")
    # npm for the browser tests, unless the installed Node.js brought its own.
    command -v npm >/dev/null 2>&1 || packages+=(npm)
    ;;
  bench) packages=("${build_packages[@]}" "${bench_packages[@]}") ;;
  *) echo "usage: scripts/deps.sh [--list] [build|test|bench]" >&2; exit 64 ;;
esac
if $list; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing missing packages: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null 2>&1; then
  sudo=(sudo)
else
  echo "error: packages missing (${missing[*]}) and neither root nor sudo available" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# The tests run the daemons below (Avahi, the SNMP agent and trap receiver,
# Prometheus and its SNMP exporter), and the benchmarks an nginx, as children
# of their own, with private configurations: the machine's, when this installs them, are neither started
# by the install (a policy-rc.d that refuses them, unless the machine has its
# own policy) nor enabled for the next boot.
daemons=(avahi-daemon snmpd snmptrapd prometheus prometheus-snmp-exporter nginx-light)
fresh_daemons=()
for p in "${missing[@]}"; do
  for d in "${daemons[@]}"; do [ "$p" = "$d" ] && fresh_daemons+=("$d"); done
done
policy=/usr/sbin/policy-rc.d
if [ ${#fresh_daemons[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  {
    printf '#!/bin/sh\n# Made by scripts/deps.sh for its install only.\n'
    printf 'for a; do case "$a" in avahi-daemon*|snmpd*|snmptrapd*|prometheus*|nginx*) exit 101 ;; esac; done\nexit 0\n'
  } | "${sudo[@]}" tee "$policy" > /dev/null
  "${sudo[@]}" chmod 755 "$policy"
  trap '"${sudo[@]}" rm -f "$policy"' EXIT
fi
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ ${#fresh_daemons[@]} -gt 0 ] && [ -d /run/systemd/system ]; then
  for d in "${fresh_daemons[@]}"; do
    units=("$d.service")
    case "$d" in
      avahi-daemon|snmptrapd) units+=("$d.socket") ;;
      nginx-light) units=(nginx.service) ;;
    esac
    "${sudo[@]}" systemctl disable --now "${units[@]}" > /dev/null 2>&1 || true
  done
  echo "${fresh_daemons[*]}: installed but neither running nor enabled (the tests run their own);" \
    "systemctl enable --now NAME makes one the machine's"
fi

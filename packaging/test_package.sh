#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package with scripts/package.sh and checks it as its
# users get it, with dpkg's own tools:
#   - its control fields (name, version, architecture, dependencies, ...) and
#     members, and its file list: every file expected, with its mode and
#     owner, and no other;
#   - unpacked into a temporary folder, its files match its md5sums, the
#     examples match the source's, and the programs are hardened (full
#     RELRO with BIND_NOW, no executable stack, PIE), stripped, and find
#     their libraries through relative RUNPATHs;
#   - the unpacked raxas-host test passes every installed example;
#   - the unpacked raxas-host replays examples/01-jam-cleared-by-engine.scenario
#     and the unpacked bootrom-classify classifies examples/bootrom/console.log
#     exactly as the build tree's programs do, byte for byte, loading the
#     module and the platform libraries from the unpacked folder only (also
#     when started through a symbolic link);
#   - the man pages render with man without a warning;
#   - Debian's rules: the maintainer, home page and suggestions, a
#     machine-readable copyright, the changelogs made from CHANGELOG.md,
#     programs and libraries stripped as dh_strip strips, and lintian
#     --pedantic without a tag that the README does not justify;
#   - bash completion loaded from the unpacked files completes subcommands,
#     options and their values;
#   - the unpacked raxas-host serve --sane-config prints a scanimage line
#     that scans a page;
#   - the systemd unit raxas-host-serve.service: hardened, installed
#     disabled, its settings a conffile, passing systemd-analyze verify
#     (never started).
# Reports every failed check, and exits non-zero if there was one.
#
#   packaging/test_package.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

# lintian, systemd-analyze and man, besides what building needs.
scripts/deps.sh test >&2
deb=$(scripts/package.sh)
build=$source_dir/build/package
echo "=== package test: $deb"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root

name=raxas-scannererror
domain=$(sed -n 's/^RAXAS_PROJECT_DOMAIN:[A-Z]*=//p' "$build/CMakeCache.txt")
upstream_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
# The package's version: the project's, with the Debian revision.
version=$upstream_version-1
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
libdir=usr/lib/$multiarch/raxas
docdir=usr/share/doc/$name
# Where this system's systemd keeps the packages' units.
unitdir=$(pkg-config --variable=systemdsystemunitdir systemd 2>/dev/null || echo /usr/lib/systemd/system)
unitdir=${unitdir#/}
tools=(raxas-host bootrom-classify)
libraries=(kemo.quast.dll libao.so libpelori.so libraxai.so libraxaiscannererror.so
           libraxas_scannererror.so libsystemconfig.so libvelm.so)

# --- Control fields and members.
field() { dpkg-deb -f "$deb" "$1"; }
expect_field() {
  local actual
  actual=$(field "$1")
  if [ "$actual" = "$2" ]; then pass "field $1: $2"; else fail "field $1: '$actual', expected '$2'"; fi
}
expect_field Package "$name"
expect_field Version "$version"
expect_field Architecture "$arch"
expect_field Section misc
expect_field Priority optional
check "the file name is Debian's: ${name}_${version}_${arch}.deb" \
  test "$(basename "$deb")" = "${name}_${version}_${arch}.deb"
check "Maintainer is 'name <address>'" \
  grep -Eq '^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$' <<<"$(field Maintainer)"
description=$(field Description)
check "Description has a summary and a long description" \
  test "$(wc -l <<<"$description")" -ge 3
check "Description's lines are shorter than 80 characters" \
  test "$(awk '{ if (length($0) > max) max = length($0) } END { print max + 0 }' <<<"$description")" -lt 80

# Depends: what dpkg-shlibdeps found the programs and libraries to need,
# each with the least version their symbols ask for; nothing of the
# package's own libraries.
depends=$(field Depends)
echo "Depends: $depends"
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort | tr '\n' ' ')
check "Depends names libavahi-client3, libavahi-common3, libc6, libgcc-s1, libjpeg62-turbo, libpng16-16, libstdc++6 and libxml2 (got: $names)" \
  test "$names" = "libavahi-client3 libavahi-common3 libc6 libgcc-s1 libjpeg62-turbo libpng16-16 libstdc++6 libxml2 "
check "every dependency has a least version" \
  test -z "$(tr ',' '\n' <<<"$depends" | grep -Ev '^ *[a-z0-9.+-]+ \(>= [^)]+\)$' || true)"

check "apt can install the package here, every dependency met" \
  bash -c '{ apt-get install --simulate --no-install-recommends "$1" >"$2" 2>&1 &&
             grep -Eq "^Inst $3 |$3 is already the newest" "$2"; } || { cat "$2" >&2; false; }' \
    bash "$(realpath "$deb")" "$work/apt" "$name"

members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sort | tr '\n' ' ')
check "control members are conffiles, control and md5sums, no maintainer scripts (got: $members)" \
  test "$members" = "./conffiles ./control ./md5sums "

# --- File list: mode, owner and path of every entry that is not a folder.
{
  for tool in "${tools[@]}"; do echo "-rwxr-xr-x root/root ./usr/bin/$tool"; done
  for library in "${libraries[@]}"; do echo "-rw-r--r-- root/root ./$libdir/$library"; done
  for tool in "${tools[@]}"; do echo "-rw-r--r-- root/root ./usr/share/man/man1/$tool.1.gz"; done
  echo "-rw-r--r-- root/root ./$docdir/README.md"
  for doc in copyright changelog.gz changelog.Debian.gz; do echo "-rw-r--r-- root/root ./$docdir/$doc"; done
  echo "-rw-r--r-- root/root ./$unitdir/raxas-host-serve.service"
  echo "-rw-r--r-- root/root ./etc/default/raxas-host-serve"
  for tool in "${tools[@]}"; do echo "-rw-r--r-- root/root ./usr/share/bash-completion/completions/$tool"; done
  echo "-rw-r--r-- root/root ./usr/share/lintian/overrides/$name"
  (cd examples && find . -type f | sed "s|^\./|-rw-r--r-- root/root ./$docdir/examples/|")
} | sort >"$work/expected-files"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$work/actual-files"
if diff -u "$work/expected-files" "$work/actual-files" >"$work/files.diff"; then
  pass "file list: $(wc -l <"$work/actual-files") files, each expected, none other"
else
  fail "file list differs from the expected one (- expected, + in the package):"
  cat "$work/files.diff" >&2
fi
check "every folder is root's and 0755" \
  test -z "$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')"

# --- Unpacked.
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
check "the unpacked files match the package's md5sums" \
  bash -c 'cd "$1" && md5sum --quiet -c "$2"' bash "$root" "$work/control/md5sums"
check "the documentation's examples are the source's" \
  diff -r "$source_dir/examples" "$root/$docdir/examples"
check "the documentation's README is the user's guide" \
  cmp -s "$source_dir/packaging/doc/README.md" "$root/$docdir/README.md"
# The guide is for the installed files: it names nothing of the source
# tree, and every installed path it names is in the package.
guide_checks() {
  local guide=$root/$docdir/README.md path
  ! grep -nE 'scripts/|build/|docs/|\.png\)' "$guide" || { echo "the guide names the source tree" >&2; return 1; }
  while read -r path; do
    path=${path%%\`*}
    case "$path" in
      */lib/\<multiarch\>/*) path=${path/<multiarch>/$multiarch} ;;
    esac
    [ -e "$root$path" ] || { echo "$path is not in the package" >&2; return 1; }
  done < <(grep -oE '`/(usr|etc|lib)/[^` ]+' "$guide" | tr -d '`' | sort -u)
}
check "the user's guide names only installed files" guide_checks

# Hardening and linking of every ELF file.
elf_checks() {
  local file=$1 runpath=$2 dynamic segments
  dynamic=$(readelf -dW "$file")
  segments=$(readelf -lW "$file")
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*[^_]NOW' <<<"$dynamic" || { echo "no BIND_NOW" >&2; return 1; }
  grep -q 'GNU_RELRO' <<<"$segments" || { echo "no GNU_RELRO" >&2; return 1; }
  grep -Eq 'GNU_STACK( +[^ ]+){5} +RW ' <<<"$segments" || { echo "stack not RW only" >&2; return 1; }
  [ "$(grep -E '\((RUNPATH|RPATH)\)' <<<"$dynamic" | sed 's/.*: \[//; s/\]$//')" = "$runpath" ] ||
    { echo "RUNPATH is not $runpath: $(grep -E 'RUNPATH|RPATH' <<<"$dynamic")" >&2; return 1; }
  ! readelf -SW "$file" | grep -q ' \.symtab ' || { echo "not stripped" >&2; return 1; }
}
for tool in "${tools[@]}"; do
  check "usr/bin/$tool: BIND_NOW, GNU_RELRO, no executable stack, RUNPATH, stripped" \
    elf_checks "$root/usr/bin/$tool" "\$ORIGIN/../lib/$multiarch/raxas"
  check "usr/bin/$tool is a position-independent executable" \
    bash -c 'readelf -hW "$1" | grep -q "Type: *DYN" && readelf -dW "$1" | grep -q "(FLAGS_1).*PIE"' bash "$root/usr/bin/$tool"
done
for library in "${libraries[@]}"; do
  check "$libdir/$library: BIND_NOW, GNU_RELRO, no executable stack, RUNPATH, stripped" \
    elf_checks "$root/$libdir/$library" '$ORIGIN'
done

# --- The unpacked programs against the build tree's.
# run NAME PROGRAM ARGS...: runs from the work folder, keeping standard
# output, standard error, exit status and the list of the objects loaded.
run() {
  local label=$1
  shift
  local status=0
  (cd "$work" && LD_DEBUG=libs LD_DEBUG_OUTPUT="$work/$label.ld" "$@" \
      >"$work/$label.out" 2>"$work/$label.err") || status=$?
  echo "$status" >"$work/$label.status"
  # The objects the dynamic loader initialised, their paths made canonical.
  { grep -h 'calling init: ' "$work/$label.ld".* || true; } | sed 's/.*calling init: //' |
    xargs -r realpath -m | sort -u >"$work/$label.loaded"
  rm -f "$work/$label.ld".*
}
same_run() {
  local a=$1 b=$2 part
  for part in out err status; do
    cmp -s "$work/$a.$part" "$work/$b.$part" || { echo "$part differs:" >&2; diff "$work/$a.$part" "$work/$b.$part" | head -20 >&2; return 1; }
  done
}
# Every object of the project's own that was loaded came from the unpacked
# library folder, and those expected were all loaded.
loaded_from_package() {
  local label=$1
  shift
  local own="" library path
  for library in "$@"; do own+="$(realpath -m "$root/$libdir/$library")"$'\n'; done
  local unpacked
  unpacked=$(grep "^$(realpath "$root")/" "$work/$label.loaded" || true)
  [ "$unpacked" = "$(printf '%s' "$own" | sort)" ] || {
    echo "loaded from the package: $unpacked; expected: $own" >&2; return 1; }
  while read -r path; do
    case "$path" in
      "$(realpath "$root")"/*) ;;
      /lib/*|/lib64/*|/usr/lib/*)
        for library in "${libraries[@]}"; do
          [ "$(basename "$path")" != "$library" ] || { echo "$path loaded from the system" >&2; return 1; }
        done ;;
      *) echo "$path loaded from outside the package and the system" >&2; return 1 ;;
    esac
  done <"$work/$label.loaded"
}

scenario=$source_dir/examples/01-jam-cleared-by-engine.scenario
run host-build "$build/bin/raxas-host" "$scenario"
run host-installed "$root/usr/bin/raxas-host" "$scenario"
check "the build tree's raxas-host replays the example (exit 0, events written)" \
  bash -c 'test "$(cat "$1.status")" = 0 && grep -q "\"event\":\"onErrorLocations\"" "$1.out"' bash "$work/host-build"
check "the unpacked raxas-host's output, errors and exit status are the build tree's" \
  same_run host-build host-installed
check "the unpacked raxas-host loaded the module and the platform libraries from the package" \
  loaded_from_package host-installed "${libraries[@]}"

mkdir "$work/link"
ln -s "$root/usr/bin/raxas-host" "$work/link/raxas-host"
run host-link "$work/link/raxas-host" "$scenario"
check "raxas-host started through a symbolic link gives the same output" \
  same_run host-build host-link
check "... and loads the module from the package" \
  loaded_from_package host-link "${libraries[@]}"

# The installed examples check themselves: raxas-host test runs each in an
# unpacked raxas-host of its own, with the package's module.
examples_run() {
  timeout 300 "$root/usr/bin/raxas-host" test "$root/$docdir/examples" >"$work/test-examples.out" 2>&1 &&
    grep -q "^$(find "$root/$docdir/examples" -name '*.scenario' | wc -l) passed, 0 failed" \
      "$work/test-examples.out"
}
check "the unpacked raxas-host test passes every installed example (exit 0, all passed)" examples_run
[ -s "$work/test-examples.out" ] && sed 's/^/    /' "$work/test-examples.out"

# Records name the file as given, so both read it by the name the expected
# records carry, from a copy in the work folder.
cp "$source_dir/examples/bootrom/console.log" "$work/console.log"
run classify-build "$build/bin/bootrom-classify" console.log
run classify-installed "$root/usr/bin/bootrom-classify" console.log
check "the build tree's bootrom-classify gives the example's records" \
  cmp -s "$work/classify-build.out" "$source_dir/examples/bootrom/console.jsonl"
check "the unpacked bootrom-classify's output, errors and exit status are the build tree's" \
  same_run classify-build classify-installed
check "the unpacked bootrom-classify loaded the logging library from the package" \
  loaded_from_package classify-installed kemo.quast.dll

for tool in "${tools[@]}"; do
  check "the unpacked $tool --version says $tool $upstream_version, the commit, the licence and the bug address" \
    bash -c 'text=$("$1" --version) && test "$(head -1 <<<"$text")" = "$2" &&
             grep -Eq "^Built from commit ([0-9a-f]{12}(\+changes)?|unknown)\.$" <<<"$text" &&
             grep -q "Apache License, Version 2.0" <<<"$text" &&
             grep -qF "Report bugs to <$3>." <<<"$text"' \
      bash "$root/usr/bin/$tool" "$tool $upstream_version" "$name@$domain"
done
check "the unpacked bootrom-classify --help is the build tree's" \
  cmp -s <("$build/bin/bootrom-classify" --help) <("$root/usr/bin/bootrom-classify" --help)
# raxas-host's help shows the module it loads by default: the package's.
module_build=$(realpath "$build/bin/libraxas_scannererror.so")
module_installed=$(realpath "$root/$libdir/libraxas_scannererror.so")
check "the unpacked raxas-host --help is the build tree's, with the package's module as the default" \
  cmp -s <("$build/bin/raxas-host" --help | sed "s|$module_build|MODULE|") \
         <("$root/usr/bin/raxas-host" --help | sed "s|$module_installed|MODULE|")
check "... and it names the package's module" \
  grep -qF -- "(default: $module_installed)" <("$root/usr/bin/raxas-host" --help | tr -s ' \n' '  ')
# A line of one word (the unpacked folder's path) may be longer.
check "the unpacked tools' --help fits in 80 columns" \
  bash -c 'for help in "$@"; do test -z "$(awk "NF > 1 && length(\$0) > 80" <<<"$help")" || exit 1; done' \
    bash "$("$root/usr/bin/raxas-host" --help)" "$("$root/usr/bin/raxas-host" serve --help)" "$("$root/usr/bin/bootrom-classify" --help)"

# --- Debian's rules: copyright, changelogs, stripping, lintian.
expect_field Maintainer "RAXAS scanner-error maintainers <$name@$domain>"
expect_field Homepage "https://$domain/$name/"
expect_field Suggests "sane-utils, sane-airscan, chromium"

check "LICENSE is the Apache License 2.0, word for word as Debian ships it" \
  cmp -s "$source_dir/LICENSE" /usr/share/common-licenses/Apache-2.0
# copyright_checks FILE: the machine-readable form, every file under
# Apache-2.0, its text pointed to where Debian keeps it.
copyright_checks() {
  local file=$1
  [ "$(head -1 "$file")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
    { echo "no Format line of the machine-readable form" >&2; return 1; }
  grep -qx "Upstream-Contact: RAXAS scanner-error maintainers <$name@$domain>" "$file" ||
    { echo "Upstream-Contact is not the maintainer" >&2; return 1; }
  grep -qx 'Files: \*' "$file" && grep -qx 'License: Apache-2.0' "$file" ||
    { echo "Files: * is not under License: Apache-2.0" >&2; return 1; }
  grep -qF '/usr/share/common-licenses/Apache-2.0' "$file" || { echo "no pointer to the licence's text" >&2; return 1; }
  ! grep -q '@[A-Z_]*@' "$file" || { echo "a placeholder was left: $(grep '@[A-Z_]*@' "$file")" >&2; return 1; }
}
check "$docdir/copyright is machine-readable: Apache-2.0 for every file" copyright_checks "$root/$docdir/copyright"

# changelog_checks: changelog.gz is CHANGELOG.md; changelog.Debian.gz is
# the same releases as Debian writes them, its latest the package's
# version; both compressed without a name or time.
changelog_checks() {
  local doc=$root/$docdir file
  for file in "$doc/changelog.gz" "$doc/changelog.Debian.gz"; do
    [ "$(od -An -tx1 -j3 -N5 "$file" | tr -d ' ')" = 0000000000 ] || { echo "$file: name or time in the gzip header" >&2; return 1; }
  done
  cmp -s <(zcat "$doc/changelog.gz") "$source_dir/CHANGELOG.md" || { echo "changelog.gz is not CHANGELOG.md" >&2; return 1; }
  zcat "$doc/changelog.Debian.gz" >"$work/changelog.Debian"
  local parsed
  parsed=$(dpkg-parsechangelog -l "$work/changelog.Debian" -S Version) || return 1
  [ "$parsed" = "$version" ] || { echo "latest entry is $parsed, not $version" >&2; return 1; }
  # Each release of CHANGELOG.md is an entry, in the same order.
  local releases entries
  releases=$(sed -n 's/^## \([^ ]*\) - .*/\1-1/p' "$source_dir/CHANGELOG.md" | tr '\n' ' ')
  # Each entry a stanza of its own (the default form merges them into the latest).
  entries=$(dpkg-parsechangelog -l "$work/changelog.Debian" --format rfc822 --all -S Version |
    sed '/^$/d' | tr '\n' ' ')
  [ "$releases" = "$entries" ] || { echo "entries '$entries', releases '$releases'" >&2; return 1; }
}
check "changelog.gz is CHANGELOG.md; changelog.Debian.gz has its releases, the latest $version" changelog_checks

# stripped_like_dh_strip FILE: no symbol table, no debugging information,
# none of the sections dh_strip removes (.comment, .note).
stripped_like_dh_strip() {
  local sections
  sections=$(readelf -SW "$1" | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\) .*/\1/p')
  local unwanted
  unwanted=$(grep -xE '\.symtab|\.debug.*|\.zdebug.*|\.gnu_debuglink|\.comment|\.note' <<<"$sections" | tr '\n' ' ' || true)
  [ -z "$unwanted" ] || { echo "sections left: $unwanted" >&2; return 1; }
}
for file in "${tools[@]/#/usr/bin/}" "${libraries[@]/#/$libdir/}"; do
  check "$file is stripped as dh_strip strips (no symbols, debugging information, .comment or .note)" \
    stripped_like_dh_strip "$root/$file"
done

# lintian, pedantic and informational tags included. Each tag allowed here
# is justified in the README (Installing and packaging); any other fails.
allowed_lintian_tags=(
  package-supports-alternative-init-but-no-init.d-script
  initial-upload-closes-no-bugs
)
lintian_checks() {
  local status=0 tags unexpected
  lintian --pedantic --display-info --fail-on none "$deb" >"$work/lintian" 2>&1 || status=$?
  [ "$status" -eq 0 ] || { cat "$work/lintian" >&2; return 1; }
  tags=$(grep -E '^[EWIPXO]: ' "$work/lintian" || true)
  [ -z "$tags" ] || echo "$tags"
  unexpected=$(grep -vwF -f <(printf '%s\n' "${allowed_lintian_tags[@]}") <<<"$tags" || true)
  [ -z "$unexpected" ] || { echo "tags not justified in the README:" >&2; echo "$unexpected" >&2; return 1; }
}
check "lintian --pedantic: no tag but those the README justifies (${allowed_lintian_tags[*]})" lintian_checks

# --- The service: raxas-host-serve.service with /etc/default/raxas-host-serve.
check "/etc/default/raxas-host-serve is a conffile, and the only one" \
  test "$(dpkg-deb --info "$deb" conffiles)" = "/etc/default/raxas-host-serve"
unit=$root/$unitdir/raxas-host-serve.service
# unit_value KEY: the values the unit gives KEY, one a line.
unit_value() { sed -n "s/^$1=//p" "$unit"; }
unit_checks() {
  [ "$(unit_value Type)" = exec ] || { echo "Type is not exec" >&2; return 1; }
  [ "$(unit_value DynamicUser)" = yes ] || { echo "no DynamicUser=yes" >&2; return 1; }
  [ "$(unit_value EnvironmentFile)" = -/etc/default/raxas-host-serve ] ||
    { echo "settings not read from /etc/default/raxas-host-serve" >&2; return 1; }
  [ "$(unit_value ExecStart)" = '/usr/bin/raxas-host serve $RAXAS_HOST_SERVE_OPTIONS $RAXAS_HOST_SERVE_SCENARIO' ] ||
    { echo "ExecStart: $(unit_value ExecStart)" >&2; return 1; }
  local key
  for key in NoNewPrivileges ProtectSystem ProtectHome PrivateTmp PrivateDevices RestrictAddressFamilies \
             SystemCallFilter MemoryDenyWriteExecute CapabilityBoundingSet; do
    grep -q "^$key=" "$unit" || { echo "no $key" >&2; return 1; }
  done
}
check "the unit is Type=exec, DynamicUser=yes, hardened, with its settings from /etc/default" unit_checks
# Installed disabled: no link that enables it, no maintainer script that
# would make one (the control members above), and nothing started.
check "nothing in the package enables the unit" \
  test -z "$(dpkg-deb -c "$deb" | grep -E '\.wants/|\.requires/' || true)"
# The settings file, read as systemd reads it, gives the defaults the unit
# documents.
check "/etc/default/raxas-host-serve sets the scenario and the options, on loopback" \
  bash -c 'set -a; source "$1"; test -z "$RAXAS_HOST_SERVE_SCENARIO" && test "$RAXAS_HOST_SERVE_OPTIONS" = "--listen 127.0.0.1:8080"' \
    bash "$root/etc/default/raxas-host-serve"
# systemd-analyze verify on a root holding this system's units and the
# unpacked package: the unit's syntax, its dependencies, that its
# command exists and is executable, and that its Documentation= man page is
# there. It warns without failing, so any output fails.
verify_unit() {
  local vroot=$work/systemd-root
  mkdir -p "$vroot/$unitdir"
  cp -a "/$unitdir/." "$vroot/$unitdir/"
  cp -a "$root/." "$vroot/"
  MANPATH=$root/usr/share/man SYSTEMD_LOG_COLOR=0 \
    timeout 60 systemd-analyze verify --root="$vroot" raxas-host-serve.service >"$work/verify" 2>&1 ||
    { cat "$work/verify" >&2; return 1; }
  [ ! -s "$work/verify" ] || { cat "$work/verify" >&2; return 1; }
}
check "systemd-analyze verify: raxas-host-serve.service without an error or warning" verify_unit
security_checks() {
  local level
  timeout 60 systemd-analyze security --offline=yes --root="$work/systemd-root" --no-pager \
    raxas-host-serve.service >"$work/security" 2>&1 || { cat "$work/security" >&2; return 1; }
  level=$(sed -n 's/.*Overall exposure level for raxas-host-serve.service: \([0-9.]*\) .*/\1/p' "$work/security")
  echo "systemd-analyze security: exposure $level (0 is the least, 10 the most)"
  awk -v l="$level" 'BEGIN { exit !(l != "" && l + 0 <= 2.0) }'
}
check "systemd-analyze security: the unit's exposure is 2.0 or less" security_checks

# --- Scanning from the unpacked raxas-host serve: --sane-config writes the
# configuration and prints the scanimage line; that line, run as printed,
# scans a page with the system's scanimage and sane-airscan.
sane_scan() {
  local dir=$work/sane-scan serve_pid line status=0
  mkdir -p "$dir"
  (cd "$dir" && exec timeout 120 "$root/usr/bin/raxas-host" serve --listen 127.0.0.1:0 \
      --sane-config "$dir/sane" </dev/null >"$dir/serve.out" 2>"$dir/serve.err") &
  serve_pid=$!
  for _ in $(seq 300); do
    line=$(sed -n 's/^  \(SANE_CONFIG_DIR=.*\)/\1/p' "$dir/serve.err")
    [ -z "$line" ] || break
    kill -0 "$serve_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$line" ]; then
    (cd "$dir" && timeout 60 sh -c "$line") >"$dir/scan.out" 2>"$dir/scan.err" || status=$?
  else
    status=1
  fi
  kill -TERM "$serve_pid" 2>/dev/null || true
  wait "$serve_pid" 2>/dev/null || true
  [ "$status" -eq 0 ] || { echo "the scan line '$line' failed ($status):" >&2; cat "$dir/serve.err" "$dir/scan.err" >&2; return 1; }
  [ "$(head -c 4 "$dir/page.png" | od -An -tx1 | tr -d ' ')" = 89504e47 ] || { echo "page.png is no PNG" >&2; return 1; }
}
check "the unpacked raxas-host serve --sane-config: the printed scanimage line scans a PNG page" sane_scan

# --- Bash completion, loaded from the unpacked files as bash-completion
# loads it, completing with the unpacked programs.
# completes WORDS EXPECTED: the completions of the command line WORDS (its
# last word the one completed; a trailing space starts a new one).
completes() {
  local got
  got=$(cd "$work" && PATH=$root/usr/bin:$PATH bash --norc -c '
    source "$1/usr/share/bash-completion/completions/${2%% *}" || exit 1
    read -ra COMP_WORDS <<<"$2"
    [[ $2 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    registered=$(complete -p "${COMP_WORDS[0]}") || exit 1
    function=${registered#*-F }; function=${function%% *}
    "$function" && printf "%s\n" "${COMPREPLY[@]}"' bash "$root" "$1" | sort | tr '\n' ' ')
  [ "$got" = "$2" ] || { echo "'$1' completes to '$got', not '$2'" >&2; return 1; }
}
check "bash completes raxas-host se to serve" completes "raxas-host se" "serve "
check "bash completes raxas-host serve --lis to --listen" completes "raxas-host serve --lis" "--listen "
check "bash completes raxas-host --scanner with yes and no" completes "raxas-host --scanner " "no yes "
check "bash completes raxas-host's options from its help" completes "raxas-host --t" "--timeout-ms --trace-level "
check "bash completes bootrom-classify --format with its forms" completes "bootrom-classify --format " "jsonl text "

# --- Man pages.
for tool in "${tools[@]}"; do
  page=$root/usr/share/man/man1/$tool.1.gz
  check "$tool.1.gz is gzip without a file name or time in its header" \
    bash -c 'gzip -t "$1" && test "$(od -An -tx1 -j3 -N5 "$1" | tr -d " ")" = 0000000000' bash "$page"
  warnings=$(man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null || echo "man failed: $?")
  check "man -l renders $tool.1.gz without a warning${warnings:+: $warnings}" test -z "$warnings"
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null || true)
  check "$tool(1) names the tool and its options" \
    bash -c 'grep -q "^NAME" <<<"$1" && grep -Eq "^ *$2 +- +." <<<"$1" && grep -q -- "--help" <<<"$1" && grep -q -- "--version" <<<"$1"' \
      bash "$text" "$tool"
  check "$tool(1) names no folder of the build tree" \
    bash -c '! grep -qF "$2" <<<"$1"' bash "$text" "$source_dir"
  paths=$(MANWIDTH=1000 man -l "$page" 2>/dev/null | grep -oE '/usr/[^ )]+' | sed 's/[.,;]$//' | sort -u || true)
  # The licences' texts are Debian's own (base-files), not the package's.
  check "every installed file that $tool(1) names is in the package ($(tr '\n' ' ' <<<"$paths"))" \
    bash -c 'test -n "$2" && while read -r path; do
               case "$path" in /usr/share/common-licenses/*) test -e "$path" ;; *) test -e "$1$path" ;; esac || exit 1
             done <<<"$2"' bash "$root" "$paths"
done
# The pages are written by hand: each option that a mode's --help lists
# must be in its page.
options_in_page() {
  local page=$1 text option missing=""
  shift
  text=$(MANWIDTH=200 man -l "$page" 2>/dev/null)
  for option in $("$@" --help | sed -n 's/^  \(-[A-Za-z],\)\{0,1\}\(--[A-Za-z0-9-]*\).*/\2/p'); do
    grep -qF -- "$option" <<<"$text" || missing+=" $option"
  done
  [ -z "$missing" ] || { echo "not in $(basename "$page"):$missing" >&2; return 1; }
}
man1=$root/usr/share/man/man1
check "raxas-host(1) has every option of raxas-host --help" options_in_page "$man1/raxas-host.1.gz" "$root/usr/bin/raxas-host"
check "raxas-host(1) has every option of raxas-host serve --help" options_in_page "$man1/raxas-host.1.gz" "$root/usr/bin/raxas-host" serve
check "bootrom-classify(1) has every option of bootrom-classify --help" \
  options_in_page "$man1/bootrom-classify.1.gz" "$root/usr/bin/bootrom-classify"
check "raxas-host(1) has the sections SYNOPSIS, EXIT STATUS, ENVIRONMENT, FILES, EXAMPLES, SEE ALSO" \
  bash -c 'text=$(MANWIDTH=80 man -l "$1" 2>/dev/null); for s in SYNOPSIS "SCENARIO LANGUAGE" OUTPUT "HTTP ENDPOINTS" "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do grep -qx "$s" <<<"$text" || exit 1; done' \
    bash "$man1/raxas-host.1.gz"
check "the pages' date is the latest release's in CHANGELOG.md" \
  bash -c 'zcat "$1" | grep -q "^\.TH .* \"$2\" "' bash "$man1/raxas-host.1.gz" \
    "$(sed -n 's/^## [^ ]* - \([0-9-]*\)$/\1/p' "$source_dir/CHANGELOG.md" | head -1)"
check "raxas-host(1) gives the installed module as the default" \
  grep -qF "/$libdir/libraxas_scannererror.so" <<<"$(MANWIDTH=200 man -l "$root/usr/share/man/man1/raxas-host.1.gz" 2>/dev/null)"

if [ "$failures" -ne 0 ]; then
  echo "=== package test: $failures checks failed" >&2
  exit 1
fi
echo "=== package test: all checks passed"

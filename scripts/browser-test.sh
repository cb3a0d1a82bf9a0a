#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the status page's tests in a real browser: installs what is missing
# (Chromium, Node.js, npm), builds raxas-host with the dev preset if it is not
# up to date, installs playwright-core exactly as the lock file pins it (no
# browser download: the tests drive the system's Chromium), and runs the
# tests with node's own test runner.
#
#   scripts/browser-test.sh
#   RAXAS_HOST=build/release/bin/raxas-host scripts/browser-test.sh   another build
#   RAXAS_SCREENSHOTS=docs/status-page scripts/browser-test.sh        renew the README's pictures
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test

if [ -z "${RAXAS_HOST:-}" ]; then
  echo "=== browser: build raxas-host (dev)"
  [ -f build/dev/CMakeCache.txt ] || cmake --preset dev -DRAXAS_WERROR=ON >/dev/null
  cmake --build --preset dev -j "${JOBS:-$(nproc)}" --target raxas-host
  export RAXAS_HOST=$PWD/build/dev/bin/raxas-host
else
  RAXAS_HOST=$(realpath "$RAXAS_HOST")
  export RAXAS_HOST
fi
if [ -n "${RAXAS_SCREENSHOTS:-}" ]; then
  RAXAS_SCREENSHOTS=$(realpath -m "$RAXAS_SCREENSHOTS")
  export RAXAS_SCREENSHOTS
fi

cd tools/host/web/test
echo "=== browser: npm ci"
PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
echo "=== browser: tests in $(chromium --version 2>/dev/null | head -n 1)"
node --test page.test.mjs status.test.mjs scenario.test.mjs source.test.mjs

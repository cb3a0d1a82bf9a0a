#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package: installs what is missing, then configures and
# builds the package preset (optimised and hardened, without tests or
# benchmarks) and packs what `cmake --install` would install with CPack.
# Prints the package's path on standard output, and all else on standard
# error, so that `deb=$(scripts/package.sh)` gives the path.
#
#   scripts/package.sh                  build/package/raxas-scannererror_<version>_<arch>.deb
#   CMAKE_BUILD_PARALLEL_LEVEL=4 scripts/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh build >&2
# A package of an earlier version left in the folder would be taken for this
# one.
rm -f build/package/*.deb
cmake --workflow --preset package >&2
debs=(build/package/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "error: expected one package in build/package/, found: ${debs[*]}" >&2
  exit 1
fi
echo "${debs[0]}"

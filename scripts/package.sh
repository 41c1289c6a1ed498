#!/usr/bin/env bash
# Builds the Debian package: a release build without tests and benchmarks in build-pkg/, then
# cpack. Prints the path of the .deb.
#   scripts/package.sh [CMAKE OPTIONS]   e.g. -DQUILLON_USB_IDS=1234:abcd: receivers built in, and
#                                        covered by the udev rule
#   QUILLON_JOBS=N                       build jobs (default: every core)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build="build-pkg"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$build" -j "${QUILLON_JOBS:-$(nproc)}"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/*.deb)
echo "$PWD/$deb"

#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh                 normal build in build/
#   scripts/test.sh address         ASan+UBSan build in build-address/
#   scripts/test.sh thread          TSan build in build-thread/
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

sanitize=${1:-}
build=build${sanitize:+-$sanitize}
cmake -S . -B "$build" -G Ninja -DQUILLON_WERROR=ON -DQUILLON_SANITIZE="$sanitize"
cmake --build "$build"
exclude=()
# Qt is not built with ThreadSanitizer: the thread pool it uses for painting shows up as races
# inside Qt. The window tests run on the UI thread alone; the threads that are ours (the
# transports) are covered by the other layers' tests.
[ "$sanitize" = thread ] && exclude=(-LE "desktop|views")
ctest --test-dir "$build" --output-on-failure -j2 --timeout 300 "${exclude[@]}"

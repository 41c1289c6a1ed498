#!/usr/bin/env bash
# Pictures of the desktop program for the README: the main window connected to a simulated
# receiver with the sample Application loaded, Open Receiver, Help and About, as PNG in docs/.
# Runs offscreen (no display needed); with DISPLAY set it uses that display.
#   scripts/screenshots.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build=build
cmake -S . -B "$build" -G Ninja -DQUILLON_WERROR=ON >/dev/null
cmake --build "$build" --target quillon-screenshots quillon-sim
# A settings folder of its own, so that the pictures do not depend on this user's settings.
export XDG_CONFIG_HOME="$build/screenshot-config"
rm -rf "$XDG_CONFIG_HOME"
[ -n "${DISPLAY:-}" ] || export QT_QPA_PLATFORM=offscreen
"$build/bin/quillon-screenshots" docs

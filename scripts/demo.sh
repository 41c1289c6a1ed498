#!/usr/bin/env bash
# The main job on the simulated receiver: installs what is missing, builds the programs, makes
# the sample firmware, then programs and verifies an Application image (loader capture, boot
# version, baud raise to 230400, erase, program, verify) and compares the receiver's flash with
# the file.
#   scripts/demo.sh [FILE]     FILE: an Application image (default: the 1 MiB sample)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

build=build
cmake -S . -B "$build" -G Ninja -DQUILLON_WERROR=ON >/dev/null
cmake --build "$build" --target quillon-cli quillon-sim quillon-mkfirmware

samples="$build/sample-firmware"
flash="$build/sim-flash"
"$build/bin/quillon-mkfirmware" "$samples" >/dev/null
image="${1:-$samples/application.bin}"
rm -rf "$flash"
mkdir -p "$flash"

echo "== Programming and verifying $image in a simulated receiver"
"$build/bin/quillon-cli" program --verify --port sim --sim-option=--flash-dir="$flash" "$image"
if cmp -s "$flash/application.bin" "$image"; then
  echo "== The simulated receiver's Application flash ($flash/application.bin) equals $image"
else
  echo "== The simulated receiver's flash differs from $image" >&2
  exit 1
fi

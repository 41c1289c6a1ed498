#!/usr/bin/env bash
# Prints which layer library links which, from CMake's own dependency graph.
#   scripts/layers.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build-layers}
cmake -S . -B "$out" -G Ninja -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF \
  --graphviz="$out/graph/deps.dot" >/dev/null
python3 - "$out/graph/deps.dot" <<'PY'
import re, sys
names, edges = {}, []
for line in open(sys.argv[1]):
    m = re.match(r'\s*"(node\d+)" \[ label = "([^"]+)"', line)
    if m: names[m.group(1)] = m.group(2)
    m = re.match(r'\s*"(node\d+)" -> "(node\d+)"', line)
    if m: edges.append((m.group(1), m.group(2)))
layers = {}
for a, b in edges:
    x, y = names[a], names[b]
    if x.startswith("quillon_") and y.startswith("quillon_") and "build_flags" not in y:
        layers.setdefault(x, set()).add(y)
for x in sorted(layers):
    print(f"{x:22} -> {' '.join(sorted(layers[x]))}")
PY

#!/usr/bin/env bash
# Installs what is missing, builds quillon and repairs the bundled damaged
# example, printing its summary lines.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target quillon
set +e
build/bin/quillon --errors --out=build/too-far-back.repaired.png examples/too-far-back.png
status=$?
set -e
echo "exit status: $status"
echo "repaired copy: build/too-far-back.repaired.png"

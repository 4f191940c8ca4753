#!/usr/bin/env bash
# Installs what is missing, builds quillon and repairs the bundled damaged
# example, printing its verdict (what was wrong and what was done), the exit
# status with the meaning of its bits, and the verdict of the repaired copy.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target quillon
echo
echo "\$ quillon --verdict -q --out=build/too-far-back.repaired.png examples/too-far-back.png"
set +e
build/bin/quillon --verdict -q --out=build/too-far-back.repaired.png examples/too-far-back.png
status=$?
set -e
# The exit status ORs one bit for each kind of problem found (man/quillon.1,
# EXIT STATUS).
meanings=("a zlib stream was too far back (its window too small)" "a chunk had a bad CRC"
  "the structure was wrong (a chunk length, a missing IEND or converted line ends)" "the file was cut short"
  "the file could not be read" "an output could not be written" "an unexpected error")
explained=""
for bit in 0 1 2 3 4 5 6; do
  if (( status & (1 << bit) )); then explained+="${explained:+; }$(printf '0x%02x' $((1 << bit))) ${meanings[$bit]}"; fi
done
echo "exit status: $status${explained:+ ($explained)}"
echo
echo "\$ quillon --verdict -q build/too-far-back.repaired.png"
build/bin/quillon --verdict -q build/too-far-back.repaired.png || true

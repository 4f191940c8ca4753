#!/usr/bin/env bash
# Installs what is missing, builds the programs twice (a plain build and one
# under AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test
# in both.  The last line is CTest's summary of the sanitizer run.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/build.sh build -DQUILLON_FUZZ=ON || exit 1
bash scripts/build.sh build-asan -DQUILLON_SANITIZE=ON || exit 1

status=0
(cd build && ctest --output-on-failure -j "$jobs") || status=1
(cd build-asan && ctest --output-on-failure -j "$jobs") || status=1
exit $status

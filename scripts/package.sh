#!/usr/bin/env bash
# Builds the Debian packages (quillon, libquillon0, libquillon-dev,
# python3-quillon): a build tree of its own with Debian's hardening flags
# and no tests, then CPack.  The .deb files are left in OUT_DIR, and named.
#   scripts/package.sh [BUILD_DIR [OUT_DIR]]     (build-package, build-package)
# Relative names are taken from the directory the script is started in.
set -euo pipefail
dir=$(realpath -m "${1:-build-package}")
out=$(realpath -m "${2:-$dir}")
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_PACKAGE=ON -DBUILD_TESTING=OFF >/dev/null
cmake --build "$dir" -j "$jobs" --target quillon marrowline quillon_shared quillon_core compressed_docs >/dev/null
(cd "$dir" && cpack -G DEB -B "$out" >/dev/null)
ls "$out"/*.deb

#!/usr/bin/env bash
# Time and peak memory of quillon, and of libpng alone, on generated 8-bit
# greyscale images of growing size (megapixels), with and without an output
# file.  Time should grow linearly with the size and memory stay at
# libpng's row buffers plus a few megabytes.
#   bench/scale.sh [MEGAPIXELS...]     (default: 10 25 50 100)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
sizes=("$@")
if [ ${#sizes[@]} -eq 0 ]; then sizes=(10 25 50 100); fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

printf '%6s %10s %12s %12s %12s %12s %12s\n' Mpx file-MiB quillon-s quillon-MiB out-s libpng-s libpng-MiB
for mp in "${sizes[@]}"; do
  side=$(awk -v m="$mp" 'BEGIN{printf "%d", sqrt(m * 1000000)}')
  build/bin/make_big "$tmp/big.png" "$side" "$side"
  mib=$(awk -v b="$(stat -c %s "$tmp/big.png")" 'BEGIN{printf "%.1f", b / 1048576}')
  read -r qs qm _ < <(build/bin/peak build/bin/quillon -q "$tmp/big.png" || true)
  read -r os _ _ < <(build/bin/peak build/bin/quillon -q --out="$tmp/out.png" "$tmp/big.png" || true)
  read -r ps pm _ < <(build/bin/peak build/bin/png_decode "$tmp/big.png" || true)
  printf '%6s %10s %12s %12s %12s %12s %12s\n' "$mp" "$mib" "$qs" "$qm" "$os" "$ps" "$pm"
  rm -f "$tmp/big.png" "$tmp/out.png"
done

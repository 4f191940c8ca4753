#!/usr/bin/env bash
# Times quillon (predicted zlib passes), quillon_reference (every pass byte
# by byte) and libpng alone decoding the same file, for each file of the
# corpus's real/ folder and a generated 50-megapixel image (or the files
# given), and prints the ratios to libpng.
#   bench/speed.sh [--optimize] [FILE...]
# Each time is the best of three runs, in seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null

opts=()
if [ "${1:-}" = "--optimize" ]; then opts=(--optimize); shift; fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  build/bin/make_big "$tmp/generated-50mpx.png" 7072 7072
  files=(tests/corpus/real/*.png "$tmp/generated-50mpx.png")
fi

best() {
  local best="" t
  for _ in 1 2 3; do
    t=$( { TIMEFORMAT=%R; time "$@" >/dev/null 2>/dev/null; } 2>&1 )
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; fi
  done
  echo "$best"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN{ if (b > 0) printf "%.2f", a / b; else print "-" }'; }

echo "options: ${opts[*]:-(none)}"
printf '%-32s %9s %9s %9s %8s %8s\n' file quillon reference libpng q/libpng r/libpng
for f in "${files[@]}"; do
  q=$(best build/bin/quillon "${opts[@]}" "$f")
  r=$(best build/bin/quillon_reference "${opts[@]}" "$f")
  p=$(best build/bin/png_decode "$f")
  printf '%-32s %9s %9s %9s %8s %8s\n' "$(basename "$f")" "$q" "$r" "$p" "$(ratio "$q" "$p")" "$(ratio "$r" "$p")"
done

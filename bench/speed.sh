#!/usr/bin/env bash
# Times quillon beside libpng alone decoding the same files, for each file
# of the corpus's real/ folder (or the files given), and prints the ratio.
#   bench/speed.sh [--optimize] [FILE...]
# Each figure is the best of three runs, in seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null

opts=()
if [ "${1:-}" = "--optimize" ]; then opts=(--optimize); shift; fi
files=("$@")
if [ ${#files[@]} -eq 0 ]; then files=(../shared/corpus/real/*.png); fi

best() {
  local best="" t
  for _ in 1 2 3; do
    t=$( { TIMEFORMAT=%R; time "$@" >/dev/null 2>/dev/null; } 2>&1 )
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; fi
  done
  echo "$best"
}

printf '%-36s %10s %10s %8s\n' file quillon libpng ratio
for f in "${files[@]}"; do
  q=$(best build/bin/quillon "${opts[@]}" "$f")
  p=$(best build/bin/png_decode "$f")
  r=$(awk -v a="$q" -v b="$p" 'BEGIN{ if (b > 0) printf "%.1f", a / b; else print "-" }')
  printf '%-36s %10s %10s %8s\n' "$(basename "$f")" "$q" "$p" "$r"
done

#!/usr/bin/env bash
# The cost of whole lines: quillon over many small files whose summary
# lines go to a log file, each line sent in one write.  Prints the time
# (best of three runs, seconds), the lines written and the write calls made
# (when strace is there).
#   bench/lines.sh [COPIES]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
copies=${1:-1500}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Four zTXt streams and the image data: five lines a file.
for i in $(seq 1 "$copies"); do cp tests/corpus/pngsuite/ctzn0g04.png "$tmp/f$i.png"; done

best=""
for _ in 1 2 3; do
  t=$( { TIMEFORMAT=%R; time build/bin/quillon "$tmp"/f*.png >"$tmp/log" 2>&1; } 2>&1 )
  if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; fi
done
echo "files: $copies  lines: $(wc -l <"$tmp/log")  seconds: $best"
if command -v strace >/dev/null; then
  strace -f -c -e trace=write -o "$tmp/strace" build/bin/quillon "$tmp"/f*.png >"$tmp/log" 2>&1
  echo "write calls: $(awk '$NF == "write" { print $4 }' "$tmp/strace")"
fi

#!/usr/bin/env bash
# The cost of whole lines: quillon over many small files whose summary
# lines go to a log file, each line sent in one write.  Prints the time
# (best of three runs, seconds), the lines written and the write calls made
# (when strace is there).  Given a second quillon (another build), it runs
# the two in turn RUNS times (15) and prints each one's wall seconds, median
# (min to max), and the median of their ratios run by run.
#   bench/lines.sh [COPIES [OTHER_QUILLON]]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
copies=${1:-1500}
other=${2:-}
runs=${RUNS:-15}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Four zTXt streams and the image data: five lines a file.
for i in $(seq 1 "$copies"); do cp tests/corpus/pngsuite/ctzn0g04.png "$tmp/f$i.png"; done

# Wall seconds of one run of QUILLON over the copies.
seconds() {
  { TIMEFORMAT=%R; time "$1" "$tmp"/f*.png >"$tmp/log" 2>&1; } 2>&1
}

if [ -z "$other" ]; then
  best=""
  for _ in 1 2 3; do
    t=$(seconds build/bin/quillon)
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$t; fi
  done
  echo "files: $copies  lines: $(wc -l <"$tmp/log")  seconds: $best"
else
  for _ in $(seq 1 "$runs"); do
    a=$(seconds build/bin/quillon)
    b=$(seconds "$other")
    echo "$a $b"
  done >"$tmp/times"
  summary() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f (%.3f to %.3f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
  echo "this build:  $(awk '{ print $1 }' "$tmp/times" | summary) s"
  echo "other build: $(awk '{ print $2 }' "$tmp/times" | summary) s"
  echo "ratio this/other, run by run: $(awk '{ print $1 / $2 }' "$tmp/times" | summary)"
fi
if command -v strace >/dev/null; then
  strace -f -c -e trace=write -o "$tmp/strace" build/bin/quillon "$tmp"/f*.png >"$tmp/log" 2>&1
  echo "write calls: $(awk '$NF == "write" { print $4 }' "$tmp/strace")"
fi

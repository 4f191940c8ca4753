#!/usr/bin/env bash
# Times two commands as whole processes, in turn, RUNS times (10), and
# prints each one's wall seconds, median (min to max), and the median of the
# ratios A/B run by run: taken in turn, a busy moment of the machine falls on
# both alike.
#   bench/paired.sh 'COMMAND A' 'COMMAND B'
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: bench/paired.sh 'COMMAND A' 'COMMAND B'" >&2; exit 2; }
runs=${RUNS:-10}
times=$(mktemp)
trap 'rm -f "$times"' EXIT

seconds() {
  { TIMEFORMAT=%R; time bash -c "$1" >/dev/null 2>&1; } 2>&1
}

for _ in $(seq 1 "$runs"); do
  echo "$(seconds "$1") $(seconds "$2")"
done >"$times"
summary() { sort -g | awk '{ v[NR] = $1 } END { printf "%.3f (%.3f to %.3f)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }
echo "A: $(awk '{ print $1 }' "$times" | summary) s   $1"
echo "B: $(awk '{ print $2 }' "$times" | summary) s   $2"
echo "A/B run by run: $(awk '{ print ($2 > 0 ? $1 / $2 : 1) }' "$times" | summary)"

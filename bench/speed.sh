#!/usr/bin/env bash
# The speed of quillon against libpng alone decoding the same file
# (png_decode), with and without --optimize, for each file of the corpus's
# real/ folder and a generated 50-megapixel image (or the files given).
#   bench/speed.sh [FILE...]
# RUNS=n sets the rounds (default 7); QUILLON=path times another build of
# the program (an older one, for a before and after).
#
# Each round runs quillon, quillon --optimize and png_decode once, in turn,
# so that a change in the machine's speed hits all three alike; a file's
# ratio is the median over the rounds of the round's ratio of processor
# times (user and system).  The summary takes the median and the largest
# ratio over the files of at least 100 KB (and the generated image), and
# the peak memory of each program, and the goals beside the medians.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null

runs=${RUNS:-7}
quillon=${QUILLON:-build/bin/quillon}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  build/bin/make_big "$tmp/generated-50mpx.png" 7072 7072
  files=(tests/corpus/real/*.png "$tmp/generated-50mpx.png")
fi

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "-"; else if (NR % 2) printf "%.3f\n", v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '%-30s %7s %9s %9s %9s %8s %8s %7s %7s\n' file KB quillon optimize libpng q/libpng o/libpng q-MiB p-MiB
: >"$tmp/summary"
for f in "${files[@]}"; do
  : >"$tmp/q"; : >"$tmp/o"; : >"$tmp/p"; : >"$tmp/qr"; : >"$tmp/or"
  qm=0; pm=0
  for ((i = 0; i < runs; i++)); do
    read -r _ qm q < <(build/bin/peak "$quillon" -q "$f" || true)
    read -r _ _ o < <(build/bin/peak "$quillon" -q --optimize "$f" || true)
    read -r _ pm p < <(build/bin/peak build/bin/png_decode "$f" 2>/dev/null || true)
    echo "$q" >>"$tmp/q"; echo "$o" >>"$tmp/o"; echo "$p" >>"$tmp/p"
    awk -v a="$q" -v b="$p" 'BEGIN { if (b > 0) print a / b }' >>"$tmp/qr"
    awk -v a="$o" -v b="$p" 'BEGIN { if (b > 0) print a / b }' >>"$tmp/or"
  done
  kb=$(( $(stat -c %s "$f") / 1024 ))
  qr=$(median <"$tmp/qr"); or=$(median <"$tmp/or")
  printf '%-30s %7s %9s %9s %9s %8s %8s %7s %7s\n' "$(basename "$f")" "$kb" "$(median <"$tmp/q")" \
    "$(median <"$tmp/o")" "$(median <"$tmp/p")" "$qr" "$or" "$qm" "$pm"
  if [ "$kb" -ge 100 ]; then echo "$qr $or" >>"$tmp/summary"; fi
done

echo
echo "files of at least 100 KB: $(wc -l <"$tmp/summary")"
echo "quillon / libpng:            median $(cut -d' ' -f1 "$tmp/summary" | median)  largest $(cut -d' ' -f1 "$tmp/summary" | sort -g | tail -1)  (goal: median at most 1.25, largest at most 1.4)"
echo "quillon --optimize / libpng: median $(cut -d' ' -f2 "$tmp/summary" | median)  largest $(cut -d' ' -f2 "$tmp/summary" | sort -g | tail -1)  (goal: median at most 1.25)"

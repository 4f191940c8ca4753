#!/usr/bin/env bash
# The figures of speed and scale, each beside its goal, in one run:
#   1. a mixed folder at 1 and 8 jobs, beside xargs -P8 -n4 (unordered);
#   2. start-up (quillon --version) beside an empty C++ program linking
#      libstdc++, libpng and zlib, and a bare C program linking libpng;
#   3. the small files of tests/corpus/real against libpng's decode;
#   4. the photographs against libpng's decode (bench/speed.sh's medians).
#   bench/goals.sh
# RUNS=n sets the rounds of the mixed folder (default 3, the best kept);
# ROUNDS=n those of the start-up and small-file figures (default 300, the
# median kept), PHOTO_RUNS=n those of the photographs (default 5);
# QUILLON=path times another build (an older one, for a
# before and after).  The helpers are built in a temporary folder from
# bench/spawn.cpp, bench/empty.cpp and bench/bare_png.c.
#
# Processor times (user and system, of the process and its children) are
# the figures to trust on a shared machine; wall times are given too, and
# the mixed folder has only them, being about running on several cores.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null

runs=${RUNS:-3}
rounds=${ROUNDS:-300}
quillon=$(realpath "${QUILLON:-build/bin/quillon}")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

c++ -std=c++20 -O2 bench/spawn.cpp -o "$tmp/spawn"
c++ -std=c++20 -O2 bench/empty.cpp -o "$tmp/empty" -lpng16 -lz
cc -O2 bench/bare_png.c -o "$tmp/bare_png" -lpng16
spawn=$tmp/spawn

# "OK" when the figure is within the goal, "MISSED" otherwise.
verdict() { awk -v v="$1" -v g="$2" -v way="$3" 'BEGIN { ok = way == "min" ? v >= g : v <= g; print ok ? "OK" : "MISSED" }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "quillon: $quillon"
echo "machine: $(nproc) online processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# ---------------------------------------------------------------------------
# 1. The mixed folder: 300 files in name order, the 12 files of
# tests/corpus/real spread among the first 40 images of tests/corpus/pngsuite,
# the 52 repeated.  Goal: 8 jobs at least 6 times faster than 1 job, the
# output byte for byte that of one job.
mixed_folder() {
  local dir=$tmp/mixed
  mkdir "$dir"
  local small=() real=() set=() i k
  mapfile -t small < <(find tests/corpus/pngsuite -name '*.png' | LC_ALL=C sort | head -40)
  mapfile -t real < <(find tests/corpus/real -name '*.png' | LC_ALL=C sort)
  # One real file after every three or four small ones.
  for ((i = 0, k = 0; i < ${#small[@]}; i++)); do
    set+=("${small[i]}")
    if (( (i + 1) * ${#real[@]} / ${#small[@]} > k )); then set+=("${real[k]}"); k=$((k + 1)); fi
  done
  for ((i = 0; i < 300; i++)); do
    ln -s "$(realpath "${set[i % ${#set[@]}]}")" "$(printf '%s/%03d.png' "$dir" "$i")"
  done
  (cd "$dir" && printf '%s\n' *.png) >"$tmp/names"

  # Best wall time of RUNS runs of a command over the folder, its standard
  # output and standard error kept from the last run in OUT.
  best_of() {
    local out=$1 best="" s r TIMEFORMAT=%R
    shift
    for ((r = 0; r < runs; r++)); do
      { time "$@" >"$out.out" 2>"$out.err" || true; } 2>"$out.time"
      s=$(tail -1 "$out.time")
      if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$s; fi
    done
    echo "$best"
  }
  cd "$dir"
  local one eight xargs_time
  one=$(best_of "$tmp/one" "$quillon" -e --jobs=1 --files-from="$tmp/names")
  eight=$(best_of "$tmp/eight" "$quillon" -e --jobs=8 --files-from="$tmp/names")
  xargs_time=$(best_of "$tmp/xargs" xargs -a "$tmp/names" -P8 -n4 "$quillon" -e)
  cd - >/dev/null
  local same=yes
  cmp -s "$tmp/one.out" "$tmp/eight.out" && cmp -s "$tmp/one.err" "$tmp/eight.err" || same=NO
  local speedup
  speedup=$(ratio "$one" "$eight")
  echo "1. mixed folder: 300 files ($(du -shL "$dir" | cut -f1)), best of $runs, wall seconds"
  printf '   %-28s %8s\n' "1 job" "$one" "8 jobs" "$eight" "xargs -P8 -n4 (unordered)" "$xargs_time"
  printf '   8 jobs: %s times faster than 1 job (goal at least 6): %s; output as with one job: %s\n' \
    "$speedup" "$(verdict "$speedup" 6 min)" "$same"
  printf '   xargs -P8 -n4: %s times faster than 1 job\n' "$(ratio "$one" "$xargs_time")"
  echo
}

# ---------------------------------------------------------------------------
# 2. Start-up: quillon --version beside the empty C++ program and the bare
# libpng program, in turn, ROUNDS rounds.  Goal: at most 1.25 times the
# empty C++ program.
start_up() {
  local e_wall e_cpu b_wall b_cpu b_ratio q_wall q_cpu q_ratio
  { read -r e_wall e_cpu _; read -r b_wall b_cpu b_ratio; read -r q_wall q_cpu q_ratio; } \
    < <("$spawn" "$rounds" "$tmp/empty" :: "$tmp/bare_png" :: "$quillon" --version)
  echo "2. start-up: median of $rounds rounds, milliseconds"
  printf '   %-28s %8s %8s %12s\n' "" wall cpu "cpu / empty" \
    "empty C++ (libstdc++, png, z)" "$e_wall" "$e_cpu" "1.00" \
    "bare C (libpng)" "$b_wall" "$b_cpu" "$b_ratio" \
    "quillon --version" "$q_wall" "$q_cpu" "$q_ratio"
  printf '   quillon --version: %s times the empty C++ program (goal at most 1.25): %s\n' "$q_ratio" \
    "$(verdict "$q_ratio" 1.25 max)"
  echo
}

# ---------------------------------------------------------------------------
# 3. The small files of tests/corpus/real: the whole quillon process against
# libpng's whole decode (png_decode, its process), in turn, ROUNDS rounds.
# Goal: no file above 1.2.
small_files() {
  echo "3. small files: median of $rounds rounds, milliseconds of processor time"
  printf '   %-30s %9s %9s %9s %s\n' file quillon libpng ratio "(goal at most 1.2)"
  local f l_cpu q_cpu ratio_q
  for f in tango-icon-128 transparency lorem-ipsum-recompressed; do
    { read -r _ l_cpu _; read -r _ q_cpu ratio_q; } \
      < <("$spawn" "$rounds" build/bin/png_decode "tests/corpus/real/$f.png" :: "$quillon" -q "tests/corpus/real/$f.png")
    printf '   %-30s %9s %9s %9s %s\n' "$f.png" "$q_cpu" "$l_cpu" "$ratio_q" "$(verdict "$ratio_q" 1.2 max)"
  done
  echo
}

# ---------------------------------------------------------------------------
# 4. The photographs: the files of tests/corpus/real of 100 KB or more (and
# a generated 50-megapixel image), as bench/speed.sh measures them: each
# file's median over PHOTO_RUNS rounds (5) of quillon's processor time over
# libpng's decode.
photographs() {
  echo "4. photographs against libpng's decode (bench/speed.sh, $photo_runs rounds)"
  RUNS=$photo_runs QUILLON=$quillon bash bench/speed.sh >"$tmp/speed" 2>&1
  local plain optimized
  plain=$(sed -n 's/^quillon \/ libpng: *median \([0-9.]*\)  largest \([0-9.]*\).*/\1 \2/p' "$tmp/speed")
  optimized=$(sed -n 's/^quillon --optimize \/ libpng: *median \([0-9.]*\)  largest \([0-9.]*\).*/\1 \2/p' "$tmp/speed")
  set -- $plain $optimized
  printf '   median %s (goal at most 1.25: %s), largest %s (goal at most 1.4: %s)\n' \
    "$1" "$(verdict "$1" 1.25 max)" "$2" "$(verdict "$2" 1.4 max)"
  printf '   --optimize median %s (goal at most 1.25: %s), largest %s\n' "$3" "$(verdict "$3" 1.25 max)" "$4"
  echo
}
photo_runs=${PHOTO_RUNS:-5}

mixed_folder
start_up
small_files
photographs

#!/usr/bin/env bash
# Wall time of quillon over a folder at 1, 2, 4, 8, ... jobs (up to the
# online processors), the speed-up over one job, the peak memory of the
# largest single process, and whether the run printed byte for byte what
# one job prints, with the same exit status.
#   bench/jobs.sh [FOLDER...]
# Default: two folders made in a temporary directory, "photos" (the
# corpus's real/ files linked 84 times over: 1008 files, 590 MB) and
# "small" (the 2943 small images of random/, 100 to 1500 bytes each).
# Each time is the best of two runs, in seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

folders=("$@")
if [ ${#folders[@]} -eq 0 ]; then
  mkdir "$tmp/photos" "$tmp/small"
  for i in $(seq -w 1 84); do
    for f in tests/corpus/real/*.png; do ln "$f" "$tmp/photos/$i-$(basename "$f")" 2>/dev/null || cp "$f" "$tmp/photos/$i-$(basename "$f")"; done
  done
  cp tests/corpus/random/*.png "$tmp/small/"
  folders=("$tmp/photos" "$tmp/small")
fi

cpus=$(nproc)
counts=(1)
for ((n = 2; n < cpus; n *= 2)); do counts+=("$n"); done
counts+=("$cpus")

for folder in "${folders[@]}"; do
  find "$folder" -name '*.png' -print0 | LC_ALL=C sort -z >"$tmp/list"
  files=$(tr -cd '\0' <"$tmp/list" | wc -c)
  mib=$(find "$folder" -name '*.png' -printf '%s\n' | awk '{ n += $1 } END { printf "%.0f", n / 1048576 }')
  echo "$(basename "$folder"): $files files, $mib MiB, $cpus online processors"
  printf '%6s %9s %9s %12s %10s\n' jobs seconds speed-up largest-MiB same
  one=""
  for n in "${counts[@]}"; do
    best=""
    for _ in 1 2; do
      set +e
      figures=$(OUT="$tmp/out.$n" ERR="$tmp/err.$n" build/bin/peak sh -c 'exec "$0" "$@" >"$OUT" 2>"$ERR"' \
        build/bin/quillon -e "--jobs=$n" --null "--files-from=$tmp/list")
      status=$?
      set -e
      read -r s m _ <<<"$figures"
      if [ -z "$best" ] || awk -v a="$s" -v b="$best" 'BEGIN{exit !(a<b)}'; then best=$s; mem=$m; fi
    done
    [ -z "$one" ] && one=$best && one_status=$status
    same=yes
    cmp -s "$tmp/out.1" "$tmp/out.$n" && cmp -s "$tmp/err.1" "$tmp/err.$n" && [ "$status" = "$one_status" ] || same=NO
    printf '%6s %9s %9s %12s %10s\n' "$n" "$best" "$(awk -v a="$one" -v b="$best" 'BEGIN{printf "%.2f", a / b}')" \
      "$mem" "$same"
  done
  echo
done

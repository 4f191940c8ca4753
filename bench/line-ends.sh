#!/usr/bin/env bash
# Which share of the corpus files --correct restores byte-identical from
# each of the four line-end conversions of a text-mode transfer.  Counts
# only files that read without the damage; a file not restored is one the
# -e message names as "not restored"; any other difference from the
# undamaged output is printed as WRONG (there should be none).
#   bench/line-ends.sh [FOLDER...]     (default: the corpus's three folders)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
q=build/bin/quillon
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
folders=("$@")
[ ${#folders[@]} -gt 0 ] || folders=(tests/corpus/pngsuite tests/corpus/random tests/corpus/real)

convert() { # kind input output
  case $1 in
  0) perl -0777 -pe 's/\r\n/\n/g' "$2" >"$3" ;;          # CR-LF to LF
  1) perl -0777 -pe 's/(?<!\r)\n/\r\n/g' "$2" >"$3" ;;   # LF to CR-LF
  2) tr '\r' '\n' <"$2" >"$3" ;;                        # CR to LF
  3) tr '\n' '\r' <"$2" >"$3" ;;                        # LF to CR
  esac
}
names=("CR-LF to LF" "LF to CR-LF" "CR to LF" "LF to CR")

for folder in "${folders[@]}"; do
  files=0
  restored=(0 0 0 0) given_up=(0 0 0 0) wrong=(0 0 0 0)
  for f in "$folder"/*.png; do
    "$q" -q -q --out="$tmp/ref.png" "$f" >/dev/null 2>&1 && status=0 || status=$?
    [ "$status" -lt 16 ] || continue
    files=$((files + 1))
    for k in 0 1 2 3; do
      convert "$k" "$f" "$tmp/c.png"
      rm -f "$tmp/o.png"
      "$q" -e --correct --out="$tmp/o.png" "$tmp/c.png" >/dev/null 2>"$tmp/err" || true
      if [ -f "$tmp/o.png" ] && cmp -s "$tmp/o.png" "$tmp/ref.png"; then
        restored[k]=$((restored[k] + 1))
      elif grep -q 'not restored' "$tmp/err"; then
        given_up[k]=$((given_up[k] + 1))
      else
        wrong[k]=$((wrong[k] + 1))
        echo "WRONG: ${names[k]}: $f" >&2
      fi
    done
  done
  echo "$folder: $files files"
  for k in 0 1 2 3; do
    awk -v n="${names[k]}" -v r="${restored[k]}" -v g="${given_up[k]}" -v w="${wrong[k]}" -v t="$files" \
      'BEGIN { printf "  %-12s restored %5d (%5.1f %%)  not restored %5d  wrong %d\n", n, r, t ? 100 * r / t : 0, g, w }'
  done
done

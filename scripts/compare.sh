#!/usr/bin/env bash
# Records what a quillon build does over every file the project keeps (the
# corpus, the examples and the fuzz regressions, plus damaged copies made
# from a few of them) under the usual option sets: for each file and option
# set, standard output, standard error, the exit status and the output's
# bytes (as a SHA-256).  Two records are compared with diff -r; a change of
# structure must leave them equal.
#
#   scripts/compare.sh QUILLON OUTDIR       record QUILLON's behaviour in OUTDIR
#   diff -r OUTDIR_BEFORE OUTDIR_AFTER      compare two records
#
# The runs are spread over every core (JOBS= sets how many).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -eq 2 ] || { echo "usage: scripts/compare.sh QUILLON OUTDIR" >&2; exit 2; }
quillon=$(realpath "$1")
out=$(realpath -m "$2")
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Damaged copies, the same bytes on every run: line ends converted, a cut,
# a flipped bit and a wrong length in a few corpus files.
mkdir -p "$work/damaged"
python3 - "$work/damaged" tests/corpus/real/*.png tests/corpus/pngsuite/b*.png <<'PY'
import os, sys, zlib
outdir, names = sys.argv[1], sys.argv[2:]
for n, name in enumerate(names):
    data = open(name, 'rb').read()
    base = os.path.basename(name)[:-4]
    def put(kind, b):
        open(os.path.join(outdir, f'{base}-{kind}.png'), 'wb').write(b)
    put('crlf-lf', data.replace(b'\r\n', b'\n'))
    put('lf-crlf', data.replace(b'\n', b'\r\n'))
    put('cut', data[:len(data) * 3 // 5])
    flipped = bytearray(data)
    flipped[len(data) // 2] ^= 1 << (n % 8)
    put('flip', bytes(flipped))
    lengthened = bytearray(data)
    lengthened[33 + 3] ^= 0x01  # the length of the chunk after IHDR
    put('length', bytes(lengthened))
PY

find tests/corpus examples tests/fuzz-regressions "$work/damaged" -name '*.png' -type f | LC_ALL=C sort > "$work/files"

option_sets=(
  "-e"
  "-e --optimize"
  "-e --correct"
  "-e --salvage"
  "-e --correct --salvage"
  "-e --strip=all --max=1000"
  "-q --verdict"
)

run_one() { # set-index options file
  local set=$1 options=$2 file=$3
  local key name rc
  name=${file#"$work/"}
  key=$(printf '%s' "$name" | tr '/' '_')
  local dir="$out/$set"
  local tmp
  tmp=$(mktemp -d "$work/run.XXXXXX")
  # shellcheck disable=SC2086
  "$quillon" $options --out="$tmp/out.png" "$file" >"$tmp/stdout" 2>"$tmp/stderr" </dev/null && rc=0 || rc=$?
  {
    echo "status $rc"
    if [ -f "$tmp/out.png" ]; then echo "output $(sha256sum <"$tmp/out.png" | cut -d' ' -f1)"; else echo "output none"; fi
    echo "--- stdout"
    sed "s|$tmp/||g; s|$work/||g" "$tmp/stdout"
    echo "--- stderr"
    sed "s|$tmp/||g; s|$work/||g" "$tmp/stderr"
  } >"$dir/$key"
  rm -rf "$tmp"
}
export -f run_one
export quillon out work

for i in "${!option_sets[@]}"; do
  mkdir -p "$out/$i"
  echo "${option_sets[$i]}" >"$out/$i/OPTIONS"
  tr '\n' '\0' <"$work/files" | xargs -0 -P "$jobs" -n 1 bash -c 'run_one "$0" "$1" "$2"' "$i" "${option_sets[$i]}"
done
echo "recorded $(wc -l <"$work/files") files under ${#option_sets[@]} option sets in $out"

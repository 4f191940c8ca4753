#!/usr/bin/env bash
# --correct on two flipped bits inside one large IDAT chunk of real
# photographs: for each file, PAIRS damaged copies (two distinct random
# bits of the file's largest IDAT chunk, seeded), each run through every
# quillon given; how many come out byte for byte as the original, the mean
# wall time of a case and the largest peak memory (GNU time's %M).
#
#   bench/large_pairs.sh [PAIRS] QUILLON...      e.g. a build before and after a change
set -euo pipefail
cd "$(dirname "$0")/.."
pairs=${1:-20}
shift || true
[ $# -ge 1 ] || set -- build/bin/quillon
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-pairs.XXXXXX")
trap 'rm -rf "$work"' EXIT
files="kodim02 kodim23 fantasy-painting exoplanet-diagram"
python3 - "$work" "$pairs" $files <<'PY'
import random, struct, sys
out, pairs, names = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
for name in names:
    data = open(f'tests/corpus/real/{name}.png', 'rb').read()
    p, big = 8, None
    while p < len(data):
        n, t = struct.unpack('>I4s', data[p:p + 8])
        if t == b'IDAT' and (big is None or n > big[1]): big = (p + 8, n)
        p += 12 + n
    random.seed(name)
    for k in range(pairs):
        a, b = random.sample(range(8 * big[1]), 2)
        d = bytearray(data)
        for bit in (a, b): d[big[0] + bit // 8] ^= 1 << (bit % 8)
        open(f'{out}/{name}-{k}.png', 'wb').write(d)
    print(f'{name}: largest IDAT chunk {big[1]} bytes')
PY
for quillon in "$@"; do
  echo "$quillon:"
  for name in $files; do
    restored=0 peak=0
    start=$(date +%s.%N)
    for k in $(seq 0 $((pairs - 1))); do
      /usr/bin/time -f %M -o "$work/mem" "$quillon" -q --correct --out="$work/out.png" "$work/$name-$k.png" >/dev/null 2>&1 || true
      m=$(tail -1 "$work/mem"); [ "$m" -gt "$peak" ] && peak=$m
      cmp -s "$work/out.png" "tests/corpus/real/$name.png" && restored=$((restored + 1))
      rm -f "$work/out.png"
    done
    end=$(date +%s.%N)
    awk -v n="$name" -v r="$restored" -v p="$pairs" -v s="$start" -v e="$end" -v m="$peak" \
      'BEGIN { printf "  %-18s %3d of %3d restored, %6.3f s per case, peak %6.1f MiB\n", n, r, p, (e - s) / p, m / 1024 }'
  done
done

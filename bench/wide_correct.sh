#!/usr/bin/env bash
# The cost of --correct's wider search: a file whose one IDAT chunk holds
# 64 KiB of compressed noise, with two bits of that chunk flipped (every
# pair sharing the syndrome is inflated over the whole run), and with one
# byte overwritten; the undamaged file as the baseline.
#
#   bench/wide_correct.sh [QUILLON] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
quillon=${1:-build/bin/quillon}
runs=${2:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-wide.XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 - "$work" <<'PY'
import random, struct, sys, zlib
out = sys.argv[1]
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d) & 0xFFFFFFFF)
random.seed(1)
w = 256
rows = []
while True:
    rows.append(b'\0' + bytes(random.randrange(256) for _ in range(w)))
    data = zlib.compress(b''.join(rows), 9)
    if len(data) >= 65536 - 300: break
png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, len(rows), 8, 0, 0, 0, 0)) +
       chunk(b'IDAT', data) + chunk(b'IEND', b''))
at = png.index(b'IDAT') + 4
open(out + '/sound.png', 'wb').write(png)
two = bytearray(png); two[at + 1000] ^= 0x08; two[at + 60000] ^= 0x40
open(out + '/two-bits.png', 'wb').write(two)
one = bytearray(png); one[at + 30000] ^= 0xA5
open(out + '/one-byte.png', 'wb').write(one)
print('IDAT data: %d bytes' % len(data))
PY
for name in sound two-bits one-byte; do
  start=$(date +%s.%N)
  for _ in $(seq "$runs"); do "$quillon" -q --correct --out="$work/out.png" "$work/$name.png" || true; done
  end=$(date +%s.%N)
  cmp -s "$work/out.png" "$work/sound.png" && same="output as the sound file" || same="output differs"
  awk -v n="$name" -v s="$start" -v e="$end" -v r="$runs" -v x="$same" \
    'BEGIN { printf "%-10s %8.3f s per file (%s)\n", n, (e - s) / r, x }'
done

#!/usr/bin/env bash
# Small inputs whose IHDR declares a large image, salvaged: the wall time,
# the peak memory, the output's size and what the run made of the file
# (the SAL line's rows kept and in all, or "refused").  Every input is under
# 1 KB; none should cost a second.
#   bench/tiny-salvage.sh
# QUILLON=path times another build (an older one, for a before and after).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
quillon=${QUILLON:-build/bin/quillon}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Each case: a name, the IHDR fields and the rows its one IDAT chunk holds.
python3 - "$tmp" <<'EOF'
import struct, sys, zlib
tmp = sys.argv[1]
def chunk(t, d):
    return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))
def png(w, h, depth, colour, interlace, rows):
    ihdr = struct.pack('>IIBBBBB', w, h, depth, colour, 0, 0, interlace)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(rows, 9))
# A row of 16-bit RGBA that does not compress to nothing.
pattern = bytes((i >> 10) & 0xFF for i in range(16384 * 8))
cases = {
    # 16384 by 16384 RGBA16, one row, no IEND: 2 GiB of zero rows.
    'rgba16-16384': png(16384, 16384, 16, 6, 0, b'\0' + pattern),
    # 16384 by 16384 grey, one row: 256 MiB of zero rows.
    'grey8-16384': png(16384, 16384, 8, 0, 0, b'\0' + pattern[:16384]),
    # 4096 by 4096 RGBA8, one row: just under 64 MiB of zero rows.
    'rgba8-4096': png(4096, 4096, 8, 6, 0, b'\0' + pattern[:4096 * 4]),
    # 10^6 rows of 60 grey pixels, interlaced: the most rows (1.9 million
    # in the seven passes) under 64 MiB.
    'grey-adam7-1e6': png(60, 1000000, 8, 0, 1, b'\0' + bytes(8)),
    # 134 rows of 500000 grey pixels.
    'grey-wide-5e5': png(500000, 134, 8, 0, 0, b'\0' + bytes(500000)),
}
for name, data in cases.items():
    assert len(data) < 1024, name
    open('%s/%s.png' % (tmp, name), 'wb').write(data)
EOF

printf '%-16s %6s %8s %8s %10s  %s\n' case bytes seconds peak-MiB output result
for f in "$tmp"/*.png; do
  name=$(basename "$f" .png)
  rm -f "$tmp/out"
  # build/bin/peak prints its figures after the program's lines.
  build/bin/peak "$quillon" --salvage --out="$tmp/out" "$f" >"$tmp/lines" 2>/dev/null || true
  s=$(tail -1 "$tmp/lines" | awk '{print $1}')
  m=$(tail -1 "$tmp/lines" | awk '{print $2}')
  result=$(awk '$2 == "SAL" { print $4 " of " $5 " rows kept"; found = 1 } END { if (!found) print "refused" }' "$tmp/lines")
  out=$( [ -e "$tmp/out" ] && stat -c %s "$tmp/out" || echo -)
  printf '%-16s %6d %8s %8s %10s  %s\n' "$name" "$(stat -c %s "$f")" "$s" "$m" "$out" "$result"
done

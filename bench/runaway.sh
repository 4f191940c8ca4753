#!/usr/bin/env bash
# Small inputs that once ran away: each generator at 100 KB and at 8 MiB,
# run under the option it stresses, with the wall time, the time per input
# MiB and the peak memory; the last column is the time per MiB at the
# largest size over that at the smallest, which stays within 2 when the
# work is linear in the size.
#   bench/runaway.sh [CASE...]
# Cases: placements, no-match, untouched, flips, lengths, names (default:
# all).  SIZES="1048576 2097152 4194304 8388608" times other sizes.
# QUILLON=path times another build (an older one, for a before and after);
# LIMIT=seconds (default 600) ends a run that takes longer, shown as ">".
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
quillon=${QUILLON:-build/bin/quillon}
limit=${LIMIT:-600}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(placements no-match untouched flips lengths names)

# gen CASE BYTES OUT: an input of about BYTES bytes.  The first three are
# files whose signature shows line ends converted CR-LF to LF.
gen() {
  python3 - "$@" <<'EOF'
import os, struct, sys, zlib
case, size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
def chunk(t, d, flip=None):
    crc = struct.pack('>I', zlib.crc32(t + d))
    if flip is not None:
        d = bytearray(d); d[flip // 8] ^= 1 << (flip % 8); d = bytes(d)
    return struct.pack('>I', len(d)) + t + d + crc
converted = b'\x89PNG\n\x1a\n'
iend = chunk(b'IEND', b'')
if case == 'placements':
    # A tEXt whose recorded length is 2K+1 over K+1 LFs, then four CRC
    # bytes and IEND: K CRs to put back among K+1 LFs.
    k = size - 40
    data = converted + struct.pack('>I', 2 * k + 1) + b'tEXt' + b'\n' * (k + 1) + b'\x11\x22\x33\x44' + iend
elif case == 'no-match':
    # LFs to the end of the file, never a CRC with a sound header after it.
    k = size - 40
    data = converted + struct.pack('>I', k) + b'tEXt' + b'\n' * (k + 12)
elif case == 'untouched':
    # A chunk the conversion left as it was: its CRC matches as found.
    k = size - 60
    data = converted + chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 0, 0, 0, 0)) + \
        chunk(b'tEXt', b'Comment\0' + b'\n' * k) + chunk(b'IDAT', zlib.compress(b'\0\0')) + iend
elif case == 'flips':
    # Four-byte chunks with one flipped bit each, all corrected.
    n = (size - 80) // 16
    parts = [b'\x89PNG\r\n\x1a\n', chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 0, 0, 0, 0))]
    parts += [chunk(b'prVt', struct.pack('>I', i), flip=i % 32) for i in range(n)]
    data = b''.join(parts) + chunk(b'IDAT', zlib.compress(b'\0\0')) + iend
elif case == 'lengths':
    # Chunks whose recorded length is one short: each next header is read
    # a byte early, its length from the last CRC byte and three bytes of
    # the true length, often far past the end of the file, its type invalid.
    n = (size - 80) // 20
    parts = [b'\x89PNG\r\n\x1a\n', chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 0, 0, 0, 0))]
    for i in range(n):
        d = struct.pack('>II', i, i * 2654435761 % 2**32)
        parts.append(struct.pack('>I', len(d) - 1) + chunk(b'prVt', d)[4:])
    data = b''.join(parts) + chunk(b'IDAT', zlib.compress(b'\0\0')) + iend
elif case == 'names':
    # A --files-from list of that size naming distinct empty files.
    folder = out + '.d'
    os.mkdir(folder)
    names, total, i = [], 0, 0
    while total < size:
        name = '%s/%07d.png' % (folder, i)
        open(name, 'wb').close()
        names.append(name)
        total += len(name) + 1
        i += 1
    # Listed out of the order they were made in, as a list usually is.
    import random
    random.Random(1).shuffle(names)
    data = ('\n'.join(names) + '\n').encode()
open(out, 'wb').write(data)
EOF
}

options() {
  case $1 in
  names) echo "-q -q --files-from=$2" ;;
  *) echo "-q -q --correct $2" ;;
  esac
}

read -r -a sizes <<<"${SIZES:-102400 8388608}"
header=$(printf '%-11s' case)
for _ in "${sizes[@]}"; do header+=$(printf ' %7s %8s %8s %7s' KB seconds s/MiB peak-MiB); done
echo "$header $(printf '%6s' ratio)"
for c in "${cases[@]}"; do
  line=$(printf '%-11s' "$c")
  per=()
  for bytes in "${sizes[@]}"; do
    rm -rf "$tmp/in" "$tmp/in.d"
    gen "$c" "$bytes" "$tmp/in"
    size=$(stat -c %s "$tmp/in")
    # shellcheck disable=SC2046
    read -r s m _ < <(build/bin/peak timeout "$limit" "$quillon" $(options "$c" "$tmp/in") 2>/dev/null || true)
    p=$(awk -v s="$s" -v b="$size" 'BEGIN { printf "%.3f", s * 1048576 / b }')
    if awk -v s="$s" -v l="$limit" 'BEGIN { exit !(s >= l) }'; then s=">$limit" p=">$p"; fi
    per+=("$p")
    line+=$(printf ' %7d %8s %8s %7s' $((size / 1024)) "$s" "$p" "$m")
  done
  ratio=$(awk -v a="${per[0]}" -v b="${per[${#per[@]}-1]}" 'BEGIN { if (a ~ />/ || b ~ />/ || a == 0) print "-"; else printf "%.2f", b / a }')
  echo "$line $(printf '%6s' "$ratio")"
done

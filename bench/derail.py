#!/usr/bin/env python3
# For random single flipped bits in the IDAT data of a file: where the
# stream first goes wrong (raw inflate fed in 256-byte pieces: an invalid
# code, a filter byte above 4, more data than the image holds, an early
# end), in bytes after the flip, as --correct's search of large IDAT chunks
# finds it; "not caught" are the flips that leave every code valid (only
# the check value fails).  Non-interlaced images only.
#
#   bench/derail.py FILE TRIALS [SEED]
import random, struct, sys, zlib
name, trials = sys.argv[1], int(sys.argv[2])
d = open(name, 'rb').read()
p = 8; idat = b''
while p < len(d):
    n, t = struct.unpack('>I4s', d[p:p+8])
    if t == b'IHDR': w, h, depth, ct, _, _, il = struct.unpack('>IIBBBBB', d[p+8:p+21])
    if t == b'IDAT': idat += d[p+8:p+8+n]
    p += 12 + n
ch = {0:1,2:3,3:1,4:2,6:4}[ct]
row = 1 + (w * ch * depth + 7) // 8
total_out = row * h
def first_wrong(s):
    z = zlib.decompressobj(-15); out = 0; at = 2
    while at < len(s):
        piece = s[at:at+256]; at += len(piece)
        try: o = z.decompress(piece)
        except zlib.error: return at
        for i in range(len(o)):
            k = out + i
            if k >= total_out: return at
            if k % row == 0 and o[i] > 4: return at
        out += len(o)
        if z.eof: return None if out == total_out else at
    return at
random.seed(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
dist = []; benign = 0
for _ in range(trials):
    b = random.randrange(16, 8 * len(idat) - 64)
    s = bytearray(idat); s[b // 8] ^= 1 << (b % 8)
    f = first_wrong(bytes(s))
    if f is None: benign += 1
    else: dist.append(f - b // 8)
dist.sort()
q = lambda x: dist[min(len(dist) - 1, int(x * len(dist)))] if dist else -1
print(f'{name}: {trials} flips, {benign} not caught; distance to the failure: median {q(.5)}, 90% {q(.9)}, 95% {q(.95)}, 99% {q(.99)}, max {dist[-1] if dist else -1}')

#!/usr/bin/env python3
# Rows that --salvage keeps when 16 bytes inside the image data are zeroed
# (a bad disk sector), at N evenly spaced places of every IDAT-bearing file
# given (default: tests/corpus/real).  For each case: the rows kept, the
# rows that inflate from the data before the damage (what a perfect salvage
# could keep), and how many of the rows kept are the original's.  With
# QUILLON_BEFORE=path the same for another build, for a before and after.
#
#   bench/sector-damage.py [--places N] [QUILLON] [FILE...]
import glob, os, struct, subprocess, sys, tempfile, zlib

args = sys.argv[1:]
places = 8
if args[:1] == ['--places']:
    places = int(args[1])
    args = args[2:]
quillon = args[0] if args and not args[0].endswith('.png') else 'build/bin/quillon'
files = [a for a in args if a.endswith('.png')] or sorted(glob.glob('tests/corpus/real/*.png'))
before = os.environ.get('QUILLON_BEFORE')


def chunks(data):
    p = 8
    while p + 8 <= len(data):
        length, kind = struct.unpack('>I4s', data[p:p + 8])
        yield kind, p, length
        p += 12 + length
        if kind == b'IEND':
            break


def header(data):
    w, h, depth, colour, _, _, interlace = struct.unpack('>IIBBBBB', data[16:29])
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[colour]
    return w, h, (w * channels * depth + 7) // 8 + 1, interlace


def rows_of(raw, row_bytes):
    return [raw[i:i + row_bytes] for i in range(0, len(raw) - row_bytes + 1, row_bytes)]


def inflate_prefix(stream):
    d = zlib.decompressobj()
    try:
        return d.decompress(stream)
    except zlib.error:
        return b''


def image_data(png):
    return b''.join(png[p + 8:p + 8 + n] for k, p, n in chunks(png) if k == b'IDAT')


def salvaged_rows(binary, damaged, workdir):
    src, out = os.path.join(workdir, 'in.png'), os.path.join(workdir, 'out.png')
    open(src, 'wb').write(damaged)
    if os.path.exists(out):
        os.remove(out)
    r = subprocess.run([binary, '--salvage', '--out=' + out, src], capture_output=True, text=True)
    kept = 0
    for line in r.stdout.splitlines():
        f = line.split()
        if len(f) > 4 and f[:2] == ['IDAT', 'SAL']:
            kept = int(f[3])
    raw = zlib.decompress(image_data(open(out, 'rb').read())) if kept else b''
    return kept, raw


totals = {}
with tempfile.TemporaryDirectory() as work:
    print(f'{"file":34} {"cases":>5} {"could":>7} {"before":>7} {"after":>7} {"right":>7}')
    for name in files:
        png = open(name, 'rb').read()
        w, h, row_bytes, interlace = header(png)
        if interlace:
            continue  # the rows of the passes are not compared here
        original = rows_of(zlib.decompress(image_data(png)), row_bytes)
        idat = [(p, n) for k, p, n in chunks(png) if k == b'IDAT']
        data_total = sum(n for _, n in idat)
        sums = [0, 0, 0, 0, 0]
        for i in range(places):
            target = data_total * (2 * i + 1) // (2 * places)  # offset into the image data
            seen = 0
            for p, n in idat:
                if target < seen + n:
                    at = p + 8 + (target - seen)
                    end = min(at + 16, p + 8 + n)
                    break
                seen += n
            damaged = bytearray(png)
            damaged[at:end] = bytes(end - at)
            could = len(inflate_prefix(image_data(png)[:target])) // row_bytes
            after, raw = salvaged_rows(quillon, bytes(damaged), work)
            right = sum(1 for a, b in zip(rows_of(raw, row_bytes)[:after], original) if a == b)
            was = salvaged_rows(before, bytes(damaged), work)[0] if before else 0
            for k, v in enumerate((1, could, was, after, right)):
                sums[k] += v
        print(f'{os.path.basename(name):34} {sums[0]:5} {sums[1]:7} {sums[2] if before else "-":>7} {sums[3]:7} {sums[4]:7}')
        for k, v in enumerate(sums):
            totals[k] = totals.get(k, 0) + v
    print(f'{"all":34} {totals[0]:5} {totals[1]:7} {totals[2] if before else "-":>7} {totals[3]:7} {totals[4]:7}')
    print('could: rows whose data come before the damage; before/after: rows kept; right: rows kept that are the original\'s')

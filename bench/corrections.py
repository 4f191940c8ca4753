#!/usr/bin/env python3
"""How often --correct restores each kind of damage, over the corpus.

Every file of the folders that reads without damage is damaged a few times
(PLACES, 3) at random places (the same places on every run: the generator is
seeded by the file's name), in each of these ways:

  bit      one flipped bit in a chunk's type, data or stored CRC
  2bits    two flipped bits in one chunk
  byte     one byte of a zlib stream's compressed data (IDAT, zTXt, iCCP,
           compressed iTXt) replaced by another value
  type     a flipped bit that makes an ancillary chunk's type invalid
  naive    line ends converted the naive way: a CR before every LF, and one
           at the end of the file (sed 's/$/\\r/')
  sig      one flipped bit in the signature
  ihdr     one flipped bit in IHDR's type
  height   IHDR's height made smaller, its CRC left as it was (rows hidden)

and checked with `quillon -e --correct --out=...`.  A case is restored when
the output equals the output of the undamaged file, byte for byte; wrong
when an output was written, a message says a bit, byte or line end was
corrected or restored, and the output differs (there must be none); not
restored otherwise.  Prints, for each
folder and kind, the cases, the fraction restored, the wrong ones, and the
mean time per case.

    bench/corrections.py [--places N] [--jobs N] [QUILLON] [FOLDER...]
"""
import argparse
import os
import random
import subprocess
import sys
import tempfile
import time
import zlib
from multiprocessing import Pool

ZLIB_CHUNKS = (b"IDAT", b"zTXt", b"iCCP", b"iTXt")


def chunks(data):
    """(offset, type, data length) of each whole chunk."""
    pos = 8
    while pos + 12 <= len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        if pos + 12 + length > len(data):
            break
        yield pos, data[pos + 4:pos + 8], length
        pos += 12 + length


def zlib_start(data, pos, kind, length):
    """Offset of the compressed data of a zlib-carrying chunk, or None."""
    body = pos + 8
    if kind == b"IDAT":
        return body
    end = body + length
    nul = data.find(b"\0", body, end)
    if nul < 0:
        return None
    if kind in (b"zTXt", b"iCCP"):
        return nul + 2
    # iTXt: keyword NUL flag method language NUL translated NUL text
    if nul + 2 >= end or data[nul + 1] != 1:
        return None
    lang = data.find(b"\0", nul + 3, end)
    trans = data.find(b"\0", lang + 1, end) if lang >= 0 else -1
    return trans + 1 if trans >= 0 else None


def flip(data, where, bit):
    data[where] ^= 1 << bit


def damage(kind, original, rng):
    """A damaged copy of ORIGINAL, or None when the file has no place for it."""
    data = bytearray(original)
    found = list(chunks(original))[1:]  # not IHDR: before any CRC is read
    if kind == "naive":
        return original.replace(b"\n", b"\r\n") + b"\r"
    if kind in ("bit", "2bits"):
        if not found:
            return None
        pos, _, length = rng.choice(found)
        bits = (4 + length + 4) * 8
        picks = rng.sample(range(bits), 1 if kind == "bit" else min(2, bits))
        for b in picks:
            flip(data, pos + 4 + b // 8, b % 8)
        return bytes(data)
    if kind == "byte":
        places = []
        for pos, ctype, length in found:
            if ctype in ZLIB_CHUNKS:
                start = zlib_start(original, pos, ctype, length)
                if start is not None and start < pos + 8 + length:
                    places.append((start, pos + 8 + length))
        if not places:
            return None
        start, end = rng.choice(places)
        where = rng.randrange(start, end)
        data[where] = (data[where] + rng.randrange(1, 256)) % 256
        return bytes(data)
    if kind == "type":
        places = []
        for pos, ctype, _ in found:
            if ctype[0] & 0x20:  # ancillary
                for i in range(4):
                    for b in range(8):
                        v = ctype[i] ^ (1 << b)
                        if not (65 <= v <= 90 or 97 <= v <= 122):
                            places.append((pos + 4 + i, b))
        if not places:
            return None
        where, b = rng.choice(places)
        flip(data, where, b)
        return bytes(data)
    if kind == "sig":
        flip(data, rng.randrange(8), rng.randrange(8))
        return bytes(data)
    if kind == "ihdr":
        flip(data, 12 + rng.randrange(4), rng.randrange(8))
        return bytes(data)
    if kind == "height":
        height = int.from_bytes(original[20:24], "big")
        if height < 2:
            return None
        data[20:24] = rng.randrange(1, height).to_bytes(4, "big")
        return bytes(data)
    raise ValueError(kind)


KINDS = ("bit", "2bits", "byte", "type", "naive", "sig", "ihdr", "height")


def run_file(job):
    quillon, path, places = job
    results = []  # (kind, outcome, seconds)
    with tempfile.TemporaryDirectory(prefix="corrections.") as tmp:
        ref = os.path.join(tmp, "ref.png")
        r = subprocess.run([quillon, "-q", "-q", "--out=" + ref, path],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if r.returncode >= 16 or not os.path.exists(ref):
            return path, None
        expected = open(ref, "rb").read()
        original = open(path, "rb").read()
        for kind in KINDS:
            rng = random.Random(f"{os.path.basename(path)}:{kind}")
            for place in range(places if kind not in ("naive", "height") else 1):
                copy = damage(kind, original, rng)
                if copy is None:
                    break
                src = os.path.join(tmp, "in.png")
                out = os.path.join(tmp, "out.png")
                open(src, "wb").write(copy)
                if os.path.exists(out):
                    os.unlink(out)
                start = time.perf_counter()
                r = subprocess.run([quillon, "-e", "--correct", "--out=" + out, src],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                seconds = time.perf_counter() - start
                got = open(out, "rb").read() if os.path.exists(out) else None
                messages = r.stderr.decode("utf-8", "replace")
                if got == expected:
                    outcome = "restored"
                elif got is not None and ("corrected" in messages or " restored" in messages or "restored (" in messages):
                    outcome = "wrong"
                else:
                    outcome = "not"
                results.append((kind, outcome, seconds))
    return path, results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--places", type=int, default=3)
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("quillon", nargs="?", default="build/bin/quillon")
    ap.add_argument("folders", nargs="*")
    a = ap.parse_args()
    folders = a.folders or ["tests/corpus/pngsuite", "tests/corpus/random", "tests/corpus/real"]
    quillon = os.path.realpath(a.quillon)
    wrong = 0
    with Pool(a.jobs) as pool:
        for folder in folders:
            paths = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.endswith(".png"))
            tally = {k: [0, 0, 0, 0.0] for k in KINDS}  # cases, restored, wrong, seconds
            files = 0
            for path, results in pool.imap_unordered(run_file, [(quillon, p, a.places) for p in paths]):
                if results is None:
                    continue
                files += 1
                for kind, outcome, seconds in results:
                    t = tally[kind]
                    t[0] += 1
                    t[1] += outcome == "restored"
                    t[2] += outcome == "wrong"
                    t[3] += seconds
                    if outcome == "wrong":
                        print(f"WRONG: {kind}: {path}", file=sys.stderr)
            print(f"{folder}: {files} files")
            for kind in KINDS:
                cases, restored, bad, seconds = tally[kind]
                wrong += bad
                share = 100.0 * restored / cases if cases else 0.0
                mean = 1000.0 * seconds / cases if cases else 0.0
                print(f"  {kind:6} {restored:6} of {cases:6} restored ({share:5.1f} %)  wrong {bad}  {mean:7.1f} ms a case")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())

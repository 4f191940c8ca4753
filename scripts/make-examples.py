#!/usr/bin/env python3
"""Writes the damaged example files of examples/ from a valid PNG file.

    scripts/make-examples.py SOURCE.png OUTDIR

too-far-back.png  the IDAT zlib header records a 256-byte window, smaller
                  than the distances the data use
bad-crc.png       the CRC of the first ancillary chunk (or of IHDR) is wrong
wrong-length.png  the recorded length of the first chunk after IHDR is 3 too
                  small
damaged-itxt.png  an iTXt chunk, put in after IHDR, whose recorded length is
                  5 too small (for marrowline)
"""
import struct
import sys
import zlib


def chunks(png):
    at = 8
    while at + 12 <= len(png):
        (length,) = struct.unpack(">I", png[at:at + 4])
        yield at, length, png[at + 4:at + 8], png[at + 8:at + 8 + length]
        at += 12 + length


def chunk(ctype, data, length=None, crc=None):
    if length is None:
        length = len(data)
    if crc is None:
        crc = zlib.crc32(ctype + data)
    return struct.pack(">I", length) + ctype + data + struct.pack(">I", crc)


def rebuild(png, change):
    out = bytearray(png[:8])
    for at, length, ctype, data in chunks(png):
        out += change(ctype, data) if change else chunk(ctype, data)
    return bytes(out)


def main():
    src, outdir = sys.argv[1], sys.argv[2]
    png = open(src, "rb").read()
    parts = list(chunks(png))

    def lower_window(ctype, data):
        if ctype != b"IDAT" or lower_window.done:
            return chunk(ctype, data)
        lower_window.done = True
        cmf = data[0] & 0x0F  # CINFO 0: a 256-byte window
        flg = data[1] & 0xE0
        flg += 31 - ((cmf << 8) + flg) % 31
        return chunk(ctype, bytes([cmf, flg]) + data[2:])
    lower_window.done = False
    open(outdir + "/too-far-back.png", "wb").write(rebuild(png, lower_window))

    bad = bytearray(png)
    target = next((p for p in parts if p[2][0:1].islower()), parts[0])
    crc_at = target[0] + 8 + target[1]
    bad[crc_at] ^= 0x55
    open(outdir + "/bad-crc.png", "wb").write(bytes(bad))

    wrong = bytearray(png)
    at, length = parts[1][0], parts[1][1]
    wrong[at:at + 4] = struct.pack(">I", length - 3)
    open(outdir + "/wrong-length.png", "wb").write(bytes(wrong))

    text = b"Comment\0\0\0\0\0" + b"A picture repaired by its length." * 3
    itxt = chunk(b"iTXt", text, length=len(text) - 5)
    ihdr_end = parts[0][0] + 12 + parts[0][1]
    open(outdir + "/damaged-itxt.png", "wb").write(png[:ihdr_end] + itxt + png[ihdr_end:])


main()

#!/usr/bin/env python3
"""Runs the examples of README.md and checks that the programs print what
the README shows.

A block of the README whose lines start with "$ " is an example: each such
line is a command, run by bash in a scratch folder where tests/ and examples/
are the source tree's and build/bin/ is the build's, and the lines after it
up to the next command are what it prints (standard output and standard
error together, as a terminal shows them; "echo $?" shows the status of the
command before it; what find lists is compared in any order, what ls lists
whatever its columns).  The files the README describes but does not make are
made first.

    tests/readme_examples.py SOURCE_DIR BUILD_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

# Commands that need what only the reader has (a folder of their photographs).
SKIP = re.compile(r"\bphotos\b")


def chunks(data):
    """(offset, type, data length) of each chunk of a PNG file."""
    pos = 8
    while pos + 8 <= len(data):
        length = int.from_bytes(data[pos:pos + 4], "big")
        yield pos, data[pos + 4:pos + 8], length
        pos += 12 + length


def flip(data, where, bit):
    data = bytearray(data)
    data[where] ^= 1 << bit
    return bytes(data)


def prepare(source, scratch):
    """The damaged files the README's text describes."""
    kodim = open(os.path.join(source, "tests/corpus/real/kodim23.png"), "rb").read()
    idat = next(pos for pos, kind, _ in chunks(kodim) if kind == b"IDAT")
    # bit 5 of data byte 56783 of the first IDAT chunk
    open(os.path.join(scratch, "build/flipped.png"), "wb").write(flip(kodim, idat + 8 + 56783, 5))
    gray = open(os.path.join(source, "tests/corpus/pngsuite/basn0g04.png"), "rb").read()
    pos, _, length = next(c for c in chunks(gray) if c[1] == b"gAMA")
    # a bit of gAMA's stored CRC
    open(os.path.join(scratch, "build/gama.png"), "wb").write(flip(gray, pos + 8 + length, 3))


def examples(readme):
    """Each example block as a list of (line number, command, expected lines)."""
    blocks, block, inside = [], None, False
    for number, line in enumerate(readme.splitlines(), 1):
        if line.startswith("```"):
            inside = not inside
            if inside:
                block = []
            elif block:
                blocks.append(block)
            continue
        if not inside:
            continue
        if line.startswith("$ "):
            block.append((number, line[2:], []))
        elif block:
            block[-1][2].append(line)
    return blocks


def main():
    source, build = (os.path.realpath(p) for p in sys.argv[1:3])
    readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    scratch = tempfile.mkdtemp(prefix="readme_examples.")
    failures = 0
    try:
        os.symlink(os.path.join(source, "tests"), os.path.join(scratch, "tests"))
        shutil.copytree(os.path.join(source, "examples"), os.path.join(scratch, "examples"))
        os.mkdir(os.path.join(scratch, "build"))
        os.symlink(os.path.join(build, "bin"), os.path.join(scratch, "build/bin"))
        prepare(source, scratch)
        checked = 0
        for block in examples(readme):
            status = 0
            for number, command, expected in block:
                if SKIP.search(command):
                    continue
                if command == "echo $?":
                    got = [str(status)]
                else:
                    # stdbuf keeps standard output line by line, so that it
                    # interleaves with standard error as on a terminal.
                    # A sanitized build's runtime would refuse stdbuf's
                    # preloaded library in front of it.
                    env = dict(os.environ, ASAN_OPTIONS="verify_asan_link_order=0:"
                               + os.environ.get("ASAN_OPTIONS", ""))
                    run = subprocess.run(["stdbuf", "-oL", "bash", "-c", command], cwd=scratch, env=env,
                                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                    status = run.returncode
                    got = run.stdout.decode("utf-8", "replace").splitlines()
                checked += 1
                if command.startswith("find "):
                    # find lists a folder in the file system's order
                    got, expected = sorted(got), sorted(expected)
                elif command.startswith("ls "):
                    # ls prints in columns on a terminal, a name a line here
                    got, expected = " ".join(got).split(), " ".join(expected).split()
                if got != expected:
                    failures += 1
                    print(f"README.md:{number}: $ {command}")
                    print("  shown:\n    " + "\n    ".join(expected))
                    print("  printed:\n    " + "\n    ".join(got))
        print(f"{checked} commands of README.md checked, {failures} differ")
    finally:
        shutil.rmtree(scratch)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The --json reports, read with a real JSON parser.

  json_test.py reports QUILLON SOURCE_DIR    the objects over the corpus
  json_test.py machines QUILLON SOURCE_DIR   the README's parallel recipe

Every object must parse, and must tell what the lines of a run without
--json tell: the same verdicts, the same zlib streams as the summary lines,
the same ERR facts, and the run's object the tally and the exit status.
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print('FAIL:', what, file=sys.stderr)


def run(args, cwd=None):
    p = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, cwd=cwd)
    return p.stdout, p.stderr, p.returncode


def objects(stdout):
    """Every line of stdout as a JSON object (the parser's errors fail)."""
    out = []
    for line in stdout.split(b'\n')[:-1]:
        try:
            obj = json.loads(line.decode('utf-8'))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            check(False, f'not a JSON line: {line[:200]!r}: {e}')
            continue
        check(isinstance(obj, dict), f'not an object: {line[:200]!r}')
        out.append(obj)
    check(stdout.endswith(b'\n') or stdout == b'', 'the last line ends with a newline')
    return out


def damaged_copies(src, outdir):
    """A cut, converted line ends, a flipped bit and a wrong length."""
    names = sorted(glob.glob(os.path.join(src, 'tests/corpus/pngsuite/b*.png')))[:12]
    names += sorted(glob.glob(os.path.join(src, 'tests/corpus/real/*.png')))
    made = []
    for n, name in enumerate(names):
        data = open(name, 'rb').read()
        base = os.path.basename(name)[:-4]
        flipped = bytearray(data)
        flipped[len(data) // 2] ^= 1 << (n % 8)
        lengthened = bytearray(data)
        lengthened[33 + 3] ^= 0x01
        for kind, b in (('cut', data[:len(data) * 3 // 5]), ('crlf-lf', data.replace(b'\r\n', b'\n')),
                        ('flip', bytes(flipped)), ('length', bytes(lengthened))):
            path = os.path.join(outdir, f'{base}-{kind}.png')
            open(path, 'wb').write(b)
            made.append(path)
    return made


STREAM_REASONS = {'OK', 'TFB', 'CHK', 'OPT', 'SKP'}


def summary_lines(stdout):
    """The summary and ERR lines of a run, by the file they end with."""
    by_name = {}
    for line in stdout.decode('latin-1').split('\n')[:-1]:
        fields = line.split(' ')
        # "OK " ends in a blank: its line has an empty field after it.
        if fields[1] == 'OK' and fields[2] == '':
            fields = fields[:2] + fields[3:]
        if fields[1] == 'SAL':
            continue
        streams, errs = by_name.setdefault(fields[-1], ([], []))
        if fields[1] == 'ERR':
            errs.append(fields)
        elif fields[1] in STREAM_REASONS:
            streams.append(fields)
    return by_name


def as_count(text):
    return int(text, 16) if text.startswith('0x') else int(text)


def check_file_object(obj, name, lines, verdict_line, options):
    where = f'{name}:'
    check(obj.get('file') == name, f'{where} file {obj.get("file")!r}')
    word = verdict_line[len(name) + 2:].split(':')[0]
    check(obj['verdict'] == word, f'{where} verdict {obj["verdict"]!r} and line {verdict_line!r}')
    status = obj['status']
    bits = ['too_far_back', 'crc_error', 'stream_error', 'truncated', 'file_error', 'write_error',
            'unexpected_error']
    check(obj['status_names'] == [b for i, b in enumerate(bits) if status & (1 << i)],
          f'{where} status names {obj["status_names"]}')
    streams, errs = lines.get(name, ([], []))
    check(len(obj['streams']) + obj['more_streams'] == len(streams),
          f'{where} {len(obj["streams"])} streams and {len(streams)} lines')
    for s, f in zip(obj['streams'], streams):
        check(s['chunk'] == f[0] and s['reason'] == f[1] and s['level'] == f[2] and s['file_bits'] == int(f[3]),
              f'{where} stream {s} and line {f}')
        if s['reason'] == 'SKP':
            check(s['code'] == f[4] and s['compressed'] == as_count(f[5]) and s['uncompressed'] is None,
                  f'{where} SKP stream {s} and line {f}')
        else:
            check(s['window_bits'] == int(f[4]) and s['compressed'] == as_count(f[5]) and
                  s['uncompressed'] == as_count(f[6]), f'{where} stream {s} and line {f}')
        check(isinstance(s['offset'], int) and s['offset'] >= 8, f'{where} stream offset {s["offset"]}')
    if errs:
        e = obj['error']
        check(e is not None and e['chunk'] == errs[0][0] and e['status'] == int(errs[0][2], 16) and
              e['code'] == errs[0][3], f'{where} error {e} and ERR line {errs[0]}')
    else:
        check(obj['error'] is None, f'{where} error {obj["error"]} without an ERR line')
    for p in obj['problems'] + obj['corrections']:
        check(p['offset'] is None or (isinstance(p['offset'], int) and p['offset'] >= 8),
              f'{where} problem offset {p}')
    corrections = ('bit_flip', 'line_ends', 'signature', 'dimensions')
    check(all(p['kind'] not in corrections for p in obj['problems']), f'{where} corrections apart')
    check(all(p['kind'] in corrections for p in obj['corrections']), f'{where} problems apart')
    # An option given is never the hint; a bad CRC without --correct always
    # gets one, and the verdict line ends with it.
    check(obj['hint'] is None or obj['hint'] not in options, f'{where} hint {obj["hint"]} with {options}')
    if '--correct' not in options and status & 0x02:
        check(obj['hint'] is not None, f'{where} a bad CRC without a hint')
    check((obj['hint'] is not None) == (' try --' in verdict_line), f'{where} hint {obj["hint"]}, {verdict_line!r}')


def png_chunk(kind, data):
    import struct
    import zlib
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))


def animation(frames, broken=False):
    """8 by 4 grey pixels in `frames` frames, the first the image data; with
    broken, the last fdAT holds an invalid zlib stream under a good CRC."""
    import struct
    import zlib
    seq = [0]

    def control():
        seq[0] += 1
        return png_chunk(b'fcTL', struct.pack('>IIIIIHHBB', seq[0] - 1, 8, 4, 0, 0, 1, 10, 0, 0))

    def rows(n):
        return zlib.compress(b''.join(b'\0' + bytes([n * 40 + y]) * 8 for y in range(4)))
    parts = [b'\x89PNG\r\n\x1a\n', png_chunk(b'IHDR', struct.pack('>IIBBBBB', 8, 4, 8, 0, 0, 0, 0)),
             png_chunk(b'acTL', struct.pack('>II', frames, 0)), control(), png_chunk(b'IDAT', rows(0))]
    for n in range(1, frames):
        parts.append(control())
        seq[0] += 1
        stream = b'\x78\x9c\xff\xff\xff' if broken and n == frames - 1 else rows(n)
        parts.append(png_chunk(b'fdAT', struct.pack('>I', seq[0] - 1) + stream))
    return b''.join(parts) + png_chunk(b'IEND', b'')


def one_rgba16_row():
    """16384 by 16384 RGBA16 declared, one row of image data, no IEND."""
    import struct
    import zlib
    return (b'\x89PNG\r\n\x1a\n' + png_chunk(b'IHDR', struct.pack('>IIBBBBB', 16384, 16384, 16, 6, 0, 0, 0)) +
            png_chunk(b'IDAT', zlib.compress(b'\0' + bytes(16384 * 8))))


def special_cases(quillon, work):
    """Files made for one member each: (label, bytes, options, check)."""
    three = animation(3)
    cases = [
        ('animation', three, [],
         lambda o: o['verdict'] == 'good' and o['status'] == 0 and
         o['problems'] == [{'kind': 'animation', 'chunk': 'acTL', 'offset': 33, 'frames': 3, 'unchecked_frames': 0}] and
         [s.get('frame') for s in o['streams']] == [0, 1, 2] and o['streams'][2]['chunk'] == 'fdAT'),
        ('animation with a broken frame', animation(3, True), [],
         lambda o: o['verdict'] == 'repairable' and o['status'] == 4 and
         o['problems'][1]['kind'] == 'animation_fault' and o['problems'][1]['fault'] == 'frame_stream' and
         o['problems'][1]['frame'] == 2 and o['streams'][2]['reason'] == 'SKP'),
        ('animation without IEND', three[:-12], ['--salvage'],
         lambda o: o['verdict'] == 'repairable' and o['salvaged']['frames_lost'] == 0),
        ('animation cut in its last frame', three[:-20], ['--salvage', '--out=' + os.path.join(work, 'kept.png')],
         lambda o: o['verdict'] == 'salvaged' and o['salvaged']['frames_lost'] == 1 and
         o['reason'] == 'every row kept after damaged PNG stream, 2 of 3 frames kept'),
        ('the same without an output', three[:-20], ['--salvage'],
         lambda o: o['verdict'] == 'unreadable' and o['salvaged']['frames_lost'] == 1 and
         o['reason'] == 'every row could be salvaged after damaged PNG stream, 2 of 3 frames kept, '
                        'with an output name'),
        ('animation removed by the strip level', three, ['--strip=unsafe'],
         lambda o: o['verdict'] == 'good' and o['problems'][0]['kind'] == 'animation' and
         o['problems'][0]['frames'] == 3 and o['problems'][0]['removed'] is True),
        ('a still image salvaged', three[:33] + three[91:91 + 12 + 21], ['--salvage'],
         lambda o: o['salvaged']['frames_lost'] == 0),
        ('2 GiB of zero rows', one_rgba16_row(), ['--salvage'],
         lambda o: o['verdict'] == 'unreadable' and o['salvaged'] is None and
         {'kind': 'salvage_zeros', 'chunk': 'IDAT', 'offset': 33, 'limit': 67108864} in o['problems']),
    ]
    for label, data, options, want in cases:
        path = os.path.join(work, 'special.png')
        open(path, 'wb').write(data)
        stdout, _, _ = run([quillon, '--json'] + options + [path])
        objs = objects(stdout)
        try:
            ok = len(objs) == 2 and want(objs[0])
        except (KeyError, IndexError, TypeError):
            ok = False
        check(ok, f'{label}: {objs[0] if objs else stdout!r}')


def reports(quillon, src):
    work = tempfile.mkdtemp(prefix='quillon-json.')
    try:
        # Relative names in a copy of the files, so that outputs under a
        # prefix stay in the scratch directory.
        tree = os.path.join(work, 'tree')
        shutil.copytree(os.path.join(src, 'tests/corpus'), os.path.join(tree, 'corpus'))
        shutil.copytree(os.path.join(src, 'examples'), os.path.join(tree, 'examples'))
        os.makedirs(os.path.join(tree, 'damaged'))
        damaged_copies(src, os.path.join(tree, 'damaged'))
        files = sorted(os.path.relpath(f, tree) for f in glob.glob(os.path.join(tree, '**/*.png'), recursive=True))
        option_sets = [[], ['--correct', '--salvage'], ['--optimize', '--strip=all']]
        for options in option_sets:
            outdir = 'out' + str(len(options)) + '/'
            with_out = options + ['--prefix=' + outdir] if options else options
            os.makedirs(os.path.join(tree, outdir), exist_ok=True)
            stdout, stderr, rc = run([quillon, '--json'] + with_out + files, cwd=tree)
            objs = objects(stdout)
            check(len(objs) == len(files) + 1, f'{options}: {len(objs)} objects for {len(files)} files')
            tally = {}
            combined = 0
            # The same run without --json: its lines and its verdicts.
            plain, _, plain_rc = run([quillon] + with_out + files, cwd=tree)
            check(plain_rc == rc, f'{options}: exit {plain_rc} without --json, {rc} with it')
            lines = summary_lines(plain)
            verdicts, _, _ = run([quillon, '-q', '--verdict'] + with_out + files, cwd=tree)
            verdict_lines = verdicts.decode('latin-1').split('\n')
            for k, (obj, name) in enumerate(zip(objs, files)):
                check_file_object(obj, name, lines, verdict_lines[k], options)
                if k % 50 == 0 or not name.startswith('corpus/'):
                    # A file alone exits with its own status.
                    _, _, status = run([quillon] + with_out + [name], cwd=tree)
                    check(obj['status'] == status, f'{name}: status {obj["status"]} and exit {status}')
                if obj['output'] is not None:
                    check(obj['output'] == outdir + name and os.path.exists(os.path.join(tree, obj['output'])),
                          f'{name}: output {obj["output"]}')
                check((obj['output'] is None) == (not options or obj['verdict'] in ('unreadable', 'not written')),
                      f'{name}: output {obj["output"]} for a {obj["verdict"]} file')
                tally[obj['verdict']] = tally.get(obj['verdict'], 0) + 1
                combined |= obj['status']
            last = objs[-1]['run'] if objs and 'run' in objs[-1] else None
            check(last is not None, f'{options}: the last object is the run')
            if last:
                check(last['files'] == len(files), f'{options}: run files {last["files"]}')
                check({k: v for k, v in last['tally'].items() if v} == tally, f'{options}: tally {last["tally"]}')
                check(last['status'] == rc == combined, f'{options}: run status {last["status"]}, exit {rc}')
            check(b'{' not in stderr, f'{options}: no object on standard error')
            # Many jobs print byte for byte what one job prints.
            stdout4, _, rc4 = run([quillon, '--json', '--jobs=4'] + with_out + files, cwd=tree)
            check(stdout4 == stdout and rc4 == rc, f'{options}: --jobs=4 differs from one job')
            # --quiet leaves the objects as they are.
            stdoutq, _, _ = run([quillon, '--json', '-q', '-q'] + with_out + files, cwd=tree)
            check(stdoutq == stdout, f'{options}: -q -q changes the objects')

        # Names that are not UTF-8, or that hold quotes, backslashes and a
        # newline, come back as they were.
        basn = os.path.join(src, 'tests/corpus/pngsuite/basn0g08.png')
        odd = [b'n\xffame.png', b'caf\xc3\xa9.png', b'q"uo\\te\nnl.png', b'\xed\xa0\x80surrogate.png']
        for name in odd:
            shutil.copyfile(basn, os.path.join(work.encode(), name))
        os.makedirs(os.path.join(work, 'o'))
        stdout, _, rc = run([quillon, '--json', '--prefix=o/'] + odd, cwd=work)
        objs = objects(stdout)
        check(len(objs) == len(odd) + 1 and rc == 0, f'odd names: {len(objs)} objects, exit {rc}')
        for obj, name in zip(objs, odd):
            try:
                valid = name.decode('utf-8') is not None
            except UnicodeDecodeError:
                valid = False
            got = bytes.fromhex(obj['file_bytes']) if 'file_bytes' in obj else obj['file'].encode('utf-8')
            check(got == name and ('file_bytes' in obj) == (not valid), f'name {name!r}: {obj.get("file")!r}')
            out = bytes.fromhex(obj['output_bytes']) if 'output_bytes' in obj else obj['output'].encode('utf-8')
            check(out == b'o/' + name, f'output of {name!r}: {out!r}')
        check(len({o['file'] for o in objs[:-1]}) == len(odd), 'the names stay apart')

        special_cases(quillon, work)

        # A list that names no file still closes with the run's object.
        stdout, _, rc = run([quillon, '--json', '--files-from=/dev/null'])
        check(objects(stdout) == [{'run': {'files': 0, 'tally': {'good': 0, 'rewritten in place': 0, 'repaired': 0,
                                                                  'repaired in place': 0, 'repairable': 0,
                                                                  'salvaged': 0, 'salvaged in place': 0,
                                                                  'unreadable': 0, 'not written': 0},
                                           'status': 0, 'status_names': []}}] and rc == 0,
              f'empty list: {stdout!r}')
        # The image on standard output: the objects go to standard error.
        stdout, stderr, rc = run([quillon, '--json', '--out=/dev/stdout', basn])
        check(stdout.startswith(b'\x89PNG') and len(objects(stderr)) == 2, 'objects beside an image on stdout')
        # --salvage without an output name writes nothing: the file is
        # unreadable, and salvaged tells what could have been written.
        kodim = open(os.path.join(src, 'tests/corpus/real/kodim23.png'), 'rb').read()
        with open(os.path.join(work, 'cut.png'), 'wb') as f:
            f.write(kodim[:334557])
        for out in ([], ['--out=kept.png']):
            stdout, _, rc = run([quillon, '--json', '--salvage'] + out + ['cut.png'], cwd=work)
            obj = objects(stdout)[0]
            written = bool(out)
            check(obj['verdict'] == ('salvaged' if written else 'unreadable') and
                  obj['salvaged'] == {'rows': 300, 'total_rows': 512, 'verified': True, 'written': written,
                                      'first_unproven_row': None, 'iend_added': False, 'frames_lost': 0} and
                  (obj['output'] is None) != written and
                  ('could be salvaged' in obj['reason']) != written, f'--salvage {out}: {obj}')
        # Only IEND missing: it is added to the input's bytes, which the
        # output keeps.
        with open(os.path.join(work, 'no-iend.png'), 'wb') as f:
            f.write(kodim[:-12])
        stdout, _, rc = run([quillon, '--json', '--salvage', '--out=whole.png', 'no-iend.png'], cwd=work)
        obj = objects(stdout)[0]
        check(rc == 12 and obj['verdict'] == 'repaired' and obj['salvaged']['iend_added'] is True and
              obj['salvaged']['verified'] is True and obj['reason'].startswith('IEND added') and
              open(os.path.join(work, 'whole.png'), 'rb').read() == kodim, f'IEND added: {obj}')
        # Every object of the run, those of the files after it too.
        stdout, stderr, rc = run([quillon, '--json', basn, '--out=/dev/stdout', basn, basn])
        check(stdout == open(basn, 'rb').read() and len(objects(stderr)) == 4, 'objects of several files beside an image')
    finally:
        shutil.rmtree(work)


def machines(quillon, src):
    if shutil.which('parallel') is None:
        check(False, 'GNU parallel is not installed (scripts/setup.sh installs it)')
        return
    work = tempfile.mkdtemp(prefix='quillon-machines.')
    try:
        tree = os.path.join(work, 'tree')
        shutil.copytree(os.path.join(src, 'tests/corpus'), os.path.join(tree, 'corpus'))
        shutil.copytree(os.path.join(src, 'examples'), os.path.join(tree, 'examples'))
        os.makedirs(os.path.join(tree, 'damaged'))
        damaged_copies(src, os.path.join(tree, 'damaged'))
        shutil.copyfile(os.path.join(src, 'examples/bad-crc.png'), os.path.join(tree, 'a name with blanks.png'))
        names = subprocess.run(['find', '.', '-name', '*.png', '-print0'], cwd=tree, stdout=subprocess.PIPE,
                               check=True).stdout
        files = [n.decode() for n in names.split(b'\0')[:-1]]
        single, _, single_rc = run([quillon, '--json', '-q'] + files, cwd=tree)
        single_objs = objects(single)

        # The README's recipe, on this machine as its only host; -n 7 makes
        # many runs of a few files each, as many hosts would.
        recipes = [['parallel', '--will-cite', '-0', '-S', ':', '-n', '7', '-X', quillon, '--json', '-q'],
                   ['parallel', '--will-cite', '-0', '-S', ':', '-n', '7', '--transferfile', '{}', '--cleanup',
                    '-X', quillon, '--json', '-q']]
        for recipe in recipes:
            # --cleanup would remove the files it sent: a copy of the tree.
            where = tree
            if '--cleanup' in recipe:
                where = os.path.join(work, 'sent')
                shutil.rmtree(where, ignore_errors=True)
                shutil.copytree(tree, where)
            p = subprocess.run(recipe, input=names, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=where)
            objs = objects(p.stdout)
            file_objs = sorted(json.dumps(o, sort_keys=True) for o in objs if 'file' in o)
            want = sorted(json.dumps(o, sort_keys=True) for o in single_objs if 'file' in o)
            check(file_objs == want, f'{recipe[5:]}: {len(file_objs)} file objects, {len(want)} in one run')
            runs = [o['run'] for o in objs if 'run' in o]
            check(len(runs) > 1, f'{recipe[5:]}: {len(runs)} runs')
            one = single_objs[-1]['run']
            check(sum(r['files'] for r in runs) == one['files'], f'{recipe[5:]}: files of the runs')
            for word, n in one['tally'].items():
                check(sum(r['tally'][word] for r in runs) == n, f'{recipe[5:]}: tally of {word}')
            status = 0
            for r in runs:
                status |= r['status']
            check(status == one['status'] == single_rc, f'{recipe[5:]}: statuses combined {status}')

            # The README's count with jq.
            if shutil.which('jq'):
                counted = subprocess.run(['jq', '-s', '-c', 'map(select(.file)) | group_by(.verdict) | '
                                          'map({(.[0].verdict): length}) | add'],
                                         input=p.stdout, stdout=subprocess.PIPE, check=True).stdout
                check(json.loads(counted) == {k: v for k, v in one['tally'].items() if v},
                      f'jq count {counted!r}')
    finally:
        shutil.rmtree(work)


if __name__ == '__main__':
    mode, quillon, src = sys.argv[1], os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    {'reports': reports, 'machines': machines}[mode](quillon, src)
    if failures:
        print(f'{len(failures)} failures', file=sys.stderr)
        sys.exit(1)

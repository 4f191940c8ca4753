#!/usr/bin/env bash
# The library's clients outside the programs: the README's example C
# program and the Python module, each checked against the program; and the
# shared library's exported symbols, which are the calls of quillon.h alone.
#   tests/library_test.sh CHECK_EXAMPLE QUILLON LIBQUILLON SOURCE_DIR [check|skip]
set -uo pipefail
example=$1 quillon=$2 library=$3 src=$4 python=${5:-check}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The example prints the verdict line and the JSON object that the program
# prints for the same file with --correct.
for file in "$src/examples/bad-crc.png" "$src/examples/too-far-back.png" "$src/tests/corpus/pngsuite/xlfn0g04.png"; do
  got=$("$example" "$file"); rc=$?
  want="$("$quillon" -q --verdict --correct "$file" | head -n 1)
$("$quillon" --json --correct "$file" | head -n 1)"
  want_rc=$("$quillon" -q --correct "$file" >/dev/null; echo $?)
  [ "$got" = "$want" ] || fail "example on $file: got [$got], want [$want]"
  [ "$rc" = "$want_rc" ] || fail "example on $file: status $rc, want $want_rc"
done
# The example in the README is the file the tests build.
python3 - "$src" <<'PY' || fail "the README's example differs from clients/check_example.c"
import sys
src = sys.argv[1]
readme = open(f'{src}/README.md').read()
code = open(f'{src}/clients/check_example.c').read()
sys.exit(0 if '```c\n' + code + '```' in readme else 1)
PY

# Only the prefixed calls are exported.
others=$(nm -D --defined-only "$library" | awk '{print $3}' | grep -v '^quillon_')
[ -z "$others" ] || fail "exported beside the calls of quillon.h: $others"

# The Python module over the same library.
if [ "$python" = check ]; then
  QUILLON_LIBRARY=$(dirname "$library") PYTHONPATH="$src/python" python3 - "$quillon" "$src" <<'PY' || fail "the Python module"
import json, os, subprocess, sys, tempfile
import quillon
program, src = sys.argv[1], sys.argv[2]
bad = os.path.join(src, 'examples/bad-crc.png')
data = open(bad, 'rb').read()
report = quillon.check(data, name=bad)
want = json.loads(subprocess.run([program, '--json', bad], capture_output=True).stdout.splitlines()[0])
assert report == want, (report, want)
with tempfile.TemporaryDirectory() as d:
    out = os.path.join(d, 'fixed.png')
    line = subprocess.run([program, '--json', '--correct', '--out=' + out, bad], capture_output=True).stdout.splitlines()[0]
    want = json.loads(line)
    want['output'] = '-'
    fixed, report = quillon.repair(data, name=bad, correct=True)
    assert report == want, (report, want)
    assert fixed == open(out, 'rb').read()
cut = data[:60]
fixed, report = quillon.repair(cut, name='cut.png')
assert fixed is None and report['verdict'] == 'unreadable', report
try:
    quillon.check(data, sideways=True)
    raise AssertionError('an unknown option was taken')
except TypeError:
    pass
assert quillon.version() == subprocess.run([program, '--version'], capture_output=True, text=True).stdout.split()[-1]
PY
fi

[ "$failures" -eq 0 ] && echo "library clients: all checks passed"
exit $((failures > 0))

#!/usr/bin/env bash
# Non-local exits belong to the libpng boundary alone: setjmp, longjmp and
# their buffers appear in quillon/decode/ and in no other source of the
# core, whose failures are returned.
#   jumps_test.sh SOURCE_DIR
set -euo pipefail
src=${1:?source directory}
words='setjmp|longjmp|sigsetjmp|siglongjmp|jmp_buf|jmpbuf|png_jmpbuf|png_longjmp|csetjmp'
found=$(grep -rnwE "$words" --include='*.cpp' --include='*.h' "$src/quillon" "$src/include" | grep -v "^$src/quillon/decode/" || true)
if [ -n "$found" ]; then
  echo "non-local exits outside quillon/decode/:"
  echo "$found"
  exit 1
fi
# The boundary itself still holds them: a moved folder must not leave this
# test looking at nothing.
grep -qrwE 'setjmp' "$src/quillon/decode/" || { echo "no setjmp in quillon/decode/"; exit 1; }
echo "non-local exits only in quillon/decode/"

#!/usr/bin/env bash
# The library keeps no mutable state outside its contexts: no object of the
# static library has anything in a writable section (.data, .bss and the
# thread-local .tdata and .tbss; the read-only-after-relocation
# .data.rel.ro aside) but the symbols allowed below.  (library_test.sh
# checks that the shared library exports the calls of quillon.h alone.)
#   tests/sections_test.sh LIBQUILLON.a
set -uo pipefail
archive=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Each entry names a symbol that may sit in a writable section, and why.
allowed=(
  # The compiler's pointer to the C++ exception personality routine, one
  # per object that has unwind tables; only the dynamic linker writes it.
  'DW.ref.__gxx_personality_v0'
)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && ar x "$archive") || { echo "FAIL: cannot unpack $archive"; exit 1; }

writable='^\.(data|bss|tdata|tbss)(\.|$)'
objects=0
for object in "$work"/*.o; do
  objects=$((objects + 1))
  name=$(basename "$object")
  # Sections with bytes in them: what any symbol's data would occupy.
  while read -r section size; do
    [[ $section =~ $writable && ! $section =~ ^\.data\.rel\.ro ]] || continue
    [ "$((16#$size))" -gt 0 ] || continue
    # objdump -t: value, flags and section, a tab, then size and name;
    # the section's own symbol (flag d) names no data.
    symbols=$(objdump -t -C "$object" | awk -F '\t' -v s="$section" '{
        n = split($1, head, " "); if (head[n] != s || $1 ~ / d +[^ ]+ *$/) next
        name = $2; sub(/^[0-9a-f]+ +/, "", name); sub(/^\.hidden +/, "", name); print name }')
    [ -n "$symbols" ] || fail "$name: $section holds $((16#$size)) bytes no symbol names"
    while IFS= read -r symbol; do
      [ -n "$symbol" ] || continue
      ok=0
      for a in "${allowed[@]}"; do [ "$symbol" = "$a" ] && ok=1; done
      [ "$ok" = 1 ] || fail "$name: $symbol in $section"
    done <<<"$symbols"
  done < <(objdump -h "$object" | awk '$1 ~ /^[0-9]+$/ {print $2, $3}')
done
[ "$objects" -gt 0 ] || fail "no objects in $archive"

# Nothing of the library ends the process or writes to the standard streams
# by itself: messages go to the streams of the run's record.  Allowed:
# support.cpp.o, the last resort of a broken invariant where no failure can
# be returned (one line on standard error, then abort); harness.cpp.o,
# which makes standard output and error the streams of a new run record
# (the library's contexts put their own in their place).
process_calls='^(exit|_exit|_Exit|quick_exit|abort|perror|puts|putchar|printf|vprintf|stdout|stderr)$'
for object in "$work"/*.o; do
  name=$(basename "$object")
  case $name in support.cpp.o | harness.cpp.o) continue ;; esac
  calls=$(nm -u "$object" | awk '{print $2}' | grep -E "$process_calls" | tr '\n' ' ')
  [ -z "$calls" ] || fail "$name: uses $calls"
done

[ "$failures" -eq 0 ] && echo "library sections: $objects objects, nothing writable outside a context, no exit or standard stream of its own"
exit $((failures > 0))

#!/usr/bin/env bash
# Checks what a user gets: the manual pages format without a warning,
# `cmake --install` puts exactly the two programs, their compressed pages,
# the library with its header and pkg-config file, the Python module and
# the copyright file under the prefix, and the installed programs and
# library work; the four Debian packages built by scripts/package.sh (the
# programs, the shared library, its development files, the Python module)
# depend on what they need, hold what they should with their changelogs,
# are built with all of Debian's hardening, pass lintian without an error,
# and work once unpacked.
#   tests/package_test.sh SOURCE_DIR BUILD_DIR CORPUS_DIR [check|skip]
# Prints each check; exits 1 on the first failure.  Everything it makes goes
# into a temporary folder that is removed at the end.
set -uo pipefail

source_dir=$1
build_dir=$2
corpus_dir=$3
# "skip" for a sanitized build, whose library only sanitized programs load.
clients=${4:-check}

sample=$corpus_dir/pngsuite/basn0g08.png
pages=(quillon.1 marrowline.1)
expected_files="bin/marrowline
bin/quillon
include/quillon.h
lib/libquillon.a
lib/libquillon.so
lib/libquillon.so.0
lib/libquillon.so.0.1.0
lib/pkgconfig/quillon.pc
lib/python3/dist-packages/quillon.py
share/doc/quillon/copyright
share/man/man1/marrowline.1.gz
share/man/man1/quillon.1.gz"
package_files="bin/marrowline
bin/quillon
share/doc/quillon/changelog.Debian.gz
share/doc/quillon/copyright
share/man/man1/marrowline.1.gz
share/man/man1/quillon.1.gz"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/package_test.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

pass() {
  echo "ok: $*"
}

# The files (not directories) below a folder, relative to it, sorted.
files_below() {
  (cd "$1" && find . -type f -o -type l) | sed 's|^\./||' | LC_ALL=C sort
}

# Runs the quillon and marrowline found in BIN_DIR on small inputs.
check_programs() {
  local bin=$1 where=$2 out rc

  out=$("$bin/quillon" "$sample" 2>"$scratch/stderr")
  rc=$?
  [ "$rc" -eq 0 ] || fail "$where quillon on basn0g08.png: exit status $rc, expected 0"
  [ "$out" = "IDAT OK  default 15 15 65 1056 $sample" ] ||
    fail "$where quillon on basn0g08.png printed '$out'"
  [ -s "$scratch/stderr" ] && fail "$where quillon wrote to standard error: $(cat "$scratch/stderr")"
  pass "$where quillon checks basn0g08.png: $out"

  cp "$source_dir/examples/too-far-back.png" "$scratch/input.png"
  rm -f "$scratch/fixed.png"
  out=$("$bin/quillon" "--out=$scratch/fixed.png" "$scratch/input.png")
  rc=$?
  [ "$rc" -eq 1 ] || fail "$where quillon repairing too-far-back.png: exit status $rc, expected 1"
  [[ "$out" == "IDAT TFB default 8 11 "* ]] || fail "$where quillon repairing too-far-back.png printed '$out'"
  cmp -s "$scratch/input.png" "$source_dir/examples/too-far-back.png" || fail "$where quillon changed its input"
  "$bin/quillon" -q "$scratch/fixed.png" || fail "$where the repaired copy still has problems"
  pass "$where quillon repairs too-far-back.png, and the copy checks clean"

  "$bin/marrowline" <"$sample" >"$scratch/copy.png" || fail "$where marrowline failed"
  cmp -s "$sample" "$scratch/copy.png" || fail "$where marrowline changed a file without iTXt chunks"
  pass "$where marrowline copies basn0g08.png unchanged"

  "$bin/marrowline" <"$source_dir/examples/damaged-itxt.png" >"$scratch/itxt.png" || fail "$where marrowline failed"
  "$bin/quillon" -q "$scratch/itxt.png" || fail "$where marrowline did not repair damaged-itxt.png"
  pass "$where marrowline repairs damaged-itxt.png"
}

# 1. The manual pages.
for page in "${pages[@]}"; do
  out=$(groff -man -ww -z "$source_dir/man/$page" 2>&1)
  rc=$?
  [ "$rc" -eq 0 ] && [ -z "$out" ] || fail "groff -man -ww -z man/$page: status $rc: $out"
  pass "groff formats man/$page without a warning"
done

# 2. cmake --install.
prefix=$scratch/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$scratch/install.log" 2>&1 ||
  fail "cmake --install: $(cat "$scratch/install.log")"
installed=$(files_below "$prefix")
[ "$installed" = "$expected_files" ] || fail "cmake --install put in:
$installed
expected:
$expected_files"
pass "cmake --install puts in exactly: $(echo $installed)"
for page in "${pages[@]}"; do
  gzip -dc "$prefix/share/man/man1/$page.gz" | cmp -s "$source_dir/man/$page" - ||
    fail "installed $page.gz does not hold man/$page"
done
[ -x "$prefix/bin/quillon" ] && [ -x "$prefix/bin/marrowline" ] || fail "the installed programs are not executable"
check_programs "$prefix/bin" "installed"
# The installed library, found by pkg-config, builds and runs the README's
# example client (a sanitized library wants a sanitized client: not tried).
if [ "$clients" = skip ]; then
  pass "the installed library is sanitized: its example client is built by the library's own test"
elif PKG_CONFIG_PATH="$prefix/lib/pkgconfig" cc -o "$scratch/check_example" "$source_dir/clients/check_example.c" \
    $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs quillon) 2>"$scratch/cc.log"; then
  verdict=$(LD_LIBRARY_PATH="$prefix/lib" "$scratch/check_example" "$source_dir/examples/too-far-back.png" | head -n 1)
  [ "$verdict" = "$source_dir/examples/too-far-back.png: repairable: IDAT window raised from 8 to 11 bits" ] ||
    fail "the installed library's example client printed: $verdict"
  pass "the installed library builds and runs the example client through pkg-config"
else
  fail "the example client does not build against the installed library: $(cat "$scratch/cc.log")"
fi

# 3. The Debian package, built as a packager builds it, with relative names
# as the README gives them: taken from where the script is started.
(cd "$scratch" && bash "$source_dir/scripts/package.sh" package-build package) >"$scratch/cpack.log" 2>&1 ||
  fail "scripts/package.sh: $(cat "$scratch/cpack.log")"
debs=("$scratch"/package/*.deb)
[ "${#debs[@]}" -eq 4 ] || fail "cpack made ${#debs[@]} packages in package/, not 4: $(cat "$scratch/cpack.log")"
[ "$(tail -n 4 "$scratch/cpack.log")" = "$(printf '%s\n' "${debs[@]}")" ] ||
  fail "scripts/package.sh names $(tail -n 4 "$scratch/cpack.log"), not ${debs[*]}"
[ -e "$scratch/package/package" ] && fail "scripts/package.sh made package/package"
pass "cpack made $(for d in "${debs[@]}"; do basename "$d"; done | tr '\n' ' ')"

# One package: its name, what its Depends must name, the regular files it
# holds under /usr.
check_package() {
  local deb=$1 name=$2 needs=$3 files=$4 depends names contents
  [ -f "$deb" ] || { fail "no package $deb"; return; }
  [ "$(dpkg-deb -f "$deb" Package)" = "$name" ] || fail "$deb is not the package $name"
  depends=$(dpkg-deb -f "$deb" Depends)
  # The package names of Depends, one a line, without their versions.
  names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
  for p in $needs; do
    grep -qxF "$p" <<<"$names" || fail "the Depends of $name do not name $p: $depends"
  done
  [ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "$name has no maintainer"
  [ -n "$(dpkg-deb -f "$deb" Description)" ] || fail "$name has no description"
  contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | LC_ALL=C sort)
  [ "$contents" = "$files" ] || fail "$name holds:
$(dpkg-deb -c "$deb")
expected under /usr:
$files"
  pass "$name: Depends: $depends; holds exactly: $(echo $contents)"
}
dir=$scratch/package
check_package "$dir/quillon_0.1.0-1_amd64.deb" quillon "libpng16-16 zlib1g libstdc++6 libgcc-s1 libc6" "$package_files"
check_package "$dir/libquillon0_0.1.0-1_amd64.deb" libquillon0 "libpng16-16 zlib1g libstdc++6 libgcc-s1 libc6" \
  "lib/libquillon.so.0
lib/libquillon.so.0.1.0
share/doc/libquillon0/changelog.Debian.gz
share/doc/libquillon0/copyright"
check_package "$dir/libquillon-dev_0.1.0-1_amd64.deb" libquillon-dev "libquillon0 libpng-dev zlib1g-dev" \
  "include/quillon.h
lib/libquillon.a
lib/libquillon.so
lib/pkgconfig/quillon.pc
share/doc/libquillon-dev/changelog.Debian.gz
share/doc/libquillon-dev/copyright"
check_package "$dir/python3-quillon_0.1.0-1_all.deb" python3-quillon "python3 libquillon0" \
  "lib/python3/dist-packages/quillon.py
share/doc/python3-quillon/changelog.Debian.gz
share/doc/python3-quillon/copyright"
deb=$dir/quillon_0.1.0-1_amd64.deb

# What a Debian maintainer checks first: lintian must report no error.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
lintian --pedantic -I --tag-display-limit 0 "${debs[@]}" >"$scratch/lintian.log" 2>&1
if grep -q '^E:' "$scratch/lintian.log"; then
  fail "lintian reports errors:
$(grep '^E:' "$scratch/lintian.log")"
fi
if grep -q 'hardening-no-' "$scratch/lintian.log"; then
  fail "lintian finds hardening missing:
$(grep 'hardening-no-' "$scratch/lintian.log")"
fi
pass "lintian reports no error and no missing hardening in the four packages ($(grep -c '^[WIP]:' "$scratch/lintian.log") warnings or notes)"

# The library and the Python module as the packages install them.
libroot=$scratch/libroot
for d in "$dir"/libquillon0_*.deb "$dir"/python3-quillon_*.deb; do dpkg-deb -x "$d" "$libroot"; done
verdict=$(QUILLON_LIBRARY="$libroot/usr/lib" PYTHONPATH="$libroot/usr/lib/python3/dist-packages" python3 -c '
import sys, quillon
print(quillon.check(open(sys.argv[1], "rb").read())["verdict"])' "$source_dir/examples/too-far-back.png") ||
  fail "the packaged Python module does not load the packaged library"
[ "$verdict" = repairable ] || fail "the packaged Python module gives the verdict $verdict"
pass "the packaged Python module checks a file with the packaged library"

root=$scratch/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
for page in "${pages[@]}"; do
  gzip -dc "$root/usr/share/man/man1/$page.gz" | cmp -s "$source_dir/man/$page" - ||
    fail "packaged $page.gz does not hold man/$page"
done
check_programs "$root/usr/bin" "packaged"

echo "all checks passed"

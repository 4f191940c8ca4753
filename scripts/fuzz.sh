#!/usr/bin/env bash
# Builds a fuzz target with clang's libFuzzer (and AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs it for a bounded time over a seed
# corpus taken from tests/corpus.
#   scripts/fuzz.sh quillon|marrowline|inflate SECONDS [extra libFuzzer options...]
# New inputs go to build-fuzz/work-TARGET, crash files to
# build-fuzz/crash-TARGET-*; re-run one with build-fuzz/TARGET_replay FILE.
# FUZZ_DIR=DIR puts all of it in DIR instead, for a run beside another.
set -euo pipefail
cd "$(dirname "$0")/.."
target=$1
seconds=$2
shift 2

out=${FUZZ_DIR:-build-fuzz}
mkdir -p "$out/work-$target"
cxx=$(command -v clang++ || command -v clang++-14)
version=$(sed -n 's/^project(quillon VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -Iquillon -Iinclude "-DQUILLON_VERSION=\"$version\"")
san=(-fsanitize=address,undefined -fno-sanitize-recover=all)

case $target in
quillon)
  # Every source of the program, in whatever folder of quillon/ it lies,
  # but the programs' main functions.
  mapfile -t sources < <(find quillon -name '*.cpp' ! -name 'main.cpp' ! -name 'reference_main.cpp' | LC_ALL=C sort)
  sources+=(fuzz/quillon_fuzz.cpp)
  defs=()
  libs=(-lpng16 -lz)
  seeds=(tests/fuzz-regressions/quillon tests/corpus/pngsuite tests/corpus/random)
  ;;
marrowline)
  # The program's main becomes marrowline_main, called by the target.
  "$cxx" "${flags[@]}" "${san[@]}" -fsanitize=fuzzer-no-link -Dmain=marrowline_main \
    -c marrowline/marrowline.cpp -o "$out/marrowline_main.o"
  sources=("$out/marrowline_main.o" fuzz/marrowline_fuzz.cpp)
  defs=()
  libs=(-lz)
  seeds=(tests/fuzz-regressions/marrowline tests/corpus/pngsuite)
  ;;
inflate)
  # The program's zlib decoder against zlib's inflate (fuzz/inflate_fuzz.cpp).
  mapfile -t sources < <(find quillon -name '*.cpp' ! -name 'main.cpp' ! -name 'reference_main.cpp' | LC_ALL=C sort)
  sources+=(fuzz/inflate_fuzz.cpp)
  defs=()
  libs=(-lpng16 -lz)
  seeds=(tests/fuzz-regressions/inflate)
  ;;
*)
  echo "usage: scripts/fuzz.sh quillon|marrowline|inflate SECONDS" >&2
  exit 2
  ;;
esac

"$cxx" "${flags[@]}" "${defs[@]}" "${san[@]}" -fsanitize=fuzzer "${sources[@]}" "${libs[@]}" -o "$out/${target}_fuzz"
"$cxx" "${flags[@]}" "${defs[@]}" "${san[@]}" "${sources[@]}" fuzz/replay_main.cpp "${libs[@]}" -o "$out/${target}_replay"

# The target keeps its files in TMPDIR, here a folder of its own that must
# be as empty at the end as at the start.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-$target.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
status=0
TMPDIR=$tmp "$out/${target}_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=20 -rss_limit_mb=4096 \
  -close_fd_mask=1 -print_final_stats=1 -dict=fuzz/png.dict \
  -artifact_prefix="$out/crash-$target-" "$@" "$out/work-$target" "${seeds[@]}" || status=$?
left=$(ls -A "$tmp")
if [ -n "$left" ]; then
  echo "fuzz: the target left files behind: $left" >&2
  exit 1
fi
exit $status

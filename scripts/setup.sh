#!/usr/bin/env bash
# Installs what is not yet on this Debian machine, and is safe to run any
# number of times.
#   scripts/setup.sh demo    what building the programs needs: the compiler,
#                            make, CMake, libpng and zlib
#   scripts/setup.sh [test]  that and what the tests need besides: GoogleTest,
#                            clang and its fuzzer runtime, the manual-page and
#                            package tools, and the tools of the recipe tests
set -euo pipefail

build_packages=(g++ make cmake pkg-config libpng-dev zlib1g-dev)
# The tests: GoogleTest, the fuzzer, the manual pages and the package, the
# README's examples, the JSON reports and the many-machines recipe.
test_packages=(libgtest-dev groff-base clang libclang-rt-14-dev dpkg-dev lintian python3 parallel jq)

case ${1:-test} in
  demo) packages=("${build_packages[@]}") ;;
  test) packages=("${build_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: scripts/setup.sh [demo|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

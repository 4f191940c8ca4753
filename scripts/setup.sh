#!/usr/bin/env bash
# Installs whatever the build and the tests need and is not yet on this
# Debian machine.  Safe to run any number of times.
set -euo pipefail

packages=(g++ cmake make pkg-config libpng-dev zlib1g-dev libgtest-dev groff-base clang libclang-rt-14-dev lintian)
packages+=(python3 parallel jq) # the tests: the JSON reports and the many-machines recipe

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

#!/usr/bin/env bash
# What --correct costs on files that need no correction: the photographs of
# tests/corpus/real checked with and without the option, in turn.
#   bench/correct-cost.sh        (RUNS= sets the number of pairs, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build >/dev/null
files="tests/corpus/real/*.png"
bash bench/paired.sh "build/bin/quillon --correct $files" "build/bin/quillon $files"

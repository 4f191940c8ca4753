#!/usr/bin/env bash
# Runs a command with TMPDIR set to a fresh folder and fails when the
# command fails or leaves anything in that folder.
#   tests/leaves_no_files.sh COMMAND [ARGUMENTS...]
set -uo pipefail
tmp=$(mktemp -d "${TMPDIR:-/tmp}/leaves_no_files.XXXXXX") || exit 1
trap 'rm -rf "$tmp"' EXIT
TMPDIR=$tmp "$@" || exit $?
left=$(ls -A "$tmp")
if [ -n "$left" ]; then
  echo "left behind in TMPDIR: $left"
  exit 1
fi

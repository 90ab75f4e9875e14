#!/usr/bin/env bash
# Runs one Windows program under Wine with a time-out; CTest and the test
# discovery use it as the emulator. Wine's output goes to files first and is
# copied out afterwards: a pipe on Wine's stderr can stall the reader.
#   NORVANE_WINE_TIMEOUT  seconds (default 300)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine_env.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/norvane-wine.XXXXXX")
timeout -k 10 "${NORVANE_WINE_TIMEOUT:-300}" wine "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
rc=$?
cat "$tmp/out"
cat "$tmp/err" >&2
rm -rf "$tmp"
exit $rc

#!/usr/bin/env bash
# Runs one Windows program under Wine with a time-out; CTest and the test
# discovery use it as the emulator. Wine's output goes to files first and is
# copied out afterwards: a pipe on Wine's stderr can stall the reader.
#   NORVANE_WINE_TIMEOUT  seconds (default 300)
#
# A Windows program never ends by a Linux signal: its faults become exception
# codes inside Wine. When the Wine loader itself dies by SIGSEGV, SIGBUS or
# SIGABRT (seen now and then while a process is torn down under load), the
# run is repeated once and that is said on stderr.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine_env.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/norvane-wine.XXXXXX")
for attempt in 1 2; do
  timeout -k 10 "${NORVANE_WINE_TIMEOUT:-300}" wine "$@" >"$tmp/out" 2>"$tmp/err" </dev/null
  rc=$?
  case $rc in
    134 | 135 | 139) [ "$attempt" = 1 ] && echo "wine_run: Wine died by signal $((rc - 128)); running again" >&2 && continue ;;
  esac
  break
done
cat "$tmp/out"
cat "$tmp/err" >&2
rm -rf "$tmp"
exit $rc

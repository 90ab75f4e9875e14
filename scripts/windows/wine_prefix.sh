#!/usr/bin/env bash
# Makes a fresh 32-bit Wine prefix (once): wineboot, then the crash dialog of
# WineDbg switched off, since under Xvfb it would wait for a click for ever.
#   scripts/windows/wine_prefix.sh <prefix-dir>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export WINEPREFIX=$(mkdir -p "$1" && cd "$1" && pwd)
source "$here/wine_env.sh"
log=$WINEPREFIX/../wineprefix-setup.log
# The template: a copy nothing runs in, which each launcher scenario copies
# for a wineserver of its own.
make_template() {
  timeout 60 wineserver -k >/dev/null 2>&1 </dev/null || true
  timeout 60 wineserver -w >/dev/null 2>&1 </dev/null || true
  rm -rf "$WINEPREFIX.template"
  cp -a "$WINEPREFIX" "$WINEPREFIX.template"
}
if [ -f "$WINEPREFIX/.norvane-ready" ]; then
  [ -f "$WINEPREFIX.template/.norvane-ready" ] || make_template
  exit 0
fi
echo "windows setup: creating Wine prefix $WINEPREFIX"
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
{
  timeout -k 10 300 wineboot -i
  timeout -k 10 300 wineserver -w
  timeout -k 10 120 wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog \
    /t REG_DWORD /d 0 /f
  timeout -k 10 120 wineserver -w
} >"$log" 2>&1 </dev/null
timeout 30 wineserver -k >/dev/null 2>&1 </dev/null || true
touch "$WINEPREFIX/.norvane-ready"
make_template

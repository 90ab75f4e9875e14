# Sourced by the Windows scripts: the environment of every Wine run.
#   WINEPREFIX  the prefix made by wine_prefix.sh (default build/windows-deps/wineprefix)
# A 32-bit prefix, no debug channels, and no Mono/Gecko installers that would
# open dialogs on a fresh prefix.
: "${NORVANE_WINDOWS_DEPS:=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build/windows-deps}"
export NORVANE_WINDOWS_DEPS
export WINEPREFIX=${WINEPREFIX:-$NORVANE_WINDOWS_DEPS/wineprefix}
export WINEARCH=win32
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

# Starts a persistent wineserver whose output goes to a file. Wine processes
# started later connect to it instead of spawning their own server, which
# would inherit (and keep open) the stdout/stderr pipes of whoever ran them.
norvane_wineserver_start() {
  mkdir -p "$WINEPREFIX"
  # Fails harmlessly when a server of this prefix already runs.
  wineserver -p >>"$NORVANE_WINDOWS_DEPS/wineserver.log" 2>&1 </dev/null || true
}

norvane_wineserver_stop() {
  timeout 30 wineserver -k >/dev/null 2>&1 </dev/null || true
}

# The Windows name of a Linux path (drive Z: is the root). Not winepath: a
# Wine process inside $(...) may start a server that keeps that pipe open.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

#!/usr/bin/env bash
# Peak memory of the launcher against a server that never stops sending: a
# packet signed at 10 KiB served with 300 MiB (announced, and without a
# length). The version file and its manifest come from disk (-local); the
# packet server is a few lines of Python on loopback. Baseline: the same
# launcher against a server that sends the signed bytes, in the same script
# (the bytes are no real packet, so that run ends at the installer).
#
#   bash bench/net/hostile_rss.sh [build-dir]
#
# Prints the peak RSS (GNU time's "Maximum resident set size") of each run and
# how many bytes the partial file held at the end.
#
# Then files that are used only once whole, reached through a server that is
# the system proxy for the build's update host: the launcher's check mode
# against a genuine signed version file whose manifest is 300 MiB (announced,
# and without a length), against a version file without a length and without
# end, and a player's run (window mode, a packet to install) whose chunk list
# never ends. Baseline: the check with a 1 KiB manifest (refused as
# malformed). Prints each run's peak RSS, its ratio to the baseline and the
# exit code; with a second build directory (the launcher before a change)
# each of these runs with both launchers, the earlier one first:
#
#   bash bench/net/hostile_rss.sh build/normal build/base
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
launcher=$build/bin/updater.exe
base_launcher=
if [ -n "${2:-}" ]; then base_launcher=$(cd "$2" && pwd)/bin/updater.exe; fi
sign=$build/bin/norvane-sign
key=$source_dir/tests/fixtures/keys/test_manifest_private_key.txt
version_key=$source_dir/tests/fixtures/keys/test_private_key.pem
[ -x "$launcher" ] && [ -x "$sign" ] || { echo "needs $launcher and $sign"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/norvane-hostile.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
mkdir -p "$work/packets"
head -c 10240 /dev/urandom > "$work/packets/t_p.gar"

# What both servers below share (listen.py): the socket on loopback, whose
# port goes to the port file; a whole body; a 200 of 300 MiB, announced or
# without a length, of `chunks` 64 KiB pieces or without end.
cat > "$work/listen.py" <<'EOF'
import socket
def listen(portfile):
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(('127.0.0.1', 0)); s.listen(16)
    open(portfile, 'w').write(str(s.getsockname()[1]))
    return s
def whole(c, body):
    c.sendall(b'HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n' % len(body) + body)
def endless(c, announced, chunks=None):
    head = b'HTTP/1.0 200 OK\r\n'
    if announced: head += b'Content-Length: 314572800\r\n'
    c.sendall(head + b'\r\n')
    chunk, sent = b'x' * 65536, 0
    while chunks is None or sent < chunks:
        c.sendall(chunk)
        sent += 1
EOF

# serve MODE PORTFILE: answers every request by MODE until killed.
cat > "$work/serve.py" <<'EOF'
import sys
from listen import listen, endless, whole
mode, portfile, genuine = sys.argv[1], sys.argv[2], open(sys.argv[3], 'rb').read()
s = listen(portfile)
while True:
    c, _ = s.accept()
    try:
        c.recv(65536)
        if mode == 'genuine':
            whole(c, genuine)
        else:
            endless(c, mode == 'announced', 300 * 16)
    except OSError:
        pass
    c.close()
EOF

# start_server SCRIPT MODE FILE: $work/SCRIPT in the background, its port in $port.
start_server() {
  python3 "$work/$1" "$2" "$work/port" "$3" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  port=$(cat "$work/port")
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  rm -f "$work/port"
}
# game_script DIR: the game the runs start, which ends at once.
game_script() {
  printf '#!/bin/sh\nexit 0\n' > "$1/game.sh"
  chmod +x "$1/game.sh"
}

measure() {
  local mode=$1 dir=$work/install-$1
  mkdir -p "$dir"
  local port
  start_server serve.py "$mode" "$work/packets/t_p.gar"
  printf 'MagicVersionFile\r\n0 h/dl/updater.exe\r\n4\r\n\r\n\r\n%s 127.0.0.1:%s/r/t_p.gar 10240\r\ndata/a.dat\r\n\r\n' \
    "$(printf '0%.0s' $(seq 64))" "$port" > "$dir/v.txt"
  "$sign" manifest-local "$key" "$dir/v.txt" "$work/packets" 2>/dev/null
  game_script "$dir"
  local rss
  rss=$(cd "$dir" && env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/time -f '%M' "$launcher" \
        -language en -edition E -endowment X -execute ./game.sh -local v.txt -nohash \
        2>&1 >/dev/null </dev/null | tail -n 1 || true)
  local kept=0
  if [ -f "$dir/t_p.gar.~nvpart" ]; then kept=$(stat -c %s "$dir/t_p.gar.~nvpart"); fi
  printf '%-10s peak RSS %6.1f MiB, partial file %s bytes, run: %s\n' "$mode" \
    "$(echo "$rss / 1024" | bc -l)" "$kept" "$(tail -n 2 "$dir/updater.log" | tr '\r\n' '  ')"
  stop_server
}

measure genuine
measure announced
measure endless

# The signed release of the runs below: a version file naming the launcher
# and one packet (10 KiB of noise, so its install fails after the chunk list),
# published with its manifest and timestamp.
hash=$( (cd "$work" && "$launcher" -hash "$launcher" || true) | awk 'NR == 1 {print $2}')
mkdir -p "$work/web/qx58/versions"
printf 'MagicVersionFile\r\n%s h/dl/updater.exe\r\n4\r\n\r\n\r\n%s dl.example/r/t_p.gar 10240\r\ndata/a.dat\r\n\r\n' \
  "$hash" "$(printf '0%.0s' $(seq 64))" > "$work/v.txt"
"$sign" publish "$version_key" "$key" "$work/v.txt" "$work/packets" \
  "$work/web/qx58/versions/version.E.X.txt.bin" >/dev/null
cp "$work/packets/t_p.gar" "$work/web/r_t_p.gar"

# serve_whole MODE PORTFILE WEBROOT: the published files by the end of their
# path, but the one MODE names sent without end (or, for "small", a 1 KiB
# manifest; "announced": a manifest announced at 300 MiB); 404 for the rest.
cat > "$work/serve_whole.py" <<'EOF2'
import os, sys
from listen import listen, endless, whole
mode, portfile, root = sys.argv[1], sys.argv[2], sys.argv[3]
without_end = {'announced': '.manifest', 'endless': '.manifest', 'version': '.bin',
               'chunks': '.chunks'}.get(mode)
def published(path):
    if path.endswith('/t_p.gar'): name = os.path.join(root, 'r_t_p.gar')
    else: name = os.path.join(root, 'qx58/versions', os.path.basename(path))
    return open(name, 'rb').read() if os.path.isfile(name) else None
s = listen(portfile)
while True:
    c, _ = s.accept()
    try:
        line = c.recv(65536).split(b'\r\n', 1)[0].decode()
        path = line.split(' ')[1].split('?')[0] if ' ' in line else '/'
        if without_end and path.endswith(without_end):
            endless(c, mode == 'announced')
        body = b'x' * 1023 + b'\n' if mode == 'small' and path.endswith('.manifest') else published(path)
        if body is None:
            c.sendall(b'HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n')
        else:
            whole(c, body)
    except OSError:
        pass
    c.close()
EOF2

baseline=
# measure_whole MODE WHAT LAUNCHER: one run of LAUNCHER against serve_whole MODE; WHAT
# is "check" or "play" (window mode, installing).
measure_whole() {
  local mode=$1 what=$2 program=$3 dir=$work/install-$1-$RANDOM
  mkdir -p "$dir"
  cp "$program" "$dir/updater.exe"
  game_script "$dir"
  local port out rss code args
  start_server serve_whole.py "$mode" "$work/web"
  if [ "$what" = check ]; then args="-check"; else args="-execute ./game.sh -nohash"; fi
  # shellcheck disable=SC2086
  out=$(cd "$dir" && env -u DISPLAY -u WAYLAND_DISPLAY -u HTTP_PROXY \
        http_proxy="http://127.0.0.1:$port/" /usr/bin/time -f 'rss %M exit %x' ./updater.exe \
        -language en -edition E -endowment X $args 2>&1 </dev/null | tail -n 1 || true)
  rss=$(echo "$out" | awk '{print $2}')
  code=$(echo "$out" | awk '{print $4}')
  [ -n "$baseline" ] || baseline=$rss
  local left
  left=$(find "$dir" -maxdepth 1 -name '*.~nvspill' | wc -l)
  printf '%-9s %-6s %-7s peak RSS %6.1f MiB (%.2f x baseline), exit %s, files left %s, log: %s\n' \
    "$mode" "$what" "$4" "$(echo "$rss / 1024" | bc -l)" "$(echo "$rss / $baseline" | bc -l)" \
    "$code" "$left" "$(tail -n 1 "$dir/updater.log" 2>/dev/null | tr '\r\n' '  ')"
  stop_server
  [ -n "${NORVANE_KEEP_RUNS:-}" ] && cp "$dir/updater.log" "$NORVANE_KEEP_RUNS/$mode-$4.log"
  rm -rf "$dir"
}

# whole MODE WHAT: the run with the earlier launcher (when given), then with this one.
whole() {
  if [ -n "$base_launcher" ]; then measure_whole "$1" "$2" "$base_launcher" before; fi
  measure_whole "$1" "$2" "$launcher" now
}

whole small check
whole announced check
whole endless check
whole version check
whole chunks play

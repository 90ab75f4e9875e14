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
# Then the same for a manifest that never ends: the launcher's check mode
# against a server whose signed version file is genuine and whose manifest is
# 300 MiB (announced, and without a length), reached as the system proxy for
# the build's update host. Baseline: the same with a 1 KiB manifest (refused
# as malformed). Prints each run's peak RSS, its ratio to the baseline and the
# check's exit code.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
launcher=$build/bin/updater.exe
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

# serve MODE PORTFILE: answers every request by MODE until killed.
cat > "$work/serve.py" <<'EOF'
import socket, sys
mode, portfile, genuine = sys.argv[1], sys.argv[2], open(sys.argv[3], 'rb').read()
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 0)); s.listen(16)
open(portfile, 'w').write(str(s.getsockname()[1]))
chunk = b'x' * 65536
while True:
    c, _ = s.accept()
    try:
        c.recv(65536)
        if mode == 'genuine':
            c.sendall(b'HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n' % len(genuine) + genuine)
        else:
            head = b'HTTP/1.0 200 OK\r\n'
            if mode == 'announced': head += b'Content-Length: 314572800\r\n'
            c.sendall(head + b'\r\n')
            for _ in range(300 * 16): c.sendall(chunk)
    except OSError:
        pass
    c.close()
EOF

measure() {
  local mode=$1 dir=$work/install-$1
  mkdir -p "$dir"
  python3 "$work/serve.py" "$mode" "$work/port" "$work/packets/t_p.gar" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  local port
  port=$(cat "$work/port")
  printf 'MagicVersionFile\r\n0 h/dl/updater.exe\r\n4\r\n\r\n\r\n%s 127.0.0.1:%s/r/t_p.gar 10240\r\ndata/a.dat\r\n\r\n' \
    "$(printf '0%.0s' $(seq 64))" "$port" > "$dir/v.txt"
  "$sign" manifest-local "$key" "$dir/v.txt" "$work/packets" 2>/dev/null
  printf '#!/bin/sh\nexit 0\n' > "$dir/game.sh"
  chmod +x "$dir/game.sh"
  local rss
  rss=$(cd "$dir" && env -u DISPLAY -u WAYLAND_DISPLAY /usr/bin/time -f '%M' "$launcher" \
        -language en -edition E -endowment X -execute ./game.sh -local v.txt -nohash \
        2>&1 >/dev/null </dev/null | tail -n 1 || true)
  local kept=0
  if [ -f "$dir/t_p.gar.~nvpart" ]; then kept=$(stat -c %s "$dir/t_p.gar.~nvpart"); fi
  printf '%-10s peak RSS %6.1f MiB, partial file %s bytes, run: %s\n' "$mode" \
    "$(echo "$rss / 1024" | bc -l)" "$kept" "$(tail -n 2 "$dir/updater.log" | tr '\r\n' '  ')"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  rm -f "$work/port"
}

measure genuine
measure announced
measure endless

hash=$( (cd "$work" && "$launcher" -hash "$launcher" || true) | awk 'NR == 1 {print $2}')
printf 'MagicVersionFile\r\n%s h/dl/updater.exe\r\n4\r\n\r\n\r\n' "$hash" > "$work/v.txt"
"$sign" sign "$version_key" "$work/v.txt" "$work/v.bin" >/dev/null

# serve_manifest MODE PORTFILE VERSION: the version file for its path, MODE's manifest
# for any ".manifest", 404 for the rest, until killed.
cat > "$work/serve_manifest.py" <<'EOF'
import socket, sys
mode, portfile, version = sys.argv[1], sys.argv[2], open(sys.argv[3], 'rb').read()
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', 0)); s.listen(16)
open(portfile, 'w').write(str(s.getsockname()[1]))
chunk = b'x' * 65536
while True:
    c, _ = s.accept()
    try:
        line = c.recv(65536).split(b'\r\n', 1)[0]
        if b'.manifest' in line:
            if mode == 'small':
                body = b'x' * 1023 + b'\n'
                c.sendall(b'HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n' % len(body) + body)
            else:
                head = b'HTTP/1.0 200 OK\r\n'
                if mode == 'announced': head += b'Content-Length: 314572800\r\n'
                c.sendall(head + b'\r\n')
                for _ in range(300 * 16): c.sendall(chunk)
        elif b'/qx58/versions/' in line:
            c.sendall(b'HTTP/1.0 200 OK\r\nContent-Length: %d\r\n\r\n' % len(version) + version)
        else:
            c.sendall(b'HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n')
    except OSError:
        pass
    c.close()
EOF

baseline=
measure_manifest() {
  local mode=$1 dir=$work/install-$1
  mkdir -p "$dir"
  cp "$launcher" "$dir/updater.exe"
  python3 "$work/serve_manifest.py" "$mode" "$work/port" "$work/v.bin" &
  server_pid=$!
  for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
  local port out rss code
  port=$(cat "$work/port")
  out=$(cd "$dir" && env -u DISPLAY -u WAYLAND_DISPLAY -u HTTP_PROXY \
        http_proxy="http://127.0.0.1:$port/" /usr/bin/time -f 'rss %M exit %x' ./updater.exe \
        -language en -edition E -endowment X -check 2>&1 </dev/null | tail -n 1 || true)
  rss=$(echo "$out" | awk '{print $2}')
  code=$(echo "$out" | awk '{print $4}')
  [ -n "$baseline" ] || baseline=$rss
  printf '%-10s peak RSS %6.1f MiB (%.2f x baseline), check exit %s, log: %s\n' "$mode" \
    "$(echo "$rss / 1024" | bc -l)" "$(echo "$rss / $baseline" | bc -l)" "$code" \
    "$(tail -n 1 "$dir/updater.log" 2>/dev/null | tr '\r\n' '  ')"
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  rm -f "$work/port"
}

measure_manifest small
measure_manifest announced
measure_manifest endless

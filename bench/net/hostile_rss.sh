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
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
launcher=$build/bin/updater.exe
sign=$build/bin/norvane-sign
key=$source_dir/tests/fixtures/keys/test_manifest_private_key.txt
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

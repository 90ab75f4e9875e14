#!/usr/bin/env bash
# Peak memory of the launcher's check mode against a server whose manifest
# never ends: the signed version file is genuine, its manifest is 300 MiB
# (announced, and without a length). The server is a few lines of Python on
# loopback, reached as the system proxy for the build's update host.
# Baseline: the same launcher against the same server with a 1 KiB manifest
# (refused as malformed), in the same script.
#
#   bash bench/net/manifest_rss.sh [build-dir]
#
# Prints the peak RSS (GNU time's "Maximum resident set size") of each run,
# its exit code and the ratio to the baseline.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
launcher=$build/bin/updater.exe
sign=$build/bin/norvane-sign
key=$source_dir/tests/fixtures/keys/test_private_key.pem
[ -x "$launcher" ] && [ -x "$sign" ] || { echo "needs $launcher and $sign"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/norvane-manifest.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
hash=$( ("$launcher" -hash "$launcher" || true) | awk 'NR == 1 {print $2}')
printf 'MagicVersionFile\r\n%s h/dl/updater.exe\r\n4\r\n\r\n\r\n' "$hash" > "$work/v.txt"
"$sign" sign "$key" "$work/v.txt" "$work/v.bin" >/dev/null

# serve MODE PORTFILE VERSION: the version file for its path, MODE's manifest
# for any ".manifest", 404 for the rest, until killed.
cat > "$work/serve.py" <<'EOF'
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
measure() {
  local mode=$1 dir=$work/install-$1
  mkdir -p "$dir"
  cp "$launcher" "$dir/updater.exe"
  python3 "$work/serve.py" "$mode" "$work/port" "$work/v.bin" &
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

measure small
measure announced
measure endless

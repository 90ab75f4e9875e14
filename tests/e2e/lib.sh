# Shared helpers of the end-to-end scenarios. Each scenario runs in network
# and mount namespaces of its own (run_scenario.sh sets them up), so its
# loopback addresses, its port 80 and its /etc/hosts are its own: scenarios
# run in parallel and never meet each other or anything else on the machine.
#
# Every server a scenario starts is stopped by its pid when the scenario ends.

set -euo pipefail

: "${E2E_BIN:?path of the directory with updater.exe and game.exe}"
: "${E2E_SIGNER:?path of norvane-sign}"
: "${E2E_SOURCE:?repository root}"

E2E_KEY="$E2E_SOURCE/tests/fixtures/keys/test_private_key.pem"
E2E_PIDS=()
E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/norvane-e2e.XXXXXX")

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${E2E_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  done
  if [ "${NORVANE_KEEP_TEMP:-0}" = 1 ]; then
    echo "e2e: kept $E2E_WORK"
  else
    rm -rf "$E2E_WORK"
  fi
}
trap e2e_cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  local f
  for f in "$E2E_WORK"/*/updater.log; do
    [ -f "$f" ] && { echo "--- $f" >&2; tr -d '\r' < "$f" | tail -n 40 >&2; }
  done
  exit 1
}

step() { echo "== $*"; }

# The update hosts of the build resolve to loopback addresses here.
e2e_network() {
  ip link set lo up
  cat > "$E2E_WORK/hosts" <<HOSTS
127.0.0.1 localhost
127.8.0.1 ${E2E_PRIMARY_HOST:-update.norvane.invalid}
127.8.0.2 ${E2E_SECONDARY_HOST:-test-update.norvane.invalid}
HOSTS
  mount --bind "$E2E_WORK/hosts" /etc/hosts
}

# start_nginx ROOT ADDRESS [PORT]: serves ROOT on ADDRESS:PORT (default 80).
start_nginx() {
  local root=$1 address=$2 port=${3:-80}
  local dir="$E2E_WORK/nginx-$address-$port"
  mkdir -p "$dir/tmp"
  cat > "$dir/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 256; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/tmp;
  proxy_temp_path $dir/tmp;
  fastcgi_temp_path $dir/tmp;
  uwsgi_temp_path $dir/tmp;
  scgi_temp_path $dir/tmp;
  default_type application/octet-stream;
  server {
    listen $address:$port;
    root $root;
  }
}
CONF
  nginx -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/stdout.log" 2>&1 &
  E2E_PIDS+=($!)
  wait_for_port "$address" "$port" || fail "nginx did not start on $address:$port: $(cat "$dir/error.log")"
  NGINX_ACCESS_LOG="$dir/access.log"
}

# start_tinyproxy ADDRESS PORT
start_tinyproxy() {
  local address=$1 port=$2
  local dir="$E2E_WORK/tinyproxy-$address-$port"
  mkdir -p "$dir"
  cat > "$dir/tinyproxy.conf" <<CONF
Port $port
Listen $address
Timeout 60
LogFile "$dir/tinyproxy.log"
LogLevel Info
MaxClients 20
Allow 127.0.0.0/8
DisableViaHeader Yes
CONF
  tinyproxy -d -c "$dir/tinyproxy.conf" >"$dir/stdout.log" 2>&1 &
  E2E_PIDS+=($!)
  wait_for_port "$address" "$port" || fail "tinyproxy did not start on $address:$port"
  TINYPROXY_LOG="$dir/tinyproxy.log"
}

wait_for_port() {
  local address=$1 port=$2
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

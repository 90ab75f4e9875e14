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

# The key that signs the version files; by default the test key, which opens
# only in a launcher built with it (E2E_TEST_KEY_BUILD=0 says it is not).
if [ -z "${E2E_KEY:-}" ] && [ "${E2E_TEST_KEY_BUILD:-1}" != 1 ]; then
  echo "SKIP: the launcher is built with a NORVANE_PUBLIC_KEY other than the test key"
  exit 77
fi
E2E_KEY=${E2E_KEY:-"$E2E_SOURCE/tests/fixtures/keys/test_private_key.pem"}
# The key that signs the release manifests beside them.
E2E_MANIFEST_KEY=${E2E_MANIFEST_KEY:-"$E2E_SOURCE/tests/fixtures/keys/test_manifest_private_key.txt"}
# 1 when the launcher asks for manifests (not a legacy build).
E2E_STRICT_BUILD=${E2E_STRICT_BUILD:-1}
E2E_PIDS=()
E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/norvane-e2e.XXXXXX")
chmod 755 "$E2E_WORK"  # nginx workers run as another user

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
# The single-instance lock of this scenario's launchers.
export XDG_RUNTIME_DIR="$E2E_WORK/run"
mkdir -p "$XDG_RUNTIME_DIR"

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
    ${NGINX_LIMIT_RATE:+limit_rate $NGINX_LIMIT_RATE;}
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

# wait_until TENTHS COMMAND...: polls COMMAND every 0.1 s, at most TENTHS
# times; succeeds as soon as it does.
wait_until() {
  local tenths=$1; shift
  for _ in $(seq "$tenths"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

wait_for_port() {
  local address=$1 port=$2
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/$address/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# --- publishing -----------------------------------------------------------
# A publisher's work tree: releases are built in $PUB, served from $WWW.
E2E_EDITION=${E2E_EDITION:-demo}
E2E_ENDOWMENT=${E2E_ENDOWMENT:-base}
PUB="$E2E_WORK/publisher"
WWW="$E2E_WORK/www"
VERSIONS_DIR="$WWW/qx58/versions"
PACKETS_URL_PATH=packets
mkdir -p "$PUB" "$VERSIONS_DIR" "$WWW/$PACKETS_URL_PATH"
# What every launcher of a scenario is started with, before its mode.
args=(-language en -edition "$E2E_EDITION" -endowment "$E2E_ENDOWMENT")

# The host the packets are served from, as a version file names it.
: "${E2E_PACKET_HOST:=${E2E_PRIMARY_HOST:-update.norvane.invalid}}"

updater() { "$E2E_BIN/updater.exe" "$@"; }

# seed_version FILE UPDATER_FILE: the two lines a first release copies: the
# magic line and the updater that the version file announces.
seed_version() {
  local file=$1 updater_file=$2 hash
  hash=$(sha256sum "$updater_file" | cut -d' ' -f1)
  printf 'MagicVersionFile\r\n%s %s/updater/updater.exe\r\n' "$hash" "$E2E_PACKET_HOST" > "$file"
  cp "$updater_file" "$WWW/updater/updater.exe" 2>/dev/null || {
    mkdir -p "$WWW/updater"
    cp "$updater_file" "$WWW/updater/updater.exe"
  }
}

# release_mode N TREE OLD_VERSION OLD_HASHES: the launcher's release mode in
# $PUB, from TREE into out N; fails the scenario unless it succeeded. The
# Windows helpers run it under Wine.
release_mode() {
  local n=$1 tree=$2 old_version=$3 old_hashes=$4
  (
    cd "$PUB"
    set +e
    updater -language en -edition "$E2E_EDITION" -endowment "$E2E_ENDOWMENT" -release \
      -old_version "$old_version" -old_hashes "$old_hashes" \
      -new_version "version$n.txt" -new_hashes "hashes$n.txt" \
      -source "$tree" -target "out$n" -tag "r$n" \
      -url "$E2E_PACKET_HOST/$PACKETS_URL_PATH" ${RELEASE_FLAGS:-} >"release$n.out" 2>"release$n.err"
    rc=$?
    set -e
    # Standard output carries the summary; anything on standard error is a
    # complaint (the progress line is drawn only on a terminal).
    [ "$rc" = 4 ] || fail "release $n: exit code $rc, not 4: $(cat "release$n.err")"
    if grep -q . "release$n.err"; then fail "release $n: $(cat "release$n.err")"; fi
    grep -q '^packets: ' "release$n.out" || fail "release $n: no summary: $(cat "release$n.out")"
  )
}

# build_release N TREE: builds release N from TREE in $PUB (release N-1's
# outputs are its inputs; release 1 is a first release), signs it and
# publishes it as the newest version file, with the older one linked beside.
build_release() {
  local n=$1 tree=$2 old_version=seed.txt old_hashes=""
  if [ "$n" != 1 ]; then
    old_version="version$((n - 1)).txt"
    old_hashes="hashes$((n - 1)).txt"
  fi
  mkdir -p "$PUB/out$n"
  release_mode "$n" "$tree" "$old_version" "$old_hashes"
  cp "$PUB/out$n"/*.gar "$WWW/$PACKETS_URL_PATH/"
  # A chunk store (-chunks in RELEASE_FLAGS) is served beside the packets,
  # before the list that names it; its catalog stays with the publisher.
  if [ -d "$PUB/out$n/chunks" ]; then
    mkdir -p "$WWW/$PACKETS_URL_PATH/chunks"
    (cd "$PUB/out$n/chunks" && find . -type f ! -name catalog -exec cp --parents {} \
      "$WWW/$PACKETS_URL_PATH/chunks/" \;)
  fi
  # A new launcher is announced by the updater line (line 1), which a release
  # copies from the previous version file: the publisher edits it.
  if [ -n "${ANNOUNCE_UPDATER:-}" ]; then
    local hash line
    hash=$(sha256sum "$ANNOUNCE_UPDATER" | cut -d' ' -f1)
    cp "$ANNOUNCE_UPDATER" "$WWW/updater/updater.exe"
    line="$hash $E2E_PACKET_HOST/updater/updater.exe"
    awk -v line="$line" 'NR == 2 { print line "\r"; next } { print }' "$PUB/version$n.txt" \
      > "$PUB/version$n.tmp" && mv "$PUB/version$n.tmp" "$PUB/version$n.txt"
  fi
  "$E2E_SIGNER" publish "$E2E_KEY" "$E2E_MANIFEST_KEY" "$PUB/version$n.txt" "$PUB/out$n" \
    "$PUB/version$n.txt.enc" >/dev/null
  publish_version_file "$PUB/version$n.txt.enc" "version$n.txt.enc"
  publish_version_file "$PUB/version$n.txt.enc" "version.$E2E_EDITION.$E2E_ENDOWMENT.txt.bin"
}

# publish_version_file SIGNED NAME: puts a signed version file, its manifest
# and its timestamp on the server as NAME, NAME.manifest and NAME.timestamp,
# the version file last.
publish_version_file() {
  [ ! -f "$1.chunks" ] || cp "$1.chunks" "$VERSIONS_DIR/$2.chunks"
  cp "$1.manifest" "$VERSIONS_DIR/$2.manifest"
  cp "$1.timestamp" "$VERSIONS_DIR/$2.timestamp"
  cp "$1" "$VERSIONS_DIR/$2"
}

# sign_timestamp SERVED PREVIOUS EXPIRES: writes SERVED.timestamp as the
# signing tool would, bound to PREVIOUS ("-" for none), with any EXPIRES time
# (YYYY-MM-DDTHH:MM:SSZ, also one in the past, which the tool never writes);
# signed with openssl from the manifest key file's seed.
sign_timestamp() {
  local served=$1 previous=$2 expires=$3 dir="$E2E_WORK/timestamp-key"
  mkdir -p "$dir"
  if [ ! -f "$dir/key.pem" ]; then
    # The PKCS #8 form of an Ed25519 seed: a fixed 16-byte prefix and the seed.
    { printf '\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20'
      head -n 1 "$E2E_MANIFEST_KEY" | base64 -d; } > "$dir/key.der"
    openssl pkey -inform DER -in "$dir/key.der" -out "$dir/key.pem"
  fi
  [ "$previous" = - ] || previous=$(sha256sum "$previous" | cut -d' ' -f1)
  printf 'NorvaneTimestamp 1\nversion %s\nprevious %s\nexpires %s\n' \
    "$(sha256sum "$served" | cut -d' ' -f1)" "$previous" "$expires" > "$dir/signed"
  { cat "$dir/signed"
    printf 'signature %s\n' "$(openssl pkeyutl -sign -rawin -inkey "$dir/key.pem" \
      -in "$dir/signed" | base64 -w 0)"; } > "$served.timestamp"
}

# serve_first_release FILES: release 1 of a tree of FILES data files, which
# announces the launcher under test, published and served on 127.8.0.1.
serve_first_release() {
  make_tree "$PUB/tree1" 1 "$1"
  seed_version "$PUB/seed.txt" "$E2E_BIN/updater.exe"
  build_release 1 "$PUB/tree1"
  start_nginx "$WWW" 127.8.0.1
}

# next_tree N: $PUB/treeN, a copy of tree N-1 that says it is release N.
next_tree() {
  cp -a "$PUB/tree$(($1 - 1))" "$PUB/tree$1"
  printf 'release %s\n' "$1" > "$PUB/tree$1/release.txt"
}

# make_tree DIR RELEASE FILES: a game tree of FILES data files in nested
# directories plus game.exe and release.txt (the demo game reads it).
make_tree() {
  local dir=$1 release=$2 files=${3:-50} i
  mkdir -p "$dir/data/levels" "$dir/data/sounds" "$dir/bin"
  cp "$E2E_BIN/game.exe" "$dir/game.exe"
  printf 'release %s\n' "$release" > "$dir/release.txt"
  for i in $(seq "$files"); do
    head -c $((i * 97 % 4096 + 1)) /dev/urandom > "$dir/data/levels/level$i.dat"
  done
  head -c 3000000 /dev/urandom > "$dir/data/sounds/big.snd"
  : > "$dir/data/empty.cfg"
}

# run_program SECONDS PROGRAM ARGS...: PROGRAM with a time-out and no input.
# The Windows helpers replace it with a run under Wine.
run_program() {
  local seconds=$1; shift
  timeout "$seconds" "$@" </dev/null
}

# run_launcher DIR ARGS...: runs updater.exe copied into DIR (the game's
# installation directory) from there; output in DIR/launcher.out. Sets RC.
run_launcher() {
  local dir=$1; shift
  mkdir -p "$dir"
  [ -f "$dir/updater.exe" ] || cp "$E2E_BIN/updater.exe" "$dir/updater.exe"
  set +e
  (cd "$dir" && run_program "${E2E_TIMEOUT:-120}" ./updater.exe "$@" >launcher.out 2>launcher.err)
  RC=$?
  set -e
}

# installs N DIR: a window run in DIR ends with 2 and leaves release N
# installed.
installs() {
  run_launcher "$2" "${args[@]}" -execute game.exe
  [ "$RC" = 2 ] || fail "install of release $1 ended with $RC"
  assert_installed "$2" "$PUB/hashes$1.txt"
}

# Every installed file of TREE is in DIR in its stored form: executables as
# they are, data files scrambled (so compare through the hash lists).
assert_installed() {
  local dir=$1 hashes=$2 hash name stored
  while read -r hash name; do
    name=${name%$'\r'}
    [ -f "$dir/$name" ] || fail "$name is not installed"
    [ "$hash" = 0 ] && { [ -s "$dir/$name" ] && fail "$name should be empty"; continue; }
    stored=$(sha256sum "$dir/$name" | cut -d' ' -f1)
    [ "$stored" = "$hash" ] || fail "$name is not in its stored form"
  done < "$hashes"
}

# delta_update: release 1 with a 3 MB archive, installed from its packets;
# release 2, with 64 KiB in the middle of that archive overwritten, made with
# -chunks like release 1: the launcher builds the patch from the installed
# archive and the changed chunks (a range of a pack, no packet), ends at
# release 2, and the check then says current. A legacy build asks for no
# chunk list and takes the packet. Shared by the Linux scenario and the
# Windows one.
delta_update() {
  local game="$E2E_WORK/game"
  make_tree "$PUB/tree1" 1 5
  head -c 3000000 /dev/urandom > "$PUB/tree1/data/big.dat"
  seed_version "$PUB/seed.txt" "$E2E_BIN/updater.exe"
  RELEASE_FLAGS=-chunks build_release 1 "$PUB/tree1"
  start_nginx "$WWW" 127.8.0.1
  run_launcher "$game" "${args[@]}" -execute game.exe
  [ "$RC" = 2 ] || fail "install of release 1 ended with $RC"

  next_tree 2
  dd if=/dev/urandom of="$PUB/tree2/data/big.dat" bs=4096 seek=244 count=16 conv=notrunc \
    status=none
  RELEASE_FLAGS=-chunks build_release 2 "$PUB/tree2"
  : > "$NGINX_ACCESS_LOG"
  run_launcher "$game" "${args[@]}" -execute game.exe
  [ "$RC" = 2 ] || fail "update ended with $RC: $(cat "$game/launcher.err" "$game/updater.log")"
  assert_installed "$game" "$PUB/hashes2.txt"
  if [ "$E2E_STRICT_BUILD" != 1 ]; then
    # A legacy launcher never asks for the list: it takes the patch packet.
    ! grep -q '\.chunks' "$NGINX_ACCESS_LOG" || fail "a legacy launcher asked for a chunk list"
    grep -q 'GET /packets/r2_patch\.gar' "$NGINX_ACCESS_LOG" || fail "the patch was not downloaded"
    return 0
  fi
  ! grep -q 'GET /packets/[^ ?]*\.gar' "$NGINX_ACCESS_LOG" ||
    fail "a packet was downloaded: $(cat "$NGINX_ACCESS_LOG")"
  grep -q 'GET /packets/chunks/packs/[0-9a-f]*\.pack HTTP/1\.0" 206 ' "$NGINX_ACCESS_LOG" ||
    fail "no range of a pack was fetched: $(cat "$NGINX_ACCESS_LOG")"
  [ ! -e "$game/.~nvchunks" ] || fail "the stash outlived the finished run"
  run_launcher "$game" "${args[@]}" -check
  [ "$RC" = 0 ] || fail "check after the update ended with $RC"
}

#!/usr/bin/env bash
# The main job: the whole story on this machine, with no input.
#
#  1. builds the signing tool, makes the demo key pairs (version files and
#     release manifests), and builds a strict launcher with those public keys
#     and a loopback update server;
#  2. the publisher builds release 1 of a demo game, signs its version file,
#     writes its manifest and serves everything with nginx on 127.0.0.1;
#  3. a player runs the launcher into an empty directory: it installs
#     release 1 and starts the game, which shows its release;
#  4. the publisher ships release 2; the launcher fetches only its patch
#     packet and the game shows release 2.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/setup.sh

port=${NORVANE_DEMO_PORT:-}
if [ -z "$port" ]; then
  for candidate in $(seq 18080 18180); do
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
  done
fi
# The demo's own build directories, used by nothing else: the signing tool that
# makes the key is built with the defaults, the launcher (and the signing tool
# beside it) with the demo key and the loopback server. No other build
# directory is configured or touched.
demo_dir=build/demo
signer_build=$demo_dir/signer
build=$demo_dir/launcher
keys="$root/$demo_dir/keys"
mkdir -p "$demo_dir"

# logged LOG STEP COMMAND...: runs a build step with its output in LOG; when
# it fails, shows the log and ends the demo with the step's exit code.
logged() {
  local log=$1 what=$2 rc=0
  shift 2
  "$@" >"$log" 2>&1 || rc=$?
  if [ "$rc" != 0 ]; then
    echo "FAILED: $what (exit code $rc); its log, $log:" >&2
    tail -n 60 "$log" >&2
    exit "$rc"
  fi
}

echo "== building the signing tool"
logged "$demo_dir/signer-configure.log" "configuring the signing tool" \
  cmake -S . -B "$signer_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -Wno-dev
logged "$demo_dir/signer-build.log" "building the signing tool" \
  cmake --build "$signer_build" -j "$(nproc)" --target norvane-sign
mkdir -p "$keys"
if [ ! -f "$keys/demo_key.pem" ]; then
  "$signer_build/bin/norvane-sign" keygen "$keys/demo_key.pem" > "$keys/demo_public_key.txt"
fi
public_key=$(tail -n 1 "$keys/demo_public_key.txt")
# The manifest key: the launcher installs nothing that a manifest signed with it does not name.
if [ ! -f "$keys/demo_manifest.key" ]; then
  "$signer_build/bin/norvane-sign" manifest-keygen "$keys/demo_manifest.key" \
    > "$keys/demo_manifest_public_key.txt"
fi
manifest_key=$(tail -n 1 "$keys/demo_manifest_public_key.txt")
echo "== building the launcher with the demo keys (strict: manifests required)," \
  "update server 127.0.0.1:$port"
logged "$demo_dir/launcher-configure.log" "configuring the launcher" \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -Wno-dev \
  -DNORVANE_PUBLIC_KEY="$public_key" -DNORVANE_MANIFEST_KEY="$manifest_key" \
  -DNORVANE_PRIMARY_HOST=127.0.0.1 \
  -DNORVANE_SECONDARY_HOST=127.0.0.1 -DNORVANE_SERVER_PORT="$port"
logged "$demo_dir/launcher-build.log" "building the launcher" \
  cmake --build "$build" -j "$(nproc)" --target updater demo_game norvane-sign

export E2E_BIN="$root/$build/bin" E2E_SIGNER="$root/$build/bin/norvane-sign"
export E2E_SOURCE="$root" E2E_KEY="$keys/demo_key.pem" E2E_PACKET_HOST="127.0.0.1:$port"
export E2E_MANIFEST_KEY="$keys/demo_manifest.key"
export NORVANE_KEEP_TEMP=1
source tests/e2e/lib.sh

step "publisher: release 1 of the demo game (200 files), signed with its manifest, served by nginx"
make_tree "$PUB/tree1" 1 200
seed_version "$PUB/seed.txt" "$E2E_BIN/updater.exe"
build_release 1 "$PUB/tree1"
start_nginx "$WWW" 127.0.0.1 "$port"

GAME="$E2E_WORK/game"
args=(-language en -edition "$E2E_EDITION" -endowment "$E2E_ENDOWMENT" -execute game.exe)
play() {
  mkdir -p "$GAME"
  cp -n "$E2E_BIN/updater.exe" "$GAME/updater.exe"
  local start=$(date +%s%N)
  set +e
  (cd "$GAME" && ./updater.exe "${args[@]}" </dev/null | tee -a launcher.out)
  local rc=${PIPESTATUS[0]}
  set -e
  echo
  echo "(launcher exit code $rc)"
  ELAPSED_MS=$((($(date +%s%N) - start) / 1000000))
}

step "player: first start into an empty directory"
: > "$NGINX_ACCESS_LOG"
play
first_ms=$ELAPSED_MS
first_packets=$(grep -c 'GET /packets/' "$NGINX_ACCESS_LOG" || true)

step "publisher: release 2 (three changed files, two new ones)"
cp -a "$PUB/tree1" "$PUB/tree2"
printf 'release 2\n' > "$PUB/tree2/release.txt"
head -c 4000 /dev/urandom > "$PUB/tree2/data/levels/level3.dat"
head -c 4000 /dev/urandom > "$PUB/tree2/data/levels/level4.dat"
head -c 2000 /dev/urandom > "$PUB/tree2/data/new_map.dat"
head -c 2000 /dev/urandom > "$PUB/tree2/data/new_sound.dat"
build_release 2 "$PUB/tree2"

step "player: second start"
: > "$NGINX_ACCESS_LOG"
play
second_ms=$ELAPSED_MS
second_packets=$(grep -o 'GET /packets/[^ ]*' "$NGINX_ACCESS_LOG" | sed 's|GET /packets/||' |
  paste -sd ' ')

echo
echo "Installation directory: $GAME"
echo "Logs: $GAME/updater.log, $GAME/watchdog.log, $GAME/logNet.txt"
echo "Publisher files: $PUB (served from $WWW)"
echo "Summary: release 1 installed in ${first_ms} ms ($first_packets packets downloaded);" \
  "release 2 in ${second_ms} ms (downloaded only: $second_packets)"

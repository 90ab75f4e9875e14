#!/bin/bash
# The updater's self-renewal across three real processes, then the game under
# the watchdog server:
#   1. the installed updater.exe finds a new updater announced, downloads it
#      under a temporary name and starts it when its run ends;
#   2. the temporary updater waits until updater.exe is no longer running,
#      puts itself in its place and starts it with -delete;
#   3. the renewed updater.exe deletes the temporary file, finds everything
#      current and starts the game supervised; the game reads "versionhash"
#      over the pipe protocol.
# Runs in network and mount namespaces of its own (CTest starts it under
# `unshare -n -m`), so the build's update host can point at loopback nginx.
set -euo pipefail
source "$E2E_SOURCE/tests/e2e/lib.sh"

command -v nginx >/dev/null || { echo "no nginx"; exit 77; }

e2e_network
# The single-instance lock of these runs lives here, away from other tests.
export XDG_RUNTIME_DIR="$E2E_WORK"
WWW="$E2E_WORK/www"
GAME_DIR="$E2E_WORK/install"
mkdir -p "$WWW/qx58/versions" "$WWW/dl" "$WWW/p" "$GAME_DIR"
chmod a+rx "$E2E_WORK" "$WWW"

# The installed updater and a newer build of it (the same program with other
# bytes, so its digest differs).
cp "$E2E_BIN/updater.exe" "$GAME_DIR/updater.exe"
cp "$E2E_BIN/updater.exe" "$WWW/dl/updater.exe"
printf 'renewed build\n' >> "$WWW/dl/updater.exe"
NEW_HASH=$(sha256sum "$WWW/dl/updater.exe" | cut -d' ' -f1)

# The game: asks for the version hash and writes down the answer.
cat > "$GAME_DIR/game.exe" <<'GAME'
#!/bin/sh
printf '<GetParameter;versionhash\n'
read -r answer
printf '%s\n' "$answer" > game_answer.txt
sleep 2
: > game_done.txt
GAME
chmod 755 "$GAME_DIR/game.exe"
GAME_HASH=$(sha256sum "$GAME_DIR/game.exe" | cut -d' ' -f1)

# One release: the game is current; the updater named is the new build. Its
# packet is never fetched, so none is served: published as it is.
printf 'MagicVersionFile\r\n%s 127.8.0.1/dl/updater.exe\r\n1\r\n\r\n\r\n%s 127.8.0.1/p/t_full.gar 100\r\ngame.exe\r\n\r\n' \
  "$NEW_HASH" "$GAME_HASH" > "$E2E_WORK/version.txt"
"$E2E_SIGNER" publish --allow-missing "$E2E_KEY" "$E2E_MANIFEST_KEY" "$E2E_WORK/version.txt" \
  "$WWW/p" "$WWW/qx58/versions/version.E.X.txt.bin" 2>/dev/null || fail "could not sign the version file"

chmod -R a+rX "$WWW"  # nginx's workers do not run as us
start_nginx "$WWW" 127.8.0.1

step "old updater: downloads the new one and hands over"
cd "$GAME_DIR"
set +e
./updater.exe -language en -edition E -endowment X -execute game.exe
status=$?
set -e
[ "$status" = 2 ] || fail "the old updater ended with $status"

step "waiting for the renewed updater and the game"
for _ in $(seq 600); do
  [ -f game_answer.txt ] && break
  sleep 0.1
done
[ -f game_answer.txt ] || fail "the game never got its answer"

# Processes running a program of the installation (one find, no fork per
# process: the machine may run many).
installation_processes() {
  find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$GAME_DIR/$1" 2>/dev/null
}
launcher_running() { [ -n "$(installation_processes updater.exe)" ]; }
[ -f game_done.txt ] || launcher_running || fail "the launcher did not wait for the game"

# Every launcher process of this installation ends once the game has.
for _ in $(seq 100); do
  [ -z "$(installation_processes '*')" ] && break
  sleep 0.1
done
[ -z "$(installation_processes '*')" ] || fail "launcher processes still running"
[ -f game_done.txt ] || fail "the launcher ended before the game"

step "checking the renewed installation"
cmp -s updater.exe "$WWW/dl/updater.exe" || fail "updater.exe is not the new build"
[ -x updater.exe ] || fail "updater.exe lost its executable bit"
leftovers=$(ls | grep -v -x -e updater.exe -e game.exe -e game_answer.txt -e game_done.txt \
  -e updater.log -e watchdog.log -e logNet.txt -e updater.release -e norvane.hashcache || true)
[ -z "$leftovers" ] || fail "files left behind: $leftovers"
answer=$(cat game_answer.txt)
[[ "$answer" =~ ^\<OK\;[0-9a-f]{32}$ ]] || fail "the game read '$answer'"
grep -q -- 'updater.exe -delete [0-9a-f]*_updater.exe -language en' updater.log \
  || fail "the renewed updater was not started with -delete"
updater_downloads=$(grep -c 'GET /dl/updater.exe' "$NGINX_ACCESS_LOG" || true)
[ "$updater_downloads" = 1 ] || fail "the new updater was fetched $updater_downloads times"
echo "PASS: renewed across three processes; the game read $answer"

# The launcher is killed (SIGKILL) in the middle of installing a release of
# several packets. The next start completes the installation: every file in
# its right form, no staging file left behind.
make_tree "$PUB/tree1" 1 300
head -c 2500000 /dev/urandom > "$PUB/tree1/data/sounds/second.snd"
seed_version "$PUB/seed.txt" "$E2E_BIN/updater.exe"
build_release 1 "$PUB/tree1"
packets=$(ls "$WWW/$PACKETS_URL_PATH" | grep -c install_)
[ "$packets" -ge 3 ] || fail "the release has only $packets install packets"
# Slow enough that the later packets are still on their way when the first
# one is in, however busy the machine is.
NGINX_LIMIT_RATE=512k start_nginx "$WWW" 127.8.0.1
GAME="$E2E_WORK/game"
mkdir -p "$GAME"
cp "$E2E_BIN/updater.exe" "$GAME/updater.exe"
args=(-language en -edition "$E2E_EDITION" -endowment "$E2E_ENDOWMENT" -execute game.exe)

step "start, and kill the launcher once the first packet is in"
(cd "$GAME" && exec ./updater.exe "${args[@]}" >launcher.out 2>launcher.err </dev/null) &
pid=$!
for _ in $(seq 300); do
  [ -n "$(find "$GAME" -name '*.dat' -print -quit)" ] && break
  sleep 0.02
done
kill -9 "$pid"
wait "$pid" 2>/dev/null || true
[ -f "$GAME/data/sounds/second.snd" ] && [ -f "$GAME/data/sounds/big.snd" ] &&
  fail "the run was not interrupted in the middle"

step "the next start completes the installation"
run_launcher "$GAME" "${args[@]}"
[ "$RC" = 2 ] || fail "the second run ended with $RC"
assert_installed "$GAME" "$PUB/hashes1.txt"
stray=$(find "$GAME" -name '*.~nv*' | wc -l)
[ "$stray" = 0 ] || fail "staging files were left: $(find "$GAME" -name '*.~nv*')"
run_launcher "$GAME" -language en -edition "$E2E_EDITION" -endowment "$E2E_ENDOWMENT" -check
[ "$RC" = 0 ] || fail "check after the recovery ended with $RC"

# A new launcher is published: the old one fetches and verifies it, starts it
# under a temporary name when it ends; that one copies itself over
# updater.exe and starts it; the renewed launcher removes the temporary copy,
# installs the game and starts it. Three processes, one after the other.
make_tree "$PUB/tree1" 1 20
cp "$E2E_BIN/updater.exe" "$PUB/updater-v2.exe"
printf 'renewed launcher\n' >> "$PUB/updater-v2.exe"   # same program, another digest
seed_version "$PUB/seed.txt" "$PUB/updater-v2.exe"
build_release 1 "$PUB/tree1"
start_nginx "$WWW" 127.8.0.1
GAME="$E2E_WORK/game"
run_launcher "$GAME" "${args[@]}" -execute game.exe
[ "$RC" = 2 ] || fail "the old launcher ended with $RC"
wait_until 600 test -f "$GAME/game-screen.txt" || fail "the renewed launcher did not start the game"
cmp -s "$GAME/updater.exe" "$PUB/updater-v2.exe" || fail "updater.exe was not renewed"
[ -x "$GAME/updater.exe" ] || fail "the renewed updater.exe lost its executable bit"
no_temporary_launcher() { [ -z "$(find "$GAME" -maxdepth 1 -name '*_updater.exe')" ]; }
wait_until 100 no_temporary_launcher || fail "the temporary launcher was not removed"
assert_installed "$GAME" "$PUB/hashes1.txt"

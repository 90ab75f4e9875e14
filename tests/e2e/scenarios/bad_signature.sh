# A version file signed with another key opens to noise: nothing is
# installed, the check does not claim anything, the game still starts.
make_tree "$PUB/tree1" 1 20
seed_version "$PUB/seed.txt" "$E2E_BIN/updater.exe"
E2E_KEY_SAVED=$E2E_KEY
E2E_KEY="$E2E_SOURCE/tests/fixtures/keys/test_leading_zero_private_key.pem"
build_release 1 "$PUB/tree1"
E2E_KEY=$E2E_KEY_SAVED
start_nginx "$WWW" 127.8.0.1
GAME="$E2E_WORK/game"
run_launcher "$GAME" "${args[@]}" -check
[ "$RC" = 2 ] || fail "check of a wrongly signed version file ended with $RC, not 2"
run_launcher "$GAME" "${args[@]}" -execute game.exe
[ "$RC" = 2 ] || fail "window run ended with $RC"
n=$(find "$GAME" -type f ! -name 'updater*' ! -name '*.log' ! -name 'logNet.txt' ! -name 'launcher.*' | wc -l)
[ "$n" = 0 ] || fail "files were installed from a wrongly signed version file"
grep -q 'no magic' "$GAME/updater.log" || fail "the update log does not say why"

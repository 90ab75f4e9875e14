# The hidden check mode answers by its exit code: 1 while packets are
# pending, 0 when current, 5 when a new launcher is published, 3 offline.
serve_first_release 20
GAME="$E2E_WORK/game"

run_launcher "$GAME" "${args[@]}" -check
[ "$RC" = 1 ] || fail "check of an empty directory ended with $RC, not 1"
[ ! -f "$GAME/game.exe" ] || fail "check mode installed something"

run_launcher "$GAME" "${args[@]}" -execute game.exe
[ "$RC" = 2 ] || fail "install ended with $RC"
run_launcher "$GAME" "${args[@]}" -check
[ "$RC" = 0 ] || fail "check of the installed game ended with $RC, not 0"

step "a new launcher is published"
cp "$E2E_BIN/updater.exe" "$PUB/updater-v2.exe"
printf 'renewed\n' >> "$PUB/updater-v2.exe"
ANNOUNCE_UPDATER="$PUB/updater-v2.exe" build_release 2 "$PUB/tree1"
run_launcher "$GAME" "${args[@]}" -check
[ "$RC" = 5 ] || fail "check with a new launcher published ended with $RC, not 5"
run_launcher "$GAME" "${args[@]}" -check -nohash
[ "$RC" = 0 ] || fail "check -nohash ended with $RC, not 0"

step "the server is gone"
kill "${E2E_PIDS[0]}"
wait "${E2E_PIDS[0]}" 2>/dev/null || true
run_launcher "$GAME" "${args[@]}" -check
[ "$RC" = 3 ] || fail "check without a server ended with $RC, not 3"

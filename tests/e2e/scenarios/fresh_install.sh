# A player's first start into an empty directory: release 1 is installed from
# scratch, then the game is started under the launcher and reads the version
# hash over the pipe; a second start finds everything current.
step "publish release 1"
serve_first_release 200

step "first start into an empty installation directory"
GAME="$E2E_WORK/game"
run_launcher "$GAME" "${args[@]}" -execute game.exe
[ "$RC" = 2 ] || fail "window-mode run ended with $RC, not 2"
assert_installed "$GAME" "$PUB/hashes1.txt"
grep -Eq 'Demo game running release 1, version hash [0-9a-f]{32}$' "$GAME/launcher.out" ||
  fail "the game did not show its release: $(cat "$GAME/launcher.out")"
grep -q -- 'arguments: -language en -edition demo -endowment base -execute game.exe' \
  "$GAME/game-screen.txt" || fail "the game did not get the launcher's arguments"

step "check mode on the installed game: up to date, the hash on stdout"
run_launcher "$GAME" "${args[@]}" -check
[ "$RC" = 0 ] || fail "check ended with $RC, not 0"
grep -Eq '^[0-9a-f]{32}$' "$GAME/launcher.out" || fail "check printed: $(cat "$GAME/launcher.out")"
grep -q "$(cat "$GAME/launcher.out")" <(grep -o 'version hash [0-9a-f]*' "$GAME/game-screen.txt") ||
  fail "check and game disagree on the version hash"

# The signed timestamps as a player meets them: a server frozen at release 2
# (release 2 served again with its timestamp expired, or without one after the
# installation has seen one) is offline to the check (3) while the window run
# still starts the game; a renewed timestamp makes it current again. A player
# at release 1 whose chain link is answered with release 1's own file ends at
# release 1, and with the genuine link at release 3, never between.
if [ "$E2E_STRICT_BUILD" != 1 ]; then
  echo "SKIP: the launcher is a legacy build (NORVANE_MANIFEST_KEY=legacy)"
  exit 77
fi
serve_first_release 20
GAME="$E2E_WORK/game"
OLD="$E2E_WORK/old-player"
NEWEST="$VERSIONS_DIR/version.$E2E_EDITION.$E2E_ENDOWMENT.txt.bin"

step "release 1 installs with its timestamp; the installation records it"
installs 1 "$GAME"
[ "$(cat "$GAME/updater.release")" = "$(printf '0\ntimestamp')" ] ||
  fail "updater.release: $(cat "$GAME/updater.release")"
cp -a "$GAME" "$OLD"  # a player who stays at release 1 for now

step "release 2 (one level changed) installs"
next_tree 2
printf 'changed in release 2\n' > "$PUB/tree2/data/levels/level1.dat"
build_release 2 "$PUB/tree2"
installs 2 "$GAME"

# stale WHAT: the check answers offline, the window run starts the game and
# says why in the log, and nothing of the installation changes.
stale() {
  local before after
  before=$(cd "$GAME" && find . -type f ! -name '*.log' ! -name logNet.txt ! -name 'launcher.*' \
    ! -name game-screen.txt ! -name norvane.hashcache -exec sha256sum {} + | sort)
  run_launcher "$GAME" "${args[@]}" -check
  [ "$RC" = 3 ] || fail "check ended with $RC, not 3 ($1)"
  rm -f "$GAME/game-screen.txt"
  run_launcher "$GAME" "${args[@]}" -execute game.exe
  [ "$RC" = 3 ] || fail "window run ended with $RC, not 3 ($1)"
  wait_until 100 test -f "$GAME/game-screen.txt" || fail "the game did not start ($1)"
  grep -q 'The update information has expired or is missing. Please check your connection later.' \
    "$GAME/updater.log" || fail "the log does not give the reason ($1)"
  after=$(cd "$GAME" && find . -type f ! -name '*.log' ! -name logNet.txt ! -name 'launcher.*' \
    ! -name game-screen.txt ! -name norvane.hashcache -exec sha256sum {} + | sort)
  [ "$before" = "$after" ] || fail "the installation changed ($1)"
}

step "the server stays at release 2 after its timestamp expired"
sign_timestamp "$NEWEST" "$VERSIONS_DIR/version1.txt.enc" "$(date -u -d '-2 days' +%Y-%m-%dT%H:%M:%SZ)"
stale "expired"

step "the server serves release 2 without a timestamp"
rm "$NEWEST.timestamp"
stale "missing after one was seen"

step "the publisher's daily job renews it: current again"
"$E2E_SIGNER" timestamp "$E2E_MANIFEST_KEY" "$NEWEST" "$VERSIONS_DIR/version1.txt.enc"
run_launcher "$GAME" "${args[@]}" -check
[ "$RC" = 0 ] || fail "check after the renewal ended with $RC, not 0"

step "release 3; the old player's link to release 2 is answered with release 1"
next_tree 3
build_release 3 "$PUB/tree3"
mkdir -p "$PUB/held"
for f in version2.txt.enc version2.txt.enc.manifest version2.txt.enc.timestamp; do
  mv "$VERSIONS_DIR/$f" "$PUB/held/$f"
  cp "$VERSIONS_DIR/${f/version2/version1}" "$VERSIONS_DIR/$f"
done
run_launcher "$OLD" "${args[@]}" -execute game.exe
grep -q 'Bad VersionFile! (timestamp mismatch)' "$OLD/updater.log" ||
  fail "the mixed link was not refused (exit $RC)"
assert_installed "$OLD" "$PUB/hashes1.txt"
[ "$(head -n 1 "$OLD/updater.release")" = 0 ] || fail "updater.release: $(cat "$OLD/updater.release")"

step "with the genuine link the old player ends at release 3"
cp "$PUB/held"/* "$VERSIONS_DIR/"
installs 3 "$OLD"
assert_installed "$OLD" "$PUB/hashes3.txt"

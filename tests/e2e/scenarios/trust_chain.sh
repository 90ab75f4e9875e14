# The launcher as a player runs it, against what an attacker on the server or
# the path can do: take the release manifest away, change packets, replay an
# older signed release. Each ends the check with 2 and installs nothing; the
# genuine releases install as before.
if [ "$E2E_STRICT_BUILD" != 1 ]; then
  echo "SKIP: the launcher is a legacy build (NORVANE_MANIFEST_KEY=legacy)"
  exit 77
fi
serve_first_release 20
GAME="$E2E_WORK/game"
NEWEST="$VERSIONS_DIR/version.$E2E_EDITION.$E2E_ENDOWMENT.txt.bin"

# refused TEXT CHECK: the check ends with CHECK (2 when the version file is
# refused; a check fetches no packets, so a changed packet still shows as
# pending, 1) and a window run is refused with TEXT in the log; the
# installation is left as it was (the game may run and write its screen; a
# check may refresh the hash cache).
refused() {
  local before after
  before=$(cd "$GAME" 2>/dev/null && find . -type f ! -name '*.log' ! -name logNet.txt \
    ! -name 'launcher.*' ! -name game-screen.txt ! -name norvane.hashcache -exec sha256sum {} + | sort)
  run_launcher "$GAME" "${args[@]}" -check
  [ "$RC" = "$2" ] || fail "check ended with $RC, not $2 ($1)"
  run_launcher "$GAME" "${args[@]}" -execute game.exe
  grep -q "$1" "$GAME/updater.log" || fail "the log does not say '$1'"
  after=$(cd "$GAME" && find . -type f ! -name '*.log' ! -name logNet.txt \
    ! -name 'launcher.*' ! -name game-screen.txt ! -name norvane.hashcache -exec sha256sum {} + | sort)
  [ "$before" = "$after" ] || fail "the installation changed ($1): $(diff <(echo "$before") <(echo "$after"))"
}

step "the manifest is missing"
mkdir -p "$GAME" && cp "$E2E_BIN/updater.exe" "$GAME/updater.exe"
mv "$NEWEST.manifest" "$PUB/held.manifest"
refused 'Bad VersionFile! (no manifest)' 2
mv "$PUB/held.manifest" "$NEWEST.manifest"

step "every install packet changed on the server"
mkdir -p "$PUB/held"
cp "$WWW/packets"/r1_install_*.gar "$PUB/held/"
for f in "$WWW/packets"/r1_install_*.gar; do printf 'x' >> "$f"; done
refused 'packet differs from the manifest' 1
cp "$PUB/held"/*.gar "$WWW/packets/"

step "the genuine release 1 installs"
installs 1 "$GAME"

step "release 2 installs; a replayed release 1 is refused"
next_tree 2
build_release 2 "$PUB/tree2"
installs 2 "$GAME"
[ "$(head -n 1 "$GAME/updater.release")" = 1 ] || fail "updater.release: $(cat "$GAME/updater.release")"
publish_version_file "$PUB/version1.txt.enc" "version.$E2E_EDITION.$E2E_ENDOWMENT.txt.bin"
refused 'Bad VersionFile! (older than the installed release 1)' 2
assert_installed "$GAME" "$PUB/hashes2.txt"

step "release 3 goes through"
next_tree 3
build_release 3 "$PUB/tree3"
installs 3 "$GAME"
run_launcher "$GAME" "${args[@]}" -check
[ "$RC" = 0 ] || fail "check after release 3 ended with $RC, not 0"

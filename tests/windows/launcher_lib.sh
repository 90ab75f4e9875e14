# Helpers of launcher.sh, sourced after tests/e2e/lib.sh inside the
# namespaces: the Windows programs of $E2E_BIN run under Wine, with a
# time-out and their output in files.

source "$E2E_SOURCE/scripts/windows/wine_env.sh"

# A private copy of the prefix and a wineserver of its own in this namespace.
win_prefix() {
  cp -a "$WINEPREFIX.template" "$E2E_WORK/wineprefix"
  export WINEPREFIX="$E2E_WORK/wineprefix"
  wineserver -p >"$E2E_WORK/wineserver.log" 2>&1 </dev/null
  trap 'timeout 30 wineserver -k >/dev/null 2>&1 </dev/null || true; e2e_cleanup' EXIT
}

win() {  # win <seconds> <program> [args...] with output on the caller's redirections
  local seconds=$1; shift
  timeout -k 5 "$seconds" wine "$@" </dev/null
}

# lib.sh's runs (run_launcher) go through Wine.
run_program() { win "$@"; }

# The publisher's tree, seed_version, build_release, run_launcher and the
# scenario's args are lib.sh's; the release mode is the Windows launcher's,
# and the stand-in game tree is smaller, since everything under Wine is slower.

# release_mode N TREE OLD_VERSION OLD_HASHES: the Windows launcher's release
# mode. Only its exit code is checked: Wine may write to standard error.
release_mode() {
  local n=$1 tree=$2 old_version=$3 old_hashes=$4
  (
    cd "$PUB"
    set +e
    win 300 "$E2E_BIN/updater.exe" -language en -edition $E2E_EDITION -endowment $E2E_ENDOWMENT \
      -release -old_version "$old_version" -old_hashes "$old_hashes" \
      -new_version "version$n.txt" -new_hashes "hashes$n.txt" -source "$(winpath "$tree")" \
      -target "out$n" -tag "r$n" -url "$E2E_PACKET_HOST/$PACKETS_URL_PATH" ${RELEASE_FLAGS:-} \
      >"release$n.out" 2>"release$n.err"
    rc=$?
    set -e
    [ "$rc" = 4 ] || fail "release $n: exit code $rc, not 4: $(cat "release$n.out" "release$n.err")"
  )
}

# make_tree DIR RELEASE [FILES]: the Windows stand-in game, release.txt and
# FILES (default 12) small data files; no large sound file.
make_tree() {
  local files=${3:-12} i
  mkdir -p "$1/data/levels" "$1/bin"
  cp "$E2E_BIN/game.exe" "$1/game.exe"
  printf 'release %s\n' "$2" >"$1/release.txt"
  for i in $(seq "$files"); do head -c $((i * 97 + 1)) /dev/urandom >"$1/data/levels/level$i.dat"; done
  : >"$1/data/empty.cfg"
}

# Check mode's exit codes around a fresh install and launch of the game.
scenario_install_and_check() {
  serve_first_release 12
  local game="$E2E_WORK/game"

  run_launcher "$game" "${args[@]}" -check
  [ "$RC" = 1 ] || fail "check of an empty directory ended with $RC, not 1"
  [ ! -f "$game/game.exe" ] || fail "check mode installed something"

  run_launcher "$game" "${args[@]}" -execute game.exe
  [ "$RC" = 2 ] || fail "install ended with $RC, not 2"
  for f in game.exe data/levels/level3.dat data/empty.cfg; do
    [ -f "$game/$f" ] || fail "$f not installed"
  done
  cmp -s "$game/game.exe" "$PUB/tree1/game.exe" || fail "game.exe differs"
  # The game ran under the watchdog and got the version hash over its pipe.
  wait_until 100 test -f "$game/game-screen.txt" || true
  grep -q "Demo game running release 1, version hash [0-9a-f]\{32\}" "$game/game-screen.txt" ||
    fail "game screen: $(cat "$game/game-screen.txt" 2>/dev/null)"

  run_launcher "$game" "${args[@]}" -check
  [ "$RC" = 0 ] || fail "check of the installed game ended with $RC, not 0"
  grep -q "^[0-9a-f]\{32\}$" <(tr -d '\r' <"$game/launcher.out"; echo) ||
    fail "check mode printed no version hash: $(cat "$game/launcher.out")"

  # The same release again, now announcing another launcher.
  cp "$E2E_BIN/updater.exe" "$PUB/updater-v2.exe"
  printf 'renewed\n' >>"$PUB/updater-v2.exe"
  seed_version "$PUB/seed.txt" "$PUB/updater-v2.exe"
  build_release 1 "$PUB/tree1"
  run_launcher "$game" "${args[@]}" -check
  [ "$RC" = 5 ] || fail "check with a new launcher published ended with $RC, not 5"

  kill "${E2E_PIDS[0]}"
  wait "${E2E_PIDS[0]}" 2>/dev/null || true
  run_launcher "$game" "${args[@]}" -check
  [ "$RC" = 3 ] || fail "check without a server ended with $RC, not 3"
}

# The Linux scenario of the trust chain, with the Windows launcher: no
# manifest, changed packets and a replayed older release are refused.
scenario_trust_chain() {
  source "$E2E_SOURCE/tests/e2e/scenarios/trust_chain.sh"
}

# A published new launcher replaces the installed one: the old one fetches
# it, the new one (started as the temporary file) copies itself over
# updater.exe and starts that, which runs the update.
scenario_self_renewal() {
  make_tree "$PUB/tree1" 1
  cp "$E2E_BIN/updater.exe" "$PUB/updater-v2.exe"
  printf 'renewed\n' >>"$PUB/updater-v2.exe"  # the same program, another digest
  seed_version "$PUB/seed.txt" "$PUB/updater-v2.exe"
  build_release 1 "$PUB/tree1"
  start_nginx "$WWW" 127.8.0.1
  local game="$E2E_WORK/game"
  run_launcher "$game" "${args[@]}" -execute game.exe
  [ "$RC" = 2 ] || fail "the old launcher ended with $RC"
  # The hand-over happens after the old launcher has ended.
  wait_until 600 test -f "$game/game-screen.txt" || fail "the renewed launcher did not start the game"
  cmp -s "$game/updater.exe" "$PUB/updater-v2.exe" || fail "updater.exe was not renewed"
  no_temporary_launcher() { [ -z "$(find "$game" -maxdepth 1 -iname '*_updater.exe')" ]; }
  wait_until 100 no_temporary_launcher || fail "temporary updater left behind"
}

# The proxy of the Internet settings (set with reg add in this scenario's own
# prefix) carries every request of the launcher.
scenario_proxy() {
  command -v tinyproxy >/dev/null || fail "tinyproxy is not installed"
  serve_first_release 12
  start_tinyproxy 127.8.0.3 8888
  local key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
  win 60 reg add "$key" /v ProxyEnable /t REG_DWORD /d 1 /f >"$E2E_WORK/reg1.out" 2>&1
  win 60 reg add "$key" /v ProxyServer /t REG_SZ /d 127.8.0.3:8888 /f >"$E2E_WORK/reg2.out" 2>&1
  local game="$E2E_WORK/game"
  run_launcher "$game" "${args[@]}" -execute game.exe
  [ "$RC" = 2 ] || fail "run through the proxy ended with $RC"
  [ -f "$game/data/levels/level5.dat" ] || fail "nothing installed through the proxy"
  grep -q 'r1_install_1.gar' "$TINYPROXY_LOG" || fail "the packets did not come through the proxy"
  grep -q 'version.demo.base.txt.bin' "$TINYPROXY_LOG" ||
    fail "the version file did not come through the proxy"
}

# Killed halfway through a packet, the launcher leaves its partial file; the
# next run asks nginx only for the rest (a 206 in its log), completes the
# installation and leaves no partial or staging file.
scenario_resume_after_kill() {
  make_tree "$PUB/tree1" 1
  head -c 4000000 /dev/urandom >"$PUB/tree1/data/big.dat"
  seed_version "$PUB/seed.txt" "$E2E_BIN/updater.exe"
  build_release 1 "$PUB/tree1"
  NGINX_LIMIT_RATE=1m start_nginx "$WWW" 127.8.0.1
  local game="$E2E_WORK/game" partial="" runner
  mkdir -p "$game"
  cp "$E2E_BIN/updater.exe" "$game/updater.exe"
  (cd "$game" && win 120 ./updater.exe "${args[@]}" -execute game.exe >launcher.out 2>launcher.err) &
  runner=$!
  for _ in $(seq 600); do
    partial=$(find "$game" -maxdepth 1 -name '*.~nvpart' -size +1000k -print -quit)
    [ -n "$partial" ] && break
    sleep 0.05
  done
  [ -n "$partial" ] || fail "no partial file grew past 1000 KiB: $(ls "$game")"
  # Every Wine process of this scenario's prefix ends at once, as on a kill.
  timeout 30 wineserver -k >/dev/null 2>&1 </dev/null || true
  wait "$runner" 2>/dev/null || true
  wineserver -p >>"$E2E_WORK/wineserver.log" 2>&1 </dev/null
  [ -f "$partial" ] || fail "the kill left no partial file"

  run_launcher "$game" "${args[@]}" -execute game.exe
  [ "$RC" = 2 ] || fail "the run after the kill ended with $RC"
  grep -q '"GET [^"]*install[^"]*\.gar HTTP/1\.0" 206 ' "$NGINX_ACCESS_LOG" ||
    fail "the packet was not resumed: $(cat "$NGINX_ACCESS_LOG")"
  [ -z "$(find "$game" -name '*.~nv*' -print -quit)" ] ||
    fail "left behind: $(find "$game" -name '*.~nv*')"
  run_launcher "$game" "${args[@]}" -check
  [ "$RC" = 0 ] || fail "check after the resumed install ended with $RC, not 0"
}

# The Linux delta update under Wine: the patch built from the chunk store.
scenario_delta_update() { delta_update; }

# The Linux scenario of the C interface: the C client (compiled as C with the
# cross compiler), beside a copy of updater.dll as an integrator ships it,
# gives the answers of the Windows check mode. No Python under Wine.
scenario_c_interface() {
  [ -f "${NORVANE_WIN_CHECK_CLIENT:-}" ] || fail "NORVANE_WIN_CHECK_CLIENT (win_check_client.exe) not built"
  local integrator="$E2E_WORK/integrator"
  mkdir -p "$integrator"
  cp "$NORVANE_WIN_CHECK_CLIENT" "$integrator/check_client.exe"
  cp "$E2E_BIN/updater.dll" "$integrator/updater.dll"
  E2E_CHECK_CLIENT="$integrator/check_client.exe"
  E2E_PYTHON="" E2E_PYTHON_SKIP="no Python under Wine"
  launcher_path() { winpath "$1"; }
  source "$E2E_SOURCE/tests/e2e/scenarios/c_interface.sh"
}

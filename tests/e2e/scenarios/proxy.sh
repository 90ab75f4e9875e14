# The system proxy (http_proxy) carries every request of the launcher.
make_tree "$PUB/tree1" 1 30
seed_version "$PUB/seed.txt" "$E2E_BIN/updater.exe"
build_release 1 "$PUB/tree1"
start_nginx "$WWW" 127.8.0.1
start_tinyproxy 127.8.0.3 8888
GAME="$E2E_WORK/game"
export http_proxy=http://127.8.0.3:8888/
run_launcher "$GAME" -language en -edition "$E2E_EDITION" -endowment "$E2E_ENDOWMENT" -execute game.exe
unset http_proxy
[ "$RC" = 2 ] || fail "run through the proxy ended with $RC"
assert_installed "$GAME" "$PUB/hashes1.txt"
grep -q 'r1_install_1.gar' "$TINYPROXY_LOG" || fail "the packets did not come through the proxy"
grep -q 'version.demo.base.txt.bin' "$TINYPROXY_LOG" || fail "the version file did not come through the proxy"

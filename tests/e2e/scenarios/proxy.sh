# The system proxy (http_proxy) carries every request of the launcher.
serve_first_release 30
start_tinyproxy 127.8.0.3 8888
GAME="$E2E_WORK/game"
export http_proxy=http://127.8.0.3:8888/
run_launcher "$GAME" "${args[@]}" -execute game.exe
unset http_proxy
[ "$RC" = 2 ] || fail "run through the proxy ended with $RC"
assert_installed "$GAME" "$PUB/hashes1.txt"
grep -q 'r1_install_1.gar' "$TINYPROXY_LOG" || fail "the packets did not come through the proxy"
grep -q 'version.demo.base.txt.bin' "$TINYPROXY_LOG" || fail "the version file did not come through the proxy"

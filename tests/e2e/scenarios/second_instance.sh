# A second launcher started while the first one updates waits for it (the
# guard retries once a second) and then runs normally.
# The first run's length comes from the rate limit, not from installing: the
# second one gives up after about 11 s, also in a slow sanitizer build.
make_tree "$PUB/tree1" 1 20
head -c 300000 /dev/urandom > "$PUB/tree1/data/sounds/big.snd"
seed_version "$PUB/seed.txt" "$E2E_BIN/updater.exe"
build_release 1 "$PUB/tree1"
NGINX_LIMIT_RATE=100k start_nginx "$WWW" 127.8.0.1   # about 3 s for the release
args=(-language en -edition "$E2E_EDITION" -endowment "$E2E_ENDOWMENT" -execute game.exe)
run_launcher "$E2E_WORK/first" "${args[@]}" &
first=$!
# The first holds the guard once it logs "connect" (written right after it
# took the guard, before its download starts).
for _ in $(seq 600); do
  grep -q ' connect' "$E2E_WORK/first/updater.log" 2>/dev/null && break
  kill -0 "$first" 2>/dev/null || break
  sleep 0.05
done
grep -q ' connect' "$E2E_WORK/first/updater.log" || fail "the first launcher never took the guard"
start=$(date +%s%N)
run_launcher "$E2E_WORK/second" "${args[@]}"
second_rc=$RC
waited_ms=$((($(date +%s%N) - start) / 1000000))
wait "$first" || true
[ "$second_rc" = 2 ] || fail "the second launcher ended with $second_rc"
grep -q 'Another Updater' "$E2E_WORK/second/updater.log" && fail "the second launcher gave up"
[ "$waited_ms" -gt 1500 ] || fail "the second launcher did not wait ($waited_ms ms)"
assert_installed "$E2E_WORK/first" "$PUB/hashes1.txt"
assert_installed "$E2E_WORK/second" "$PUB/hashes1.txt"

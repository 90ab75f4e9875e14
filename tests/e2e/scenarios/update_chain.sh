# A player on release 1 while the publisher has shipped releases 2 and 3: the
# launcher follows the chain of version files back to release 1 and installs
# only the patch packets of releases 2 and 3, in that order.
serve_first_release 100
GAME="$E2E_WORK/game"
run_launcher "$GAME" "${args[@]}" -execute game.exe
[ "$RC" = 2 ] || fail "install of release 1 ended with $RC"

step "publish releases 2 and 3"
next_tree 2
head -c 5000 /dev/urandom > "$PUB/tree2/data/levels/level7.dat"
head -c 777 /dev/urandom > "$PUB/tree2/data/new_in_2.dat"
rm "$PUB/tree2/data/levels/level9.dat"
build_release 2 "$PUB/tree2"
next_tree 3
mkdir -p "$PUB/tree3/data/maps"
head -c 1234 /dev/urandom > "$PUB/tree3/data/maps/new_in_3.map"
build_release 3 "$PUB/tree3"

step "the launcher steps from release 1 to release 3"
: > "$NGINX_ACCESS_LOG"
run_launcher "$GAME" "${args[@]}" -execute game.exe
[ "$RC" = 2 ] || fail "update ended with $RC"
grep -q 'Demo game running release 3,' "$GAME/launcher.out" || fail "game shows: $(cat "$GAME/launcher.out")"
assert_installed "$GAME" "$PUB/hashes3.txt"
packets=$(grep -o 'GET /packets/[^ ?]*' "$NGINX_ACCESS_LOG" | sed 's|GET /packets/||' | tr '\n' ' ')
[ "$packets" = "r2_patch.gar r3_patch.gar " ] || fail "downloaded packets: $packets"
grep -q 'GET /qx58/versions/version2.txt.enc' "$NGINX_ACCESS_LOG" || fail "the chain was not followed"

step "a second check is up to date"
run_launcher "$GAME" "${args[@]}" -check
[ "$RC" = 0 ] || fail "check after the update ended with $RC"

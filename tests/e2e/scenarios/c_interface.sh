# The C interface of the launcher's library (include/norvane/check.h) gives
# the answers of check mode for the same installation: a C program linked
# with the library and, where E2E_PYTHON is set, a Python script that loads
# it with ctypes. Current, outdated, offline, and a command line missing an
# option. The Windows scenario (tests/windows) runs this file with its own
# client under Wine and launcher_path giving Windows paths.
: "${E2E_CHECK_CLIENT:?path of the C client (tests/capi/check_client.c)}"
declare -F launcher_path >/dev/null || launcher_path() { printf '%s' "$1"; }

serve_first_release 20
GAME="$E2E_WORK/game"
installs 1 "$GAME"

# same_answers WHAT STATUS ARGS...: check mode with ARGS ends with STATUS,
# and the C program and the script answer "status STATUS" (with check mode's
# version hash when current) for the same command line.
same_answers() {
  local what=$1 want=$2; shift 2
  run_launcher "$GAME" "$@" -check
  [ "$RC" = "$want" ] || fail "$what: check mode ended with $RC, not $want"
  local expected="status $want" line
  if [ "$want" = 0 ]; then
    expected+=$'\n'"hash $(tr -d '\r' <"$GAME/launcher.out" | grep -m1 -x '[0-9a-f]\{32\}')"
  fi
  line="$(launcher_path "$GAME/updater.exe") $* -check"
  (cd "$GAME" && run_program 120 "$E2E_CHECK_CLIENT" "$line" >c_client.out 2>c_client.err) ||
    fail "$what: the C program failed: $(cat "$GAME/c_client.err")"
  [ "$(tr -d '\r' <"$GAME/c_client.out")" = "$expected" ] ||
    fail "$what: the C program answered '$(cat "$GAME/c_client.out")', check mode '$expected'"
  if [ -n "${E2E_PYTHON:-}" ]; then
    (cd "$GAME" && timeout 120 "$E2E_PYTHON" "$E2E_SOURCE/tests/capi/check_client.py" \
       "$E2E_CHECK_LIBRARY" "$line" >py_client.out 2>py_client.err) ||
      fail "$what: the Python script failed: $(cat "$GAME/py_client.err")"
    [ "$(cat "$GAME/py_client.out")" = "$expected" ] ||
      fail "$what: the Python script answered '$(cat "$GAME/py_client.out")', check mode '$expected'"
  fi
  echo "$what: $(echo "$expected" | tr '\n' ' ')"
}

step "current"
same_answers current 0 "${args[@]}"

step "a command line without -edition"
same_answers "no edition" 4 -language en -endowment "$E2E_ENDOWMENT"

step "outdated: release 2 is published"
next_tree 2
head -c 3000 /dev/urandom >"$PUB/tree2/data/levels/level2.dat"
build_release 2 "$PUB/tree2"
same_answers outdated 1 "${args[@]}"

step "offline: the server is gone"
kill "${E2E_PIDS[0]}"
wait "${E2E_PIDS[0]}" 2>/dev/null || true
same_answers offline 3 "${args[@]}"
[ -z "${E2E_PYTHON:-}" ] && echo "the Python script did not run: ${E2E_PYTHON_SKIP:-no E2E_PYTHON}"
true

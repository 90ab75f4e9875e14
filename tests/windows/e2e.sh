#!/usr/bin/env bash
# End-to-end scenarios of the Windows build under Wine, one per call:
#   e2e.sh <scenario>
# with NORVANE_WIN_BIN (the test programs), NORVANE_GAME and
# NORVANE_WINDOWS_DEPS (the Wine prefix) set by CTest. Every Wine run has a
# time-out and writes to files, never into a pipe.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../scripts/windows/wine_env.sh"
bin=$NORVANE_WIN_BIN
work=$(mktemp -d "${TMPDIR:-/tmp}/norvane-win-e2e.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

fail() { echo "FAIL: $*" >&2; for f in "$work"/*.out "$work"/*.err; do [ -f "$f" ] && { echo "--- $f" >&2; head -c 4000 "$f" >&2; }; done; exit 1; }

# run <name> <seconds> <program> [args...]: output to <name>.out/.err, status in $rc
run() {
  local name=$1 seconds=$2; shift 2
  set +e
  timeout -k 5 "$seconds" wine "$@" >"$name.out" 2>"$name.err" </dev/null
  rc=$?
  set -e
}

wait_for_text() {  # <file> <text> <seconds>
  for _ in $(seq $(($3 * 10))); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

utf16() { iconv -f UTF-16LE -t UTF-8 "$1" | tr -d '\r'; }

scenario_instance_mutex() {
  # The first holds the guard for 6 s; the second (retry delay 50 ms, 11
  # attempts) gives up; once the first is gone a third gets it.
  timeout -k 5 60 wine "$bin/win_instance_holder.exe" 6000 >first.out 2>first.err </dev/null &
  pids+=($!)
  wait_for_text first.out held 30 || fail "the first holder never took the guard"
  run second 60 "$bin/win_instance_holder.exe" 0 50
  [ "$rc" = 1 ] || fail "second holder: exit $rc, expected 1"
  grep -q refused second.out || fail "second holder was not refused"
  grep -q "Another Updater is still running. Exiting..." updater.log ||
    fail "no refusal line in updater.log"
  wait "${pids[0]}" || fail "first holder failed"
  run third 60 "$bin/win_instance_holder.exe" 0 50
  [ "$rc" = 0 ] && grep -q held third.out || fail "third holder: exit $rc"
}

scenario_crash_exit_code() {
  for mode in chain divide; do
    rm -f watchdog.log
    run "crash_$mode" 60 "$bin/exit_code_probe.exe" "$(winpath "$bin/win_crash_child.exe")" "$mode"
    [ "$rc" = 0 ] || fail "probe failed ($rc)"
    code=$(sed -n 's/^exit \([0-9A-F]\{8\}\).*/\1/p' "crash_$mode.out")
    [ -n "$code" ] || fail "no exit code for $mode"
    log=$(utf16 watchdog.log)
    line=$(grep -o "UNCAUGHT EXCEPTION, exception code=[0-9A-F]*, address=[0-9A-F]*" <<<"$log" | head -1)
    [ -n "$line" ] || fail "no dump in watchdog.log for $mode"
    expect_code=C0000005; [ "$mode" = divide ] && expect_code=C0000094
    [[ $line == *"code=$expect_code,"* ]] || fail "$mode: $line"
    address=${line##*address=}
    expected=$(printf '%08X' $((0x$address | 0x08000000)))
    [ "$code" = "$expected" ] || fail "$mode: exit $code, expected $expected (address $address)"
    grep -q "called from" <<<"$log" || fail "$mode: no frames in the dump"
    echo "$mode: exit code $code for the fault at $address"
  done
}

scenario_game_over_pipes() {
  cp "$NORVANE_GAME" game.exe
  run driver 90 "$bin/game_driver.exe" game.exe 0123abcd
  [ "$rc" = 0 ] || fail "driver: exit $rc"
  grep -q "game ended, reported 0" driver.out || fail "the game did not end cleanly"
  grep -q "Demo game running .*, version hash 0123abcd" driver.out ||
    fail "the game's console line did not reach the launcher's output"
  grep -q "version hash 0123abcd" game-screen.txt || fail "the game did not get the hash"
  grep -q "arguments: .*-from driver" game-screen.txt || fail "arguments lost"
}

scenario_window_screenshot() {
  command -v xvfb-run >/dev/null || fail "xvfb-run missing"
  cat >shot.sh <<SH
#!/usr/bin/env bash
timeout -k 5 120 wine "$bin/window_probe.exe" info.txt done.txt >probe.out 2>probe.err </dev/null &
probe=\$!
for _ in \$(seq 600); do [ -f info.txt ] && break; sleep 0.1; done
sleep 0.5
import -window root shot.png >import.out 2>&1 || true
touch done.txt
wait \$probe
echo \$? >probe.rc
SH
  timeout -k 5 200 xvfb-run -a -s "-screen 0 1024x768x24" bash shot.sh >xvfb.out 2>xvfb.err </dev/null ||
    fail "xvfb-run failed"
  [ -f info.txt ] || fail "the window never painted"
  [ "$(cat probe.rc)" = 7 ] || fail "window loop ended with $(cat probe.rc), expected 7"
  [ -f shot.png ] || fail "no screenshot"
  convert shot.png -depth 8 shot.ppm
  python3 - "$(cat info.txt)" shot.ppm <<'PY' || fail "bar pixels"
import sys
v = [int(t) for t in sys.argv[1].split()]
x, y, w, h = v[0:4]
fill, back, found = tuple(v[4:7]), tuple(v[7:10]), v[10]
assert found == 1, "no window of class NorvaneSmartUpdaterClass"
data = open(sys.argv[2], 'rb').read()
parts = data.split(maxsplit=4)
width, height = int(parts[1]), int(parts[2])
pixels = parts[4]
def px(px_, py_):
    o = (py_ * width + px_) * 3
    return tuple(pixels[o:o + 3])
inner_w = w - 4
half = inner_w // 2
row = y + h // 2
filled = [px(x + 2 + i, row) for i in range(half)]
empty = [px(x + 2 + i, row) for i in range(half + 1, inner_w)]
assert all(p == fill for p in filled), ("filled half", fill, set(filled))
assert all(p != fill for p in empty), ("empty half has fill colour", set(empty))
# The sunken edge: darker than the background at the top left.
edge = px(x, y)
assert edge != back and sum(edge) < sum(back), ("edge", edge, back)
print("bar at", x, y, w, h, "filled", half, "of", inner_w, "px in", fill)
PY
}

scenario_proxy_registry() {
  key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
  restore() {
    timeout 60 wine reg delete "$key" /v ProxyServer /f >/dev/null 2>&1 </dev/null || true
    timeout 60 wine reg add "$key" /v ProxyEnable /t REG_DWORD /d 0 /f >/dev/null 2>&1 </dev/null || true
  }
  restore
  run off 60 "$bin/proxy_probe.exe"
  grep -q "enabled=0" off.out || fail "proxy enabled before it was set: $(cat off.out)"
  run add1 60 reg add "$key" /v ProxyEnable /t REG_DWORD /d 1 /f
  run add2 60 reg add "$key" /v ProxyServer /t REG_SZ /d "http=127.0.0.1:3128;ftp=other:21" /f
  run on 60 "$bin/proxy_probe.exe"
  restore
  grep -qx "enabled=1 server=1:http=127.0.0.1:3128;ftp=other:21" <(tr -d '\r' <on.out) ||
    fail "registry proxy not read: $(cat on.out)"
}

"scenario_$1"
echo "windows e2e $1: ok"

#!/usr/bin/env bash
# Wall time of the launcher's check of a current installation, as a player's
# start runs it (a new updater.exe process with -check against nginx on
# loopback), against one curl process fetching the same version file from the
# same server, both measured here in the same run.
#
#   bash bench/engine/check_latency.sh [build-dir] [rounds]
#
# Runs in network and mount namespaces of its own like the end-to-end
# scenarios (needs root); the build's update host resolves to loopback there.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
rounds=${2:-30}
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }

if [ -z "${NORVANE_BENCH_INSIDE:-}" ]; then
  unshare --net --mount true 2>/dev/null || { echo "needs network and mount namespaces (root)"; exit 77; }
  export E2E_BIN=$build/bin E2E_SIGNER=$build/bin/norvane-sign E2E_SOURCE=$source_dir
  export E2E_PRIMARY_HOST=$(cache_value NORVANE_PRIMARY_HOST)
  export E2E_SECONDARY_HOST=$(cache_value NORVANE_SECONDARY_HOST)
  export NORVANE_BENCH_INSIDE=1
  exec unshare --net --mount --fork bash "$0" "$build" "$rounds"
fi

source "$source_dir/tests/e2e/lib.sh"
e2e_network

# A small release: a few data files and the game, one packet.
serve_first_release 10
GAME="$E2E_WORK/game"
installs 1 "$GAME"
run_launcher "$GAME" "${args[@]}" -check
[ "$RC" = 0 ] || fail "the check of the installation ended with $RC, not 0"
version_url="http://$E2E_PRIMARY_HOST/qx58/versions/version.$E2E_EDITION.$E2E_ENDOWMENT.txt.bin"

# Bash's own clock, read without a process: a `date` run would be timed too.
now_us() { now=${EPOCHREALTIME/[.,]/}; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
: > "$E2E_WORK/check.us"
: > "$E2E_WORK/curl.us"
cd "$GAME"
for _ in $(seq "$rounds"); do
  now_us; start=$now
  ./updater.exe "${args[@]}" -check >/dev/null 2>&1 </dev/null || rc=$?
  now_us; echo $((now - start)) >> "$E2E_WORK/check.us"
  [ "${rc:-0}" = 0 ] || fail "a check ended with $rc"
  now_us; start=$now
  curl -s -o /dev/null "$version_url"
  now_us; echo $((now - start)) >> "$E2E_WORK/curl.us"
done
cd - >/dev/null
check_us=$(median < "$E2E_WORK/check.us")
curl_us=$(median < "$E2E_WORK/curl.us")
awk -v c="$check_us" -v b="$curl_us" -v n="$rounds" 'BEGIN {
  printf "check of a current installation: %.1f ms (median of %d launcher processes)\n", c / 1000, n
  printf "curl of the same version file:    %.1f ms (median of %d curl processes)\n", b / 1000, n
  printf "ratio check / curl: %.2fx\n", c / b
  printf "@row\tcheck of a current installation (new process, loopback)\tone curl of the version file\t%.2f\t<= 1.0x\n", c / b
}'

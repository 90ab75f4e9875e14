#!/usr/bin/env bash
# The Windows launcher end to end, under Wine against the Linux nginx:
#   launcher.sh <scenario>
# Each scenario runs in network and mount namespaces of its own, where the
# update host resolves to a loopback address. Wine makes its sockets in the
# wineserver, so every scenario has its own copy of the Wine prefix and its
# own wineserver inside the namespace. Exit 77 (a skip) without namespaces,
# nginx or the Linux signing tool (NORVANE_SIGNER).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scenario=$1
if ! unshare --net --mount true 2>/dev/null; then echo "SKIP: no namespaces"; exit 77; fi
for tool in nginx ip; do command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }; done
[ -x "${NORVANE_SIGNER:-}" ] || { echo "SKIP: NORVANE_SIGNER (norvane-sign) not built"; exit 77; }
exec unshare --net --mount --fork bash -c "
  set -euo pipefail
  export E2E_BIN='$NORVANE_WIN_BIN_DIR' E2E_SIGNER='$NORVANE_SIGNER' E2E_SOURCE='$here/../..'
  source '$here/../e2e/lib.sh'
  source '$here/launcher_lib.sh'
  e2e_network
  win_prefix
  scenario_$scenario
  echo 'PASS: windows $scenario'
"

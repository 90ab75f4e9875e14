#!/usr/bin/env bash
# Runs one end-to-end scenario in network and mount namespaces of its own.
# Exit 77 (a skip for CTest) when namespaces cannot be made here.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scenario=$1
if ! unshare --net --mount true 2>/dev/null; then
  echo "SKIP: cannot create network and mount namespaces (needs root)"
  exit 77
fi
for tool in nginx tinyproxy ip; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
exec unshare --net --mount --fork bash -c "
  source '$here/lib.sh'
  e2e_network
  source '$here/scenarios/$scenario.sh'
  echo 'PASS: $scenario'
"

#!/usr/bin/env bash
# What a check-mode start costs, as three ratios measured in one run of this
# script against baselines run here, interleaved round by round:
#   1. the check of a tiny current local installation (`updater.exe -check
#      -local`, a few files, warm hash cache) against starting /bin/true;
#   2. the up-to-date check of 6000 files / 300 MiB with a warm hash cache
#      (the whole launcher process) against one `stat` process over the same
#      files (tree and version file from bench_check --keep);
#   3. the check of a current installation over loopback against one curl
#      process fetching the same version file (bench/engine/check_latency.sh,
#      in namespaces of its own: needs root; left out with a note otherwise);
# and, as a figure of its own, 4. a CheckVersion call of libupdater.so on the
# tiny installation (check_call_bench).
#
#   bash bench/start/start_ratios.sh [build-dir] [rounds]
#
# Medians of `rounds` (default 40; the 6000-file case uses a quarter of them).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$source_dir/build}" && pwd)
rounds=${2:-40}
# NORVANE_LAUNCHER measures another updater.exe (an older build) in cases 1 and 2.
launcher=${NORVANE_LAUNCHER:-$build/bin/updater.exe}
bench_check="$build/bench/check/bench_check"
[ -x "$launcher" ] || { echo "no $launcher"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/norvane-start.XXXXXX")
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# time_us FILE COMMAND...: appends the wall time of one run of COMMAND. The
# clock is bash's own (no process of its own, which would be timed too).
time_us() {
  local file=$1 start end
  shift
  start=${EPOCHREALTIME/[.,]/}
  "$@" >/dev/null 2>&1 </dev/null || true
  end=${EPOCHREALTIME/[.,]/}
  echo $((end - start)) >> "$file"
}

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), $(uname -r)"

# 1. A tiny current installation: the launcher, three small files in one
# packet (bench_check writes the tree and its version file), the own
# program's hash in the version file. The first runs build the hash cache;
# the files are made old enough to be cached.
tiny="$work/tiny"
"$bench_check" --files=3 --mib=1 --rounds=1 --dir="$work/tiny-tree" --keep \
  --launcher="$launcher" >/dev/null
mkdir -p "$tiny"
cp -a "$work/tiny-tree/data" "$tiny/data"
cp "$launcher" "$tiny/updater.exe"
own=$(sha256sum "$tiny/updater.exe" | cut -c1-64)
version_text() { sed "2s|^0 |$1 |" "$2"; }
version_text "$own" "$work/tiny-tree/version.txt" > "$tiny/version.txt"
# A strict launcher takes a -local file only with its manifest beside it.
if [ -x "$build/bin/norvane-sign" ]; then
  "$build/bin/norvane-sign" manifest-local "$source_dir/tests/fixtures/keys/test_manifest_private_key.txt" \
    "$tiny/version.txt" "$tiny" 2>/dev/null
fi
touch -d '1 hour ago' "$tiny/updater.exe" "$tiny"/data/*/* "$tiny/version.txt"
sleep 2.2  # past the hash cache's settle time
tiny_check=(./updater.exe -language en -edition E -endowment X -check -local version.txt)
(cd "$tiny" && "${tiny_check[@]}" >/dev/null && "${tiny_check[@]}" >/dev/null) ||
  { echo "the tiny installation is not current"; exit 1; }
: > "$work/tiny.us"
: > "$work/true.us"
for _ in $(seq "$rounds"); do
  (cd "$tiny" && time_us "$work/tiny.us" "${tiny_check[@]}")
  time_us "$work/true.us" /bin/true
done
tiny_us=$(median < "$work/tiny.us")
true_us=$(median < "$work/true.us")
# The exported check on the same installation, in one process
# (NORVANE_CHECK_LIBRARY: another build's libupdater.so).
call_line=$(cd "$tiny" && "$build/bench/start/check_call_bench" \
  "${NORVANE_CHECK_LIBRARY:-$build/bin/libupdater.so}" "$((rounds * 5))" 2>&1) || true

# 2. 6000 files / 300 MiB, current, warm hash cache.
big="$work/big"
"$bench_check" --files=6000 --mib=300 --rounds=1 --dir="$big" --keep --launcher="$launcher" \
  > "$work/bench_check.txt"
mapfile -t names < <(cd "$big" && find data -type f | sort)
big_check=("$launcher" -language en -edition E -endowment X -check -local version.txt -nohash)
(cd "$big" && "${big_check[@]}" >/dev/null) || { echo "the 6000-file installation is not current"; exit 1; }
: > "$work/big.us"
: > "$work/stat.us"
big_rounds=$(( (rounds + 3) / 4 ))
for _ in $(seq "$big_rounds"); do
  (cd "$big" && time_us "$work/big.us" "${big_check[@]}")
  (cd "$big" && time_us "$work/stat.us" stat -c '%s %Y' -- "${names[@]}")
done
big_us=$(median < "$work/big.us")
stat_us=$(median < "$work/stat.us")

# 3. Over loopback, against one curl.
if latency=$(bash "$here/../engine/check_latency.sh" "$build" "$rounds" 2>&1); then
  curl_line=$(echo "$latency" | grep -E '^(check|curl|ratio)' | sed 's/^/   /')
else
  curl_line="   (left out: $(echo "$latency" | tail -n 1))"
fi

awk -v t="$tiny_us" -v b="$true_us" -v g="$big_us" -v s="$stat_us" -v n="$rounds" -v m="$big_rounds" 'BEGIN {
  printf "1. tiny local check: %.2f ms, /bin/true %.2f ms (medians of %d): %.2fx\n", t / 1000, b / 1000, n, t / b
  printf "2. 6000 files, warm cache: %.1f ms, one stat process %.1f ms (medians of %d): %.2fx\n", g / 1000, s / 1000, m, g / s
  printf "@row\tcheck of a tiny current local installation (new process)\tstarting /bin/true\t%.2f\t<= 4x\n", t / b
  printf "@row\tup-to-date check, 6000 files / 300 MiB, warm cache (new process)\tone stat process over the files\t%.2f\t<= 1.3x\n", g / s
}'
echo "$latency" | grep $'^@row\t' || true
echo "3. check of a current installation over loopback against one curl:"
echo "$curl_line"
echo "4. the exported check in a program, same tiny installation: ${call_line#CheckVersion of a tiny current installation: }"

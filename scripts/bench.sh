#!/usr/bin/env bash
# Builds the benchmarks, runs every one of them and prints one table of their
# figures: what was measured, the baseline it was measured against in the same
# run, the ratio and the goal, with the machine it ran on.
#
#   scripts/bench.sh [--quick | --full] [--json FILE] [--build DIR] [--only NAME]...
#
#   --quick      the default: every figure at its everyday size (a few minutes)
#   --full       the large cases too: 1 GiB installs, 2 GiB patch releases,
#                20,000-file checks (expect well over ten minutes)
#   --json FILE  also write the rows as JSON
#   --build DIR  build directory (default build/bench; Release, NORVANE_BENCH=ON)
#   --only NAME  run only the named benchmark (repeatable; the names are the
#                first column of the progress lines)
#
# It measures, it does not judge: the exit code is 0 whatever the figures, and
# non-zero only when the benchmarks cannot be built. A benchmark that fails is
# shown as failed in the table with the place of its log. Each benchmark
# starts what it needs (nginx on loopback) and stops it; the check-latency
# script runs in namespaces of its own and needs root (skipped otherwise).
# Packages: scripts/setup.sh.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD

mode=quick
json=
build=$root/build/bench
only=()
while (($#)); do
  case $1 in
    --quick) mode=quick ;;
    --full) mode=full ;;
    --json) json=${2:?--json needs a file}; shift ;;
    --build) build=${2:?--build needs a directory}; shift ;;
    --only) only+=("${2:?--only needs a name}"); shift ;;
    -h|--help) sed -n '2,21p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
if [ -n "$json" ]; then
  case $json in /*) ;; *) json=$root/$json ;; esac
fi

cores=$(nproc)
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u +%Y-%m-%dT%H:%M:%SZ)

echo "bench: building in $build (Release, benchmarks on)"
mkdir -p "$build"
if ! cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORVANE_BENCH=ON \
       >"$build/configure.log" 2>&1; then
  echo "bench: configuring failed, see $build/configure.log" >&2
  tail -n 20 "$build/configure.log" >&2
  exit 1
fi
if ! cmake --build "$build" -j "$cores" >"$build/build.log" 2>&1; then
  echo "bench: building failed, see $build/build.log" >&2
  grep -m 20 -E 'error|FAILED' "$build/build.log" >&2
  exit 1
fi

logs=$build/bench-logs
rm -rf "$logs"
mkdir -p "$logs"
rows=$logs/rows.tsv
: >"$rows"

wanted() {
  ((${#only[@]} == 0)) && return 0
  local n
  for n in "${only[@]}"; do [ "$n" = "$1" ] && return 0; done
  return 1
}

# run <name> <command...>: runs one benchmark, keeps its whole output in its
# log and its @row lines in the table; a failure becomes a row of its own.
run() {
  local name=$1; shift
  wanted "$name" || return 0
  local log=$logs/$name.log start end rc
  printf 'bench: %-18s ' "$name"
  start=$(date +%s)
  "$@" >"$log" 2>&1 </dev/null
  rc=$?
  end=$(date +%s)
  local found
  found=$(grep -c $'^@row\t' "$log")
  grep $'^@row\t' "$log" | sed "s/^@row\t/$name\t/" >>"$rows"
  if [ "$rc" = 77 ]; then
    echo "skipped ($(tail -n 1 "$log"))"
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "(skipped: $(tail -n 1 "$log"))" "-" "-" "-" >>"$rows"
  elif [ "$rc" != 0 ] || [ "$found" = 0 ]; then
    echo "FAILED (exit $rc after $((end - start)) s, log $log)"
    printf '%s\t%s\t%s\t%s\t%s\n' "$name" "(failed, exit $rc: see $log)" "-" "-" "-" >>"$rows"
  else
    echo "$found figure(s) in $((end - start)) s"
  fi
}

bin=$build/bin
b=$build/bench
if [ "$mode" = full ]; then
  check_args=(--files=20000 --mib=1000 --rounds=3)
  patch_mib=2048
  digest_args=(--rounds=3 2)
  gb_min=0.5
else
  check_args=(--files=6000 --mib=300 --rounds=3)
  patch_mib=250
  digest_args=(--rounds=2 1)
  gb_min=0.1
fi

run check "$b/check/bench_check" "${check_args[@]}" --launcher="$bin/updater.exe"
run start bash "$root/bench/start/start_ratios.sh" "$build" 30
# The window's figure with GTK under a virtual display where there is none.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  run window xvfb-run -a "$b/window/window_bench"
else
  run window "$b/window/window_bench"
fi
run install "$b/engine/engine_install_bench" fresh
run install-overhead "$b/engine/engine_install_bench" overhead
run install-flush "$b/engine/engine_install_bench" flush
run install-maxrate "$b/engine/engine_install_bench" maxrate
[ "$mode" = full ] && run install-big "$b/engine/engine_install_bench" big
run net "$b/net/net_bench" --benchmark_min_time="$gb_min"
NORVANE_BENCH_PATCH_MIB=$patch_mib run release "$b/release/release_bench" --benchmark_filter='^$'
run digest "$b/digest/bench_digest" "${digest_args[@]}"
run watchdog "$b/watchdog/bench_parameters" 3
# Benchmarks that print rows and need nothing but their binary: any further
# executable under bench/ named *_rows is run as it is.
for extra in $(find "$b" -type f -name '*_rows' -perm -u+x 2>/dev/null | sort); do
  run "$(basename "$extra" _rows)" "$extra" "--$mode"
done

load_end=$(cut -d' ' -f1-3 /proc/loadavg)
echo
echo "Figures of $started ($mode), $cores cores, ${cpu:-unknown CPU}, load average $load_start at the start, $load_end at the end"
echo
awk -F'\t' '
  { fig[NR] = $2; base[NR] = $3; ratio[NR] = $4; goal[NR] = $5
    if (length($2) > w1) w1 = length($2); if (length($3) > w2) w2 = length($3) }
  END {
    if (w1 < 6) w1 = 6; if (w2 < 8) w2 = 8
    printf "%-" w1 "s  %-" w2 "s  %6s  %s\n", "figure", "baseline", "ratio", "goal"
    for (i = 1; i <= NR; i++)
      printf "%-" w1 "s  %-" w2 "s  %6s  %s\n", fig[i], base[i], ratio[i] == "-" ? "-" : ratio[i] "x", goal[i]
  }' "$rows"
echo
echo "Logs of each benchmark: $logs"

if [ -n "$json" ]; then
  python3 - "$rows" "$json" "$started" "$mode" "$cores" "$cpu" "$load_start" "$load_end" <<'PY'
import json, sys
rows_file, out, started, mode, cores, cpu, load_start, load_end = sys.argv[1:9]
rows = []
for line in open(rows_file, encoding="utf-8", errors="replace"):
    parts = line.rstrip("\n").split("\t")
    if len(parts) < 5:
        continue
    name, figure, baseline, ratio, goal = parts[:5]
    try:
        value = float(ratio)
    except ValueError:
        value = None
    rows.append({"benchmark": name, "figure": figure, "baseline": baseline,
                 "ratio": value, "goal": goal})
doc = {"date": started, "mode": mode,
       "machine": {"cores": int(cores), "cpu": cpu, "load_start": load_start,
                   "load_end": load_end},
       "rows": rows}
with open(out, "w", encoding="utf-8") as f:
    json.dump(doc, f, indent=2)
    f.write("\n")
PY
  echo "Rows as JSON: $json"
fi
exit 0

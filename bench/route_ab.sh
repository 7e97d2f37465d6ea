#!/usr/bin/env bash
# Served routes of torvo-router-server side by side with another server binary (by
# default the same server at commit 1fcfc85, the last one with per-edge cost tables):
# both servers started together on the same network, the same requests sent to each
# right after the other, alternating which goes first (bench/route_ab.py):
#   PlanRoute ~1 km, PlanRoute 330 km and PlanRouteV2 330 km from 30 % state of charge
#   on the v6 network; PlanRoute 330 km on its v3 copy with restriction pairs (the
#   edge-based search runs there, the bidirectional one on v6).
# Prints each case's median time per call for both servers and the ratio, and fails when
# an answer's bytes differ between them. When BUILD_DIR has bench_road_search, it also
# prints PlanRoute 330 km over bench_road_search's bare Dijkstra for trips of that length
# on the same v6 network (BM_Searches, EV profile).
#
# Network (written once by tools/testdata's torvo-bench-network into TORVO_BENCH_ROAD_DIR
# and reused; the same files as bench/startup.sh's 5 M-node networks): the jittered
# lattice of 2236² intersections over 5° × 5° from 45° N, 5° E as a v6 file and as a v3
# file with 50 restriction pairs, the skeleton spine overlay, and 50,000 chargers over
# the same area.
#
# Without OTHER_SERVER the 1fcfc85 server is built once in a detached git worktree at
# TORVO_BENCH_BASELINE_DIR (default: the temp directory) with tests and benchmarks off,
# and reused.
#
# Usage: TORVO_BENCH_ROAD_DIR=DIR bench/route_ab.sh BUILD_DIR [OTHER_SERVER]
#        (BUILD_DIR: a Release build with torvo-bench-network; ROUNDS (20), JOBS (4) for
#        the baseline build, BARE=0 to leave out the bare Dijkstra)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: bench/route_ab.sh BUILD_DIR [OTHER_SERVER]}" && pwd)
temp=${TMPDIR:-/tmp}
road_dir=${TORVO_BENCH_ROAD_DIR:-$temp}
baseline_commit=1fcfc85
rounds=${ROUNDS:-20}
jobs=${JOBS:-4}

. "$root/bench/baseline.sh"
build_binaries "$build"

# A server's name: the commit its build was made from (with "+" when the source had
# changes), else its build folder's name.
name_of() {
  local dir src
  dir=$(dirname "$(dirname "$1")")
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt" 2>/dev/null || true)
  if [ -n "$src" ] && git -C "$src" rev-parse --short HEAD > /dev/null 2>&1; then
    local dirty=""
    git -C "$src" diff --quiet HEAD -- 2> /dev/null || dirty="+"
    echo "$(git -C "$src" rev-parse --short HEAD)$dirty"
  else
    basename "$dir"
  fi
}

if [ $# -ge 2 ]; then
  other=$2
  [ -x "$other" ] || { echo "missing $other"; exit 1; }
else
  build_baseline "$root" "$baseline_commit" "${TORVO_BENCH_BASELINE_DIR:-$temp/torvo-route-ab-baseline-$baseline_commit}" \
    "$jobs"
  other=$baseline_server
fi
name=$(name_of "$server")
other_name=$(name_of "$other")
[ "$name" != "$other_name" ] || { name="$name (build)"; other_name="$other_name (other)"; }

mkdir -p "$road_dir"
side=2236
extent=5
overlay=$road_dir/torvo_bench_road_skeleton_overlay_$side.bin
plain=$road_dir/torvo_bench_road_$side.bin
restricted=$road_dir/torvo_bench_road_restricted_v3_$side.bin
chargers=$road_dir/torvo_bench_chargers_50000_$side.json
for n in "$plain 6 0" "$restricted 3 50"; do
  read -r file version pairs <<< "$n"
  if [ ! -f "$file" ] || [ ! -f "$overlay" ]; then
    echo "writing $(basename "$file") and $(basename "$overlay") into $road_dir"
    "$writer" --skeleton "$file" "$overlay" "$side" "$extent" "$version" "$pairs" 0
  fi
done
[ -f "$chargers" ] || "$writer" --chargers "$chargers" 50000 "$extent"
# Every start finds the files in the page cache.
cat "$plain" "$restricted" "$overlay" "$chargers" > /dev/null

medians=$(mktemp)
trap 'rm -f "$medians" "$medians.bare"' EXIT
status=0
OUTPUT_MEDIANS=$medians /usr/bin/python3 "$root/bench/route_ab.py" "$rounds" "$other_name" "$other" "$name" "$server" \
  "$overlay" "$chargers" "$extent" "v6=$plain,plan:1:20,plan:330:3,v2:330:3:30" \
  "v3 with restriction pairs=$restricted,plan:330:3" || status=$?

bare=$build/bench/bench_road_search
if [ "${BARE:-1}" != 0 ] && [ -x "$bare" ]; then
  # bench_road_search reads (and when missing writes) its own v6 file with restriction
  # pairs beside the plain one.
  TORVO_LOG=warn TORVO_BENCH_ROAD_DIR=$road_dir TORVO_BENCH_ROAD_SIDE=$side "$bare" \
    --benchmark_filter='^BM_Searches/km:330/profile:0/' --benchmark_out="$medians.bare" --benchmark_out_format=json \
    > /dev/null 2>&1
  bare_ms=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["benchmarks"][0]["bare_ms"])' \
    "$medians.bare")
  echo
  echo "bare Dijkstra (bench_road_search, 6 trips of 330 km on $(basename "$plain"), EV): $(printf '%.0f' "$bare_ms") ms per search"
  awk -F'\t' -v bare="$bare_ms" '$1 == "PlanRoute 330 km, v6" {
      printf "  PlanRoute 330 km / bare Dijkstra, %s: %.2f\n", $2, $3 / bare }' "$medians"
fi
exit "$status"

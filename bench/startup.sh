#!/usr/bin/env bash
# Start-up figures of torvo-router-server side by side with the same server at commit
# 19a14a0 (before the per-edge tables), on large synthetic networks, no charger list:
# process start → listening, RssAnon after start-up, process start → first answered
# ~330 km PlanRoute (medians of RUNS starts, interleaved), and RssAnon after ROUTES
# random 30–330 km routes over 8 connections and 10 s idle (bench/startup.py).
#
# Networks (the jittered lattice of bench_road_search, written once by
# tools/testdata's torvo-bench-network into TORVO_BENCH_ROAD_DIR and reused; the 5 M
# graph files are bench_road_search's own, so either benchmark reuses what the other wrote):
#   v6, 5 M nodes over 5° × 5° (embedded reverse adjacency and main component);
#   v6, 20 M nodes over 10° × 10° at the same density (about 2.5 GB, minutes to write);
#   v3, 5 M nodes with 50 restriction pairs;
#   v6, 5 M nodes with 50 restriction triples and no pairs;
# with a skeleton spine overlay (clusters of 0.1°, only the nodes its links start and
# end at as members; bench_road_search's overlay makes every node a member, and
# 19a14a0's hash table of them would then dominate its start-up).
#
# The baseline is built once in a detached git worktree at TORVO_BENCH_BASELINE_DIR
# (default: the temp directory) with tests and benchmarks off, and reused. It needs the
# yaml-cpp, CLI11 and simdjson development packages (scripts/install-deps).
#
# Usage: TORVO_BENCH_ROAD_DIR=DIR bench/startup.sh BUILD_DIR
#        (BUILD_DIR: a Release build with tests and benchmarks on or off; RUNS (3),
#        ROUTES (200), JOBS (4) for the baseline build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: bench/startup.sh BUILD_DIR}" && pwd)
temp=${TMPDIR:-/tmp}
road_dir=${TORVO_BENCH_ROAD_DIR:-$temp}
baseline_commit=19a14a0
baseline_dir=${TORVO_BENCH_BASELINE_DIR:-$temp/torvo-startup-baseline-$baseline_commit}
runs=${RUNS:-3}
routes=${ROUTES:-200}
jobs=${JOBS:-4}

. "$root/bench/baseline.sh"
build_binaries "$build"

# The baseline server.
build_baseline "$root" "$baseline_commit" "$baseline_dir" "$jobs"

# The networks: LABEL FILE SIDE EXTENT_DEG VERSION PAIRS TRIPLES OVERLAY_FILE.
mkdir -p "$road_dir"
networks=(
  "v6 5 M nodes|torvo_bench_road_2236.bin|2236|5|6|0|0|torvo_bench_road_skeleton_overlay_2236.bin"
  "v6 20 M nodes|torvo_bench_road_10deg_4472.bin|4472|10|6|0|0|torvo_bench_road_10deg_skeleton_overlay_4472.bin"
  "v3 5 M nodes 50 pairs|torvo_bench_road_restricted_v3_2236.bin|2236|5|3|50|0|torvo_bench_road_skeleton_overlay_2236.bin"
  "v6 5 M nodes 50 triples|torvo_bench_road_triples_2236.bin|2236|5|6|0|50|torvo_bench_road_skeleton_overlay_2236.bin"
)
args=()
for n in "${networks[@]}"; do
  IFS='|' read -r label file side extent version pairs triples overlay <<< "$n"
  if [ ! -f "$road_dir/$file" ] || [ ! -f "$road_dir/$overlay" ]; then
    echo "writing $file and $overlay into $road_dir"
    "$writer" --skeleton "$road_dir/$file" "$road_dir/$overlay" "$side" "$extent" "$version" "$pairs" "$triples"
  fi
  args+=("$label,$road_dir/$file,$road_dir/$overlay,$extent")
done

/usr/bin/python3 "$root/bench/startup.py" "$runs" "$routes" "$baseline_commit" "$baseline_server" \
  "$(basename "$build")" "$server" "${args[@]}"

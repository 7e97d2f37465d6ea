#!/usr/bin/env bash
# Resident memory of torvo-router-server after long searches, against its bound: the
# mapped files plus two search states (2 × 32 bytes per node).
#
# For the 5M-node network of bench_road_search (without and with restriction pairs,
# each with the spine overlay), starts the server and sends ROUTES (default 200)
# PlanRoute trips of about KM (default 330) km over 8 gRPC connections at once, the
# first 8 together; then, after 10 s idle, reads /proc/PID/status and
# /proc/PID/smaps_rollup and prints them beside the file sizes, the bound and the verdict.
# Usage: TORVO_BENCH_ROAD_DIR=/work/benchdata/road bench/server_memory.sh [BUILD_DIR]
#        (a non-sanitized build with the benchmarks; the network files are those
#        bench_road_search keeps in TORVO_BENCH_ROAD_DIR, written by it when missing:
#        about 1.4 GB; TORVO_BENCH_ROAD_SIDE as there)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-rel}" && pwd)
dir=${TORVO_BENCH_ROAD_DIR:?set TORVO_BENCH_ROAD_DIR to a folder for the network files (about 1.4 GB)}
side=${TORVO_BENCH_ROAD_SIDE:-2236}
routes=${ROUTES:-200}
km=${KM:-330}
connections=8
idle_s=10
. "$root/bench/servers.sh"

mib() { awk -v b="$1" 'BEGIN {printf "%.0f MiB", b / 1048576}'; }
status_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# Resident kB of the mappings of one file.
file_rss_kb() {
  awk -v f="$2" '$1 ~ /^[0-9a-f]+-[0-9a-f]+$/ {mine = ($NF == f)} mine && $1 == "Rss:" {s += $2} END {print s + 0}' \
    "/proc/$1/smaps"
}

mkdir -p "$dir"
plain=$dir/torvo_bench_road_$side.bin
restricted=$dir/torvo_bench_road_restricted_$side.bin
overlay=$dir/torvo_bench_road_overlay_$side.bin
if [ ! -f "$plain" ] || [ ! -f "$restricted" ] || [ ! -f "$overlay" ]; then
  echo "writing the network files into $dir (bench_road_search's spine benchmark)"
  TORVO_BENCH_ROAD_DIR=$dir TORVO_BENCH_ROAD_SIDE=$side "$build/bench/bench_road_search" \
    --benchmark_filter='^BM_SpineRoute/km:30/profile:1/' > /dev/null
fi
# The lattice of bench_road_search: 5° × 5° from 45° N, 5° E.
nodes=$(od -An -tu4 -j8 -N4 "$plain" | tr -d ' ')
states=$((2 * 32 * nodes))

for graph in "$plain" "$restricted"; do
  port=$(free_port)
  NO_COLOR=1 TORVO_LOG=warn "$build/router-service/torvo-router-server" --listen "127.0.0.1:$port" \
    --compute-node http://127.0.0.1:1 --spine-global-graph "$graph" --spine-overlay "$overlay" \
    > "$tmp/server.log" 2>&1 &
  pid=$!; pids+=("$pid")
  wait_port "$port" 120 || { echo "server did not start:"; cat "$tmp/server.log"; exit 1; }
  start_rss=$(status_kb "$pid" VmRSS) start_anon=$(status_kb "$pid" RssAnon)

  echo "== $(basename "$graph") ($nodes nodes)"
  /usr/bin/python3 "$root/bench/long_routes.py" "$port" 45 5 5 "$km" "$connections" "$routes" | sed 's/^/  /'
  sleep "$idle_s"

  files=$(( $(stat -c %s "$graph") + $(stat -c %s "$overlay") ))
  bound=$((files + states))
  rss=$(( $(status_kb "$pid" VmRSS) * 1024 ))
  echo "  after start:        VmRSS $(mib $((start_rss * 1024))), RssAnon $(mib $((start_anon * 1024)))"
  echo "  peak:               VmHWM $(mib $(( $(status_kb "$pid" VmHWM) * 1024 )))"
  echo "  after ${idle_s} s idle:   VmRSS $(mib "$rss"), RssAnon $(mib $(( $(status_kb "$pid" RssAnon) * 1024 ))), RssFile $(mib $(( $(status_kb "$pid" RssFile) * 1024 ))), RssShmem $(mib $(( $(status_kb "$pid" RssShmem) * 1024 )))"
  echo "  smaps_rollup:       $(awk '$1 ~ /^(Rss|Pss_Anon|Pss_File|Anonymous|Private_Dirty|AnonHugePages):$/ {printf "%s %.0f MiB  ", $1, $2 / 1024}' "/proc/$pid/smaps_rollup")"
  echo "  mapped files:       graph $(mib "$(stat -c %s "$graph")") ($(mib $(( $(file_rss_kb "$pid" "$graph") * 1024 ))) resident), overlay $(mib "$(stat -c %s "$overlay")") ($(mib $(( $(file_rss_kb "$pid" "$overlay") * 1024 ))) resident)"
  if [ "$rss" -le "$bound" ]; then verdict="within, $(mib $((bound - rss))) to spare"; else verdict="OVER by $(mib $((rss - bound)))"; fi
  echo "  bound:              files $(mib "$files") + 2 states $(mib "$states") = $(mib "$bound"): VmRSS $verdict"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done

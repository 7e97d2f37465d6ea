#!/usr/bin/env bash
# How torvo-router-server treats clients that go away, reuse stream ids, hold large
# requests open or never read their answers, for one or two server binaries in one run
# (e.g. the server before and after a change), each on the same synthetic map. Every case
# starts each server afresh, one after the other, and prints a line per server after the
# case's goals:
#   fin             CALLS (default 32) PlanRouteV2 calls through WAYPOINTS (default 90)
#                   waypoints on one connection, then the client's FIN: server CPU seconds
#                   in the 0.3-1.8 s after it;
#   reuse           HEADERS on stream 1 after streams 1 and 3 finished;
#   memory          CONNECTIONS (default 100) connections x 8 unfinished 4 MiB requests:
#                   RSS growth, a small call meanwhile, RSS 10 s after they closed (2 rounds);
#   starve-silent,  one client holds 4 connections x 2 streams declaring 4 MiB and sends
#   starve-trickle  200 KB of each, then nothing or 1 KiB/s per stream: another client's
#                   small PlanRoute and valid 4 MiB PlanRouteV2 meanwhile;
#   streams         4000 unfinished 4 MiB requests on one connection: RSS and VmSize
#                   growth, a small call on another connection meanwhile;
#   connections     100 connections x 100 such requests: RSS growth, RSS 10 s after (2 rounds);
#   window0         150 PlanRouteV2 calls through 40 waypoints on one connection that grants
#                   no window for the answers: RSS growth, other clients' calls meanwhile;
#   big             16 valid 4 MiB PlanRouteV2 calls at once on one grpcio channel;
#   cheap           StopNavigation calls/s under h2load at 1x10, 10x10 and 100x10
#                   connections x streams, REQUESTS (default 100,000) calls per run, ROUNDS
#                   (default 5) runs per server alternating, both servers running.
# Every wait for an answer ends after 30 s ("no answer in 30 s"). A run of every case takes
# about 5 minutes per server (a server that starves the 4 MiB call waits 30 s in each
# starvation case; one that runs all 150 unread calls keeps the window0 case busy a
# minute). The memory cases load the server with up to 10,000 streams: a server that maps
# room for every declared message takes 40 GB of address space and 0.7 GB of RSS
# meanwhile, one with a request budget per connection 3.3 GB of RSS.
# Usage: bench/transport_limits.sh [BUILD_DIR] [OTHER_SERVER_BINARY]
#        (non-sanitized builds; the map is written by BUILD_DIR's torvo-demo-data;
#        CASES="starve-silent cheap" runs only those cases; needs h2load for cheap)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-rel}" && pwd)
calls=${CALLS:-32}
waypoints=${WAYPOINTS:-90}
connections=${CONNECTIONS:-100}
requests=${REQUESTS:-100000}
rounds=${ROUNDS:-5}
cases=${CASES:-fin reuse memory starve-silent starve-trickle streams connections window0 big cheap}
. "$root/bench/servers.sh"

out=$("$build/tools/testdata/torvo-demo-data" "$tmp/data" 300 300 2>/dev/null)
area=$(sed -n 's/^area *lat \([^.]*\.[0-9]*\)\.\.\([^ ]*\) lon \([^.]*\.[0-9]*\)\.\.\(.*\)$/\1,\2,\3,\4/p' <<< "$out")

servers=("$build/router-service/torvo-router-server")
[ $# -ge 2 ] && servers+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")
# A server's name in the figures: the commit its build folder's sources are at.
label() {
  local src
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$(dirname "$(dirname "$1")")/CMakeCache.txt" 2>/dev/null || true)
  git -C "${src:-/}" rev-parse --short HEAD 2>/dev/null || basename "$(dirname "$(dirname "$1")")"
}
labels=()
for s in "${servers[@]}"; do labels+=("$(label "$s")"); done
echo "servers: $(for i in "${!servers[@]}"; do printf '%s = %s  ' "${labels[$i]}" "${servers[$i]}"; done)"

start_server() {
  port=$(free_port)
  NO_COLOR=1 TORVO_LOG=warn "$1" --listen "127.0.0.1:$port" --compute-node http://127.0.0.1:1 \
    --spine-global-graph "$tmp/data/global_routing_graph.bin" --spine-overlay "$tmp/data/spine_overlay_v1.bin" \
    --charger-overlay "$tmp/data/charger-overlay.json" > "$tmp/server-$port.log" 2>&1 &
  pid=$!; pids+=("$pid")
  wait_port "$port" || { echo "server did not start:"; cat "$tmp/server-$port.log"; exit 1; }
}
stop_server() { kill "$1"; wait "$1" 2>/dev/null || true; }

client=$root/bench/transport_limits.py
# each TITLE GOALS CASE [ARGUMENTS]: the title and the goals, then the client's case against
# every server.
each() {
  echo "== $1 (goals: $2)"; shift 2
  for i in "${!servers[@]}"; do
    start_server "${servers[$i]}"
    /usr/bin/python3 "$client" "$1" "$port" "$pid" "$area" "${@:2}" | sed "s/^/  ${labels[$i]}  /" ||
      echo "  ${labels[$i]}  the client failed"
    stop_server "$pid"
  done
}

cheap() {
  echo "== StopNavigation calls/s under h2load, $requests calls per run, $rounds runs per server alternating" \
       "(goals: no fewer than the server's before the change)"
  local ports=() spids=() order=() shape i r result
  declare -A rate cpu
  for i in "${!servers[@]}"; do
    start_server "${servers[$i]}"
    ports+=("$port"); spids+=("$pid")
    grpc_load "$port" 10 10 20000 > /dev/null  # warm-up
  done
  for shape in "1 10" "10 10" "100 10"; do
    set -- $shape
    for r in $(seq 1 "$rounds"); do
      # The first server goes first in odd rounds, last in even ones.
      order=("${!servers[@]}")
      [ $(( r % 2 )) -eq 0 ] && order=($(printf '%s\n' "${order[@]}" | tac))
      for i in "${order[@]}"; do
        if ! result=$(measure "${spids[$i]}" grpc_load "${ports[$i]}" "$1" "$2" "$requests"); then
          echo "$result"; exit 1
        fi
        rate[$i,$r]=${result% *}; cpu[$i,$r]=${result#* }
      done
    done
    for i in "${!servers[@]}"; do
      local runs="" cpus=""
      for r in $(seq 1 "$rounds"); do runs+=" ${rate[$i,$r]}"; cpus+=" ${cpu[$i,$r]}"; done
      median[$i]=$(tr ' ' '\n' <<< "$runs" | sed '/^$/d' | sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
      printf '  %-7s %-9s%s calls/s, median %s; server CPU%s us/call\n' "$1x$2" "${labels[$i]}" "$runs" \
        "${median[$i]}" "$cpus"
    done
    [ ${#servers[@]} -eq 2 ] && awk -v a="${median[0]}" -v b="${median[1]}" -v la="${labels[0]}" -v lb="${labels[1]}" \
      'BEGIN {printf "  %-7s %s / %s of the medians: %.2fx\n", "", la, lb, a / b}'
  done
  for p in "${spids[@]}"; do stop_server "$p"; done
}

median=()
for case in $cases; do
  case $case in
    fin) each "$calls long calls, then FIN" "CPU 0.3-1.8 s after the FIN < 0.15 s: the calls are abandoned" \
           fin "$calls" "$waypoints" ;;
    reuse) each "a reused stream id" "GOAWAY PROTOCOL_ERROR or STREAM_CLOSED" reuse ;;
    memory) goals="RSS <= +96 MB, a small call < 1 s, 10 s after they closed RSS within 16 MB of before"
      each "$connections connections x 8 unfinished 4 MiB requests" "$goals" memory "$connections" 8 2 ;;
    starve-silent|starve-trickle)
      goals="another client's 4 MiB PlanRouteV2 within 15 s, aim 2 s; a small PlanRoute within 1 s"
      each "4 connections x 2 streams declaring 4 MiB, ${case#starve-} after 200 KB" "$goals" starve "${case#starve-}" ;;
    streams) goals="RSS <= +48 MB, VmSize <= +1024 MB, a call on another connection within 1 s"
      each "4000 unfinished 4 MiB requests on one connection" "$goals" memory 1 4000 1 ;;
    connections) goals="RSS <= +128 MB, 10 s after they closed RSS within 16 MB of before"
      each "100 connections x 100 unfinished 4 MiB requests" "$goals" memory 100 100 2 ;;
    window0) goals="RSS <= +64 MB, other clients' calls within 1 s"
      each "150 PlanRouteV2 calls through 40 waypoints on a connection that grants no window" "$goals" window0 150 40 ;;
    big) each "16 valid 4 MiB PlanRouteV2 calls at once on one grpcio channel" "all OK within 30 s" big 16 ;;
    cheap) cheap ;;
    *) echo "unknown case $case"; exit 1 ;;
  esac
done

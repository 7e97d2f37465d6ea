#!/usr/bin/env bash
# How torvo-router-server treats clients that go away, reuse stream ids or hold large
# requests open, for one or two server binaries in one run (e.g. the server before and
# after a change), each on the same synthetic map:
#   - CALLS (default 32) PlanRouteV2 calls through WAYPOINTS (default 90) waypoints on one
#     connection, then the client's FIN: server CPU seconds in the 0.3-1.8 s after it
#     (goal < 0.15 s: the calls are abandoned);
#   - HEADERS on stream 1 after streams 1 and 3 finished (goal: GOAWAY PROTOCOL_ERROR or
#     STREAM_CLOSED);
#   - CONNECTIONS (default 100) connections, each with 8 unfinished 4 MiB requests: RSS
#     growth (goal <= 96 MB), a small call on a new connection meanwhile (goal < 1 s),
#     and RSS 10 s after they closed (goal within 16 MB of before), in two rounds.
# Usage: bench/transport_limits.sh [BUILD_DIR] [OTHER_SERVER_BINARY]
#        (a non-sanitized build; the map is written by BUILD_DIR's torvo-demo-data)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-rel}" && pwd)
calls=${CALLS:-32}
waypoints=${WAYPOINTS:-90}
connections=${CONNECTIONS:-100}
. "$root/bench/servers.sh"

out=$("$build/tools/testdata/torvo-demo-data" "$tmp/data" 300 300 2>/dev/null)
area=$(sed -n 's/^area *lat \([^.]*\.[0-9]*\)\.\.\([^ ]*\) lon \([^.]*\.[0-9]*\)\.\.\(.*\)$/\1,\2,\3,\4/p' <<< "$out")

servers=("$build/router-service/torvo-router-server")
[ $# -ge 2 ] && servers+=("$(cd "$(dirname "$2")" && pwd)/$(basename "$2")")
start_server() {
  port=$(free_port)
  NO_COLOR=1 TORVO_LOG=warn "$1" --listen "127.0.0.1:$port" --compute-node http://127.0.0.1:1 \
    --spine-global-graph "$tmp/data/global_routing_graph.bin" --spine-overlay "$tmp/data/spine_overlay_v1.bin" \
    --charger-overlay "$tmp/data/charger-overlay.json" > "$tmp/server.log" 2>&1 &
  pid=$!; pids+=("$pid")
  wait_port "$port" || { echo "server did not start:"; cat "$tmp/server.log"; exit 1; }
}
stop_server() { kill "$pid"; wait "$pid" 2>/dev/null || true; }

client=$root/bench/transport_limits.py
for server in "${servers[@]}"; do
  echo "== $server"
  start_server "$server"
  echo "  $calls long calls, then FIN: $(/usr/bin/python3 "$client" fin "$port" "$pid" "$area" "$calls" "$waypoints")"
  echo "  $(/usr/bin/python3 "$client" reuse "$port")"
  stop_server
  start_server "$server"
  /usr/bin/python3 "$client" memory "$port" "$pid" "$area" "$connections" 8 | sed "s/^/  /"
  stop_server
done

#!/usr/bin/env bash
# Serving-core figures, side by side in one run on 127.0.0.1:
#   - StopNavigation calls/s of torvo-router-server and of the stock gRPC C++ async
#     server (Debian's libgrpc++, every method answered with an empty message) under
#     h2load at 10 connections x 10 streams and 1 x 10;
#   - server CPU (user + system) per call, beside nghttpd's per request for an empty file;
#   - torvo-router-server's RSS growth over 150,000 calls on one connection, and while
#     25 unfinished 4 MiB requests are held open on one connection.
# Usage: bench/serving_core.sh [BUILD_DIR]   (a non-sanitized build with the benchmarks:
#        cmake -DTORVO_SANITIZE=OFF -DTORVO_BUILD_BENCH=ON; needs h2load, nghttpd, libgrpc++)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-rel}" && pwd)
requests=${REQUESTS:-200000}
. "$root/bench/servers.sh"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

"$build/tools/testdata/torvo-demo-data" "$tmp/data" 100 100 > /dev/null
mkdir -p "$tmp/www" && : > "$tmp/www/empty"

torvo_port=$(free_port)
NO_COLOR=1 TORVO_LOG=warn "$build/router-service/torvo-router-server" --listen "127.0.0.1:$torvo_port" \
  --compute-node http://127.0.0.1:1 --spine-global-graph "$tmp/data/global_routing_graph.bin" \
  --spine-overlay "$tmp/data/spine_overlay_v1.bin" --charger-overlay "$tmp/data/charger-overlay.json" \
  > "$tmp/torvo.log" 2>&1 &
torvo_pid=$!; pids+=("$torvo_pid")
stock_port=$(free_port)
"$build/bench/bench_stock_grpc_server" "$stock_port" > /dev/null 2>&1 &
stock_pid=$!; pids+=("$stock_pid")
nghttpd_port=$(free_port)
nghttpd --no-tls -d "$tmp/www" "$nghttpd_port" > /dev/null 2>&1 &
nghttpd_pid=$!; pids+=("$nghttpd_pid")
wait_port "$torvo_port" && wait_port "$stock_port" && wait_port "$nghttpd_port"

get_load() {  # port connections streams requests
  h2load -n "$4" -c "$2" -m "$3" -t "$(( $2 < 4 ? $2 : 4 ))" "http://127.0.0.1:$1/empty"
}

for port in "$torvo_port" "$stock_port"; do grpc_load "$port" 10 10 20000 > /dev/null; done  # warm-up
get_load "$nghttpd_port" 10 10 20000 > /dev/null

echo "StopNavigation, $requests calls per run (calls/s, server CPU us/call)"
for shape in "10 10" "1 10"; do
  set -- $shape
  read -r t_rate t_cpu < <(measure "$torvo_pid" grpc_load "$torvo_port" "$1" "$2" "$requests")
  read -r s_rate s_cpu < <(measure "$stock_pid" grpc_load "$stock_port" "$1" "$2" "$requests")
  read -r n_rate n_cpu < <(measure "$nghttpd_pid" get_load "$nghttpd_port" "$1" "$2" "$requests")
  awk -v c="$1x$2" -v tr="$t_rate" -v tc="$t_cpu" -v sr="$s_rate" -v sc="$s_cpu" -v nr="$n_rate" -v nc="$n_cpu" 'BEGIN {
    printf "  %-6s torvo %8d/s %6.2f us | stock gRPC %8d/s %6.2f us | ratio %.2fx | nghttpd empty file %8d/s %6.2f us | cpu vs nghttpd %.2fx\n",
           c, tr, tc, sr, sc, tr / sr, nr, nc, tc / nc }'
done

# Memory on one connection.
grpc_load "$torvo_port" 1 10 10000 > /dev/null
before=$(rss_kb "$torvo_pid")
grpc_load "$torvo_port" 1 10 150000 > /dev/null
after=$(rss_kb "$torvo_pid")
echo "RSS growth over 150,000 calls on one connection: $(( (after - before) / 1024 )) MiB ($before kB -> $after kB; goal < 4 MB)"

before=$(rss_kb "$torvo_pid")
/usr/bin/python3 "$root/bench/unfinished_requests.py" "$torvo_port" \
  /torvo_router.TorvoEvRoutingService/PlanRouteV2 25 "$tmp/held" &
held_pid=$!; pids+=("$held_pid")
for _ in $(seq 1 600); do [ -s "$tmp/held" ] && break; sleep 0.1; done
after=$(rss_kb "$torvo_pid")
echo "RSS growth with 25 unfinished 4 MiB requests on one connection: $(( (after - before) / 1024 )) MiB" \
     "($(( $(cat "$tmp/held") / 1048576 )) MiB of bodies accepted; goal < 48 MB)"

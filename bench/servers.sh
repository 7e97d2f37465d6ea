# Shared by the benchmark scripts that start servers on 127.0.0.1 (sourced, not run):
# a temp folder $tmp and a list of started processes $pids, both cleaned up on exit,
# helpers to pick a free port and wait until a server listens on it, a process's CPU
# seconds, and h2load's StopNavigation load with its calls/s and CPU per call.
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# wait_port PORT [SECONDS]: whether something accepts connections on PORT within
# SECONDS (default 30).
wait_port() {
  for _ in $(seq 1 $(( ${2:-30} * 20 ))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# CPU seconds (user + system) of a process so far.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{print ($14 + $15) / hz}' "/proc/$1/stat"; }

# h2load's StopNavigation calls, each with an empty message (5 bytes of gRPC framing).
printf '\0\0\0\0\0' > "$tmp/empty-request"
grpc_load() {  # port connections streams requests
  h2load -n "$4" -c "$2" -m "$3" -t "$(( $2 < 4 ? $2 : 4 ))" -H 'content-type: application/grpc' \
    -H 'te: trailers' -d "$tmp/empty-request" "http://127.0.0.1:$1/torvo_router.TorvoEvRoutingService/StopNavigation"
}
# Prints "calls/s cpu_us_per_call" for one h2load run against the process `pid`.
measure() {  # pid load-function port connections streams requests
  local pid=$1 before after out rate ok
  before=$(cpu_s "$pid")
  out=$("$2" "$3" "$4" "$5" "$6")
  after=$(cpu_s "$pid")
  rate=$(sed -n 's/^finished in [^,]*, \([0-9.]*\) req\/s.*/\1/p' <<< "$out")
  ok=$(sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' <<< "$out")
  if [ -z "$rate" ] || [ "${ok:-0}" -ne "$6" ]; then echo "h2load failed:"; echo "$out"; exit 1; fi
  awk -v r="$rate" -v a="$after" -v b="$before" -v n="$ok" 'BEGIN {printf "%.0f %.2f\n", r, (a - b) * 1e6 / n}'
}

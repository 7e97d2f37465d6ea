# Shared by the benchmark scripts that start servers on 127.0.0.1 (sourced, not run):
# a temp folder $tmp and a list of started processes $pids, both cleaned up on exit,
# and helpers to pick a free port and wait until a server listens on it.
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

# Shared by the benchmark scripts that measure the server beside the same server at an
# older commit on the benchmarks' large networks (sourced, not run).

# build_binaries BUILD_DIR: sets server and writer to BUILD_DIR's torvo-router-server and
# torvo-bench-network, and ends the script when one is missing.
build_binaries() {
  server=$1/router-service/torvo-router-server
  writer=$1/tools/testdata/torvo-bench-network
  for f in "$server" "$writer"; do
    [ -x "$f" ] || { echo "missing $f: build the server and torvo-bench-network in $1 first"; exit 1; }
  done
}

# build_baseline ROOT COMMIT DIR JOBS: builds COMMIT's torvo-router-server once in a
# detached git worktree of the repository at ROOT (DIR/src) into DIR/build (Release,
# tests and benchmarks off), with JOBS parallel jobs, and reuses it when it is there.
# Sets baseline_server to its path.
build_baseline() {
  local root=$1 commit=$2 dir=$3 jobs=$4
  local src=$dir/src build=$dir/build
  baseline_server=$build/router-service/torvo-router-server
  [ -x "$baseline_server" ] && return 0
  if [ ! -d "$src" ]; then
    git -C "$root" worktree prune
    git -C "$root" worktree add --detach "$src" "$commit"
  fi
  echo "building the $commit baseline in $build"
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVO_BUILD_TESTS=OFF -DTORVO_BUILD_BENCH=OFF \
    > /dev/null
  cmake --build "$build" -j"$jobs" --target torvo-router-server > /dev/null
}

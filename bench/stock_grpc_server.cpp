// The stock gRPC C++ async server as a process of its own, for bench/serving_core.sh:
// answers every method with an empty message until killed.
// Usage: bench_stock_grpc_server PORT [THREADS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "stock_grpc_server.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [THREADS]\n", argv[0]);
    return 2;
  }
  const int threads = argc > 2 ? std::atoi(argv[2]) : static_cast<int>(std::thread::hardware_concurrency());
  bench::StockServer server(threads, [] {}, std::atoi(argv[1]));
  std::printf("listening on %u\n", server.port());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

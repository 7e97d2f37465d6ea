// Unary gRPC calls per second through our server layer, measured from outside with
// h2load (8 connections x 16 concurrent streams), and the same empty method served by
// the stock gRPC C++ async server when libgrpc++ is available.
//
// Each benchmark runs h2load once against a server in this process and reports
// calls_per_s and latency percentiles (microseconds) from h2load's per-request log.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "grpc_h2/server.hpp"

#ifdef TORVO_HAVE_GRPCPP
#include "stock_grpc_server.hpp"
#endif

namespace {

constexpr int kServerThreads = 4;
constexpr int kRequests = 400000;
constexpr const char* kPath = "/bench.Bench/Empty";

std::atomic<long> g_calls{0};

// CPU seconds used by this process (every thread), so by the server under test.
double process_cpu_s() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct H2loadResult {
  bool ok = false;
  double server_cpu_s = 0;
  double calls_per_s = 0;
  long succeeded = 0;
  std::vector<double> latencies_us;
  std::string output;
};

// Runs h2load with an empty gRPC request message (five zero bytes) as the body.
H2loadResult run_h2load(std::uint16_t port, int requests) {
  char dir[] = "/tmp/bench_grpc_XXXXXX";
  H2loadResult r;
  if (!mkdtemp(dir)) return r;
  const std::string body = std::string(dir) + "/body";
  const std::string log = std::string(dir) + "/log";
  std::ofstream(body, std::ios::binary).write("\0\0\0\0\0", 5);
  const std::string cmd = "h2load -n " + std::to_string(requests) +
                          " -c 8 -m 16 -t 4 -H 'content-type: application/grpc' -H 'te: trailers' -d " + body +
                          " --log-file=" + log + " http://127.0.0.1:" + std::to_string(port) + kPath + " 2>&1";
  const double cpu_before = process_cpu_s();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int rc = pclose(p);
  r.server_cpu_s = process_cpu_s() - cpu_before;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("finished in ", 0) == 0) {
      const auto comma = line.find(", ");
      if (comma != std::string::npos) r.calls_per_s = std::stod(line.substr(comma + 2));
    }
    if (line.rfind("requests: ", 0) == 0) {
      const auto pos = line.find(" succeeded");
      const auto start = line.rfind(", ", pos);
      if (pos != std::string::npos && start != std::string::npos)
        r.succeeded = std::stol(line.substr(start + 2, pos - start - 2));
    }
  }
  std::ifstream lf(log);
  for (std::string line; std::getline(lf, line);) {
    // start time, status, duration in microseconds
    std::istringstream f(line);
    double start = 0, duration = 0;
    int status = 0;
    if (f >> start >> status >> duration) r.latencies_us.push_back(duration);
  }
  std::remove(body.c_str());
  std::remove(log.c_str());
  rmdir(dir);
  std::sort(r.latencies_us.begin(), r.latencies_us.end());
  r.ok = rc == 0 && r.calls_per_s > 0;
  return r;
}

void report(benchmark::State& state, const H2loadResult& r, long served) {
  if (!r.ok) {
    state.SkipWithError(("h2load failed: " + r.output).c_str());
    return;
  }
  auto pct = [&](double q) {
    if (r.latencies_us.empty()) return 0.0;
    return r.latencies_us[std::min(r.latencies_us.size() - 1, static_cast<std::size_t>(q * r.latencies_us.size()))];
  };
  state.counters["calls_per_s"] = r.calls_per_s;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p90_us"] = pct(0.90);
  state.counters["p99_us"] = pct(0.99);
  state.counters["served"] = static_cast<double>(served);
  // Server CPU per call does not depend on how busy the rest of the machine is.
  state.counters["cpu_us_per_call"] = served > 0 ? r.server_cpu_s * 1e6 / static_cast<double>(served) : 0.0;
  state.counters["http_2xx"] = static_cast<double>(r.succeeded);
}

// ---- our server: one unary method with an empty answer

class EmptyCall final : public grpc_h2::Call {
 public:
  std::optional<std::string> decode(std::string_view) override { return std::nullopt; }
  asio::awaitable<grpc_h2::Answer> run(grpc_h2::Metadata, support::CancelToken) override {
    ++g_calls;
    co_return grpc_h2::Answer::message(grpc_h2::EncodedMessage{});
  }
};

class EmptyService final : public grpc_h2::Service {
 public:
  std::unique_ptr<grpc_h2::Call> dispatch(std::string_view path) const override {
    if (path == kPath) return std::make_unique<EmptyCall>();
    return nullptr;
  }
};

void BM_TorvoUnaryEmpty(benchmark::State& state) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  grpc_h2::Server server(io);
  server.add_service("bench.Bench", std::make_shared<EmptyService>());
  if (!server.bind("127.0.0.1", 0).ok()) {
    state.SkipWithError("bind failed");
    return;
  }
  asio::co_spawn(io, server.serve(), asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < kServerThreads; ++i) pool.emplace_back([&] { io.run(); });
  run_h2load(server.port(), 20000);  // warm-up
  g_calls = 0;
  H2loadResult r;
  for (auto _ : state) r = run_h2load(server.port(), kRequests);
  report(state, r, g_calls.load());
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
}
BENCHMARK(BM_TorvoUnaryEmpty)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef TORVO_HAVE_GRPCPP
void BM_StockGrpcUnaryEmpty(benchmark::State& state) {
  bench::StockServer server(kServerThreads, [] { ++g_calls; });
  run_h2load(server.port(), 20000);  // warm-up
  g_calls = 0;
  H2loadResult r;
  for (auto _ : state) r = run_h2load(server.port(), kRequests);
  report(state, r, g_calls.load());
}
BENCHMARK(BM_StockGrpcUnaryEmpty)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();

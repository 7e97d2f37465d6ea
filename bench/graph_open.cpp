// Opening a large road graph file: version 6 with embedded reverse adjacency and
// main-component bit set (used in place) against version 3 (both computed at open).
//
// TORVO_BENCH_GRAPH_SIDE sets the lattice side (default 2236, about 5 M nodes). The
// files are written by a child process, so this process's peak RSS reflects opening
// only; run one benchmark per process (--benchmark_filter=V6 or =V3) to see each
// version's peak. Counters: anon_mb is the anonymous memory held by the open graph
// (owned reverse adjacency, member list, restrictions); peak_rss_mb also counts the
// file pages touched through the mapping.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "brevane_routing/graph.hpp"
#include "support/log.hpp"
#include "testdata/graph_writer.hpp"

namespace {

using brevane_routing::graph::MappedGraph;

std::uint32_t side() {
  const char* v = std::getenv("TORVO_BENCH_GRAPH_SIDE");
  return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 2236;
}

// Named after the benchmark process (the writer runs in a child with another id).
std::string path_of(std::uint32_t version) {
  static const std::string stem =
      (std::filesystem::temp_directory_path() / ("torvo_bench_open_" + std::to_string(::getpid()))).string();
  return stem + "_v" + std::to_string(version) + ".bin";
}

// Writes both files once, from a child process.
void ensure_files() {
  static const bool done = [] {
    path_of(3);
    const pid_t child = ::fork();
    if (child == 0) {
      testdata::SyntheticOptions o;
      o.rows = side();
      o.cols = side();
      o.seed = 42;
      auto b = testdata::synthetic_network(o);
      const bool ok = b.write(path_of(6), {.version = 6}).ok() && b.write(path_of(3), {.version = 3}).ok();
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    std::atexit([] {
      std::filesystem::remove(path_of(6));
      std::filesystem::remove(path_of(3));
    });
    return true;
  }();
  (void)done;
}

double status_mb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0.0;
}

void open_version(benchmark::State& state, std::uint32_t version) {
  ensure_files();
  const std::string path = path_of(version);
  const double anon_before = status_mb("RssAnon");
  double anon_held = 0.0;
  std::uint64_t size = 0;
  for (auto _ : state) {
    auto g = MappedGraph::open(path);
    if (!g.ok()) {
      state.SkipWithError(g.error().joined().c_str());
      return;
    }
    state.PauseTiming();
    anon_held = status_mb("RssAnon") - anon_before;
    size = g->file_size();
    state.ResumeTiming();
  }
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["anon_mb"] = anon_held;
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["file_mb"] = static_cast<double>(size) / 1048576.0;
}

void BM_OpenGraph_V6Embedded(benchmark::State& state) { open_version(state, 6); }
BENCHMARK(BM_OpenGraph_V6Embedded)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenGraph_V3Computed(benchmark::State& state) { open_version(state, 3); }
BENCHMARK(BM_OpenGraph_V3Computed)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  support::log::init(support::log::Filter::parse("warn").value(), false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

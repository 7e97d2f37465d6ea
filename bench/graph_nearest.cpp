// Nearest-node snaps per second on a large synthetic road network.
//
// TORVO_BENCH_GRAPH_SIDE sets the lattice side (default 2236, about 5 M nodes and
// 20 M edges; the file is written to the temporary directory and removed after opening).
// Query kinds:
//   on_road   points within 50 m of a random node: the common case, settled in the own cell
//   off_road  points 3 km north of the network's northern edge, inside the grid: several
//             cells are searched before the answer is known
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "brevane_routing/graph.hpp"
#include "support/log.hpp"
#include "testdata/graph_writer.hpp"

namespace {

using brevane_routing::graph::MappedGraph;

std::uint32_t side() {
  const char* v = std::getenv("TORVO_BENCH_GRAPH_SIDE");
  return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 2236;
}

// Written in a child process so that the builder's memory never counts against the benchmark.
const MappedGraph& graph() {
  static std::unique_ptr<MappedGraph> g = [] {
    const auto path = (std::filesystem::temp_directory_path() /
                       ("torvo_bench_nearest_" + std::to_string(::getpid()) + ".bin"))
                          .string();
    const pid_t child = ::fork();
    if (child == 0) {
      testdata::SyntheticOptions o;
      o.rows = side();
      o.cols = side();
      o.seed = 42;
      o.grid_cell_size = 0.01f;
      auto b = testdata::synthetic_network(o);
      // Leave 10 km of empty grid around the network so off-road points stay inside it.
      testdata::GridSpec grid = b.grid();
      const auto margin = static_cast<std::uint32_t>(0.1 / grid.cell_size);
      grid.lat0 -= static_cast<float>(margin) * grid.cell_size;
      grid.lon0 -= static_cast<float>(margin) * grid.cell_size;
      grid.rows += 2 * margin;
      grid.cols += 2 * margin;
      b.set_grid(grid);
      ::_exit(b.write(path, {.version = 6}).ok() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    auto r = MappedGraph::open(path);
    std::filesystem::remove(path);
    if (!r.ok()) std::abort();
    return std::make_unique<MappedGraph>(std::move(r).value());
  }();
  return *g;
}

struct Query {
  double lat, lon;
};

std::vector<Query> on_road_queries(const MappedGraph& g, std::size_t count) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::uint32_t> node(0, g.node_count() - 1);
  std::uniform_real_distribution<double> jitter(-0.0004, 0.0004);
  std::vector<Query> q;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t v = node(rng);
    q.push_back({g.node_lat(v) + jitter(rng), g.node_lon(v) + jitter(rng)});
  }
  return q;
}

std::vector<Query> off_road_queries(const MappedGraph& g, std::size_t count) {
  float max_lat = -90.0f, min_lon = 180.0f, max_lon = -180.0f;
  for (std::uint32_t v = 0; v < g.node_count(); ++v) {
    max_lat = std::max(max_lat, g.node_lat(v));
    min_lon = std::min(min_lon, g.node_lon(v));
    max_lon = std::max(max_lon, g.node_lon(v));
  }
  std::mt19937_64 rng(9);
  std::uniform_real_distribution<double> lon(min_lon, max_lon);
  std::vector<Query> q;
  const double three_km = 3000.0 / 111195.0;
  for (std::size_t i = 0; i < count; ++i) q.push_back({max_lat + three_km, lon(rng)});
  return q;
}

void run(benchmark::State& state, const std::vector<Query>& queries) {
  const MappedGraph& g = graph();
  const auto routable = [&](std::uint32_t v) { return g.is_routable(v); };
  std::size_t i = 0;
  std::size_t found = 0;
  double dist = 0.0;
  for (auto _ : state) {
    const Query& q = queries[i++ % queries.size()];
    const auto r = g.find_nearest(q.lat, q.lon, 5000.0, routable);
    benchmark::DoNotOptimize(r);
    if (r) {
      ++found;
      dist += r->dist_m;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["found_pct"] = 100.0 * static_cast<double>(found) / static_cast<double>(state.iterations());
  state.counters["mean_dist_m"] = found ? dist / static_cast<double>(found) : 0.0;
  state.counters["nodes"] = g.node_count();
}

void BM_FindNearest_OnRoad(benchmark::State& state) {
  static const auto q = on_road_queries(graph(), 1 << 16);
  run(state, q);
}
BENCHMARK(BM_FindNearest_OnRoad)->Unit(benchmark::kNanosecond);

void BM_FindNearest_OffRoad3km(benchmark::State& state) {
  static const auto q = off_road_queries(graph(), 1 << 12);
  run(state, q);
}
BENCHMARK(BM_FindNearest_OffRoad3km)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  support::log::init(support::log::Filter::parse("warn").value(), false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Route search throughput and short-route latency on synthetic lattice networks.
//
// Sizes: TORVO_BENCH_NODES_SIDE (default 1000, i.e. about 1 M nodes) for the large
// graph; a 250 x 250 graph is always measured too, to show latency against size.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "brevane_routing/router.hpp"
#include "testdata/graph_writer.hpp"

namespace {

using brevane_routing::graph::MappedGraph;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
namespace router = brevane_routing::router;

std::uint32_t large_side() {
  const char* v = std::getenv("TORVO_BENCH_NODES_SIDE");
  return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 1000;
}

struct Fixture {
  std::uint32_t side;
  std::unique_ptr<MappedGraph> graph;
};

// Graphs are written once per size and kept open for the whole run.
const Fixture& graph_of_side(std::uint32_t side) {
  static std::map<std::uint32_t, Fixture> cache;
  auto it = cache.find(side);
  if (it != cache.end()) return it->second;
  const auto path = (std::filesystem::temp_directory_path() / ("torvo_bench_graph_" + std::to_string(side) + ".bin")).string();
  testdata::SyntheticOptions o;
  o.rows = side;
  o.cols = side;
  o.seed = 42;
  auto builder = testdata::synthetic_network(o);
  if (!builder.write(path).ok()) std::abort();
  auto g = MappedGraph::open(path);
  if (!g.ok()) std::abort();
  std::filesystem::remove(path);
  return cache.emplace(side, Fixture{side, std::make_unique<MappedGraph>(std::move(g).value())}).first->second;
}

const RoutingProfile& profile_of(int which) {
  static const RoutingProfile ev{EvProfile::from_config(brevane_routing::config::EvConfig::defaults())};
  static const RoutingProfile car{CarProfile::car_short()};
  return which == 0 ? ev : car;
}

enum Variant { kBidirectional = 0, kEdgeBased = 1, kTriples = 2 };

router::RouteOutcome run(int variant, const MappedGraph& g, std::uint32_t a, std::uint32_t b,
                         const RoutingProfile& p, std::uint64_t budget) {
  switch (variant) {
    case kEdgeBased: return router::find_route_edge_based(g, a, b, p, budget, std::nullopt);
    case kTriples: return router::find_route_osm_triples(g, a, b, p, budget, std::nullopt);
    default: return router::find_route_bidirectional(g, a, b, p, budget);
  }
}

// Queries between random lattice nodes `hops` rows apart (hops = 0: anywhere).
std::vector<std::pair<std::uint32_t, std::uint32_t>> queries(std::uint32_t side, std::uint32_t hops, int count) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::uint32_t> any(0, side * side - 1);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  while (static_cast<int>(out.size()) < count) {
    const std::uint32_t a = any(rng);
    std::uint32_t b = any(rng);
    if (hops) {
      const std::uint32_t row = a / side, col = a % side;
      if (row + hops >= side) continue;
      b = (row + hops) * side + col;
    }
    if (a != b) out.push_back({a, b});
  }
  return out;
}

// Removals per second on long random routes: arg0 = variant, arg1 = profile (0 EV, 1 car-short).
void BM_LongRoutes(benchmark::State& state) {
  const auto& f = graph_of_side(large_side());
  const auto qs = queries(f.side, 0, 16);
  const auto& p = profile_of(static_cast<int>(state.range(1)));
  std::uint64_t steps = 0;
  std::size_t i = 0;
  for (auto _ : state) {
    auto [a, b] = qs[i++ % qs.size()];
    auto r = run(static_cast<int>(state.range(0)), *f.graph, a, b, p, 3'000'000);
    // A search stopped by the budget made exactly `budget` removals.
    if (r.ok()) {
      steps += r.value().steps;
    } else if (r.error().kind == router::RouteFindError::Kind::StepLimit) {
      steps += r.error().budget;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["removals/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
  state.counters["nodes"] = f.graph->node_count();
}
BENCHMARK(BM_LongRoutes)
    ->ArgsProduct({{kBidirectional, kEdgeBased, kTriples}, {0, 1}})
    ->ArgNames({"variant", "profile"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(16);

// Latency of a short route (about 1 km) against graph size: arg0 = lattice side.
void BM_ShortRouteBidirectional(benchmark::State& state) {
  const auto& f = graph_of_side(static_cast<std::uint32_t>(state.range(0)));
  const auto qs = queries(f.side, 2, 64);
  const auto& p = profile_of(0);
  std::size_t i = 0;
  for (auto _ : state) {
    auto [a, b] = qs[i++ % qs.size()];
    benchmark::DoNotOptimize(router::find_route_bidirectional(*f.graph, a, b, p, 3'000'000));
  }
  state.counters["nodes"] = f.graph->node_count();
}
BENCHMARK(BM_ShortRouteBidirectional)->Arg(250)->Arg(static_cast<int>(large_side()))->Unit(benchmark::kMicrosecond);

// What a short route would cost if each query allocated and initialised its per-node
// lists (two sides of distance, parent and settled entries), as a plain implementation does.
void BM_PerQueryAllocationBaseline(benchmark::State& state) {
  const auto& f = graph_of_side(static_cast<std::uint32_t>(state.range(0)));
  const std::size_t n = f.graph->node_count();
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      std::vector<double> dist(n, std::numeric_limits<double>::max());
      std::vector<std::int32_t> parent(n, -1);
      std::vector<bool> settled(n, false);
      benchmark::DoNotOptimize(dist.data());
      benchmark::DoNotOptimize(parent.data());
    }
  }
  state.counters["nodes"] = static_cast<double>(n);
}
BENCHMARK(BM_PerQueryAllocationBaseline)->Arg(250)->Arg(static_cast<int>(large_side()))->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// Cluster-level search, candidate pricing, node-to-cluster lookups and overlay
// loading on a synthetic network with a grid overlay.
//
// Size: TORVO_BENCH_OVERLAY_SIDE (default 300, i.e. 90,000 nodes in about 2,500
// clusters of 0.03 degrees).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "brevane_routing/config.hpp"
#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "spine_overlay/overlay.hpp"
#include "spine_overlay/route.hpp"
#include "testdata/graph_writer.hpp"
#include "testdata/spine_writer.hpp"

namespace {

using brevane_routing::graph::MappedGraph;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
using spine_overlay::SpineOverlay;

// Built once and shared by every benchmark in the process. `overlay` is opened against `*graph`,
// and `overlay_path` is kept so that BM_OverlayOpen can reopen the same file.
struct Fixture {
  std::unique_ptr<MappedGraph> graph;
  std::unique_ptr<SpineOverlay> overlay;
  std::string overlay_path;
  std::vector<std::uint32_t> members;  // every skeleton node
};

// Parses the variable as decimal and falls back to 300 when it is unset. Rows and columns both use
// it, so 300 gives 300 × 300 = 90,000 nodes. A non-numeric value parses to 0.
std::uint32_t side() {
  const char* v = std::getenv("TORVO_BENCH_OVERLAY_SIDE");
  return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : 300;
}

const Fixture& fixture() {
  // A function-local static initialised by a lambda: the first benchmark to call this pays the
  // build, and later calls reuse it. Any failed step aborts, because no benchmark can run without
  // the data.
  static const Fixture f = [] {
    Fixture fx;
    const auto dir = std::filesystem::temp_directory_path();
    const std::string graph_path = (dir / "torvo_bench_spine_graph.bin").string();
    fx.overlay_path = (dir / "torvo_bench_spine_overlay.bin").string();
    testdata::SyntheticOptions o;
    o.rows = side();
    o.cols = side();
    o.seed = 7;
    const testdata::GraphBuilder builder = testdata::synthetic_network(o);
    if (!builder.write(graph_path).ok()) std::abort();
    auto g = MappedGraph::open(graph_path);
    if (!g.ok()) std::abort();
    // The graph sits behind a unique_ptr, so its address does not change when `fx` is returned
    // into `f`. The overlay is opened with that address below.
    fx.graph = std::make_unique<MappedGraph>(std::move(g).value());
    // The overlay spec comes from the same builder as the graph, so cluster members are node ids
    // of that graph.
    const testdata::SpineOverlaySpec spec = testdata::synthetic_overlay(builder, {.cluster_size_deg = 0.03});
    if (!testdata::write_spine_overlay(fx.overlay_path, spec).ok()) std::abort();
    auto ov = SpineOverlay::open(fx.overlay_path, *fx.graph);
    if (!ov.ok()) std::abort();
    fx.overlay = std::make_unique<SpineOverlay>(std::move(ov).value());
    // Flattens the members of every cluster in cluster order. A node listed in two clusters would
    // appear twice.
    for (const auto& c : spec.clusters) fx.members.insert(fx.members.end(), c.members.begin(), c.members.end());
    // Only the graph file is deleted after mapping. The overlay file must stay on disk for
    // BM_OverlayOpen.
    std::filesystem::remove(graph_path);
    return fx;
  }();
  return f;
}

// 0 gives the default EV profile, 1 gives car_short, and any other value gives the EV profile
// avoiding tolls in the five listed country codes. profile_name uses the same numbering.
RoutingProfile profile_of(int which) {
  switch (which) {
    case 0: return EvProfile::from_config(brevane_routing::config::EvConfig::defaults());
    case 1: return CarProfile::car_short();
    default: {
      RoutingProfile p = EvProfile::from_config(brevane_routing::config::EvConfig::defaults());
      for (const char* c : {"AT", "CH", "DE", "FR", "IT"}) p.set_avoid_toll(c, true);
      return p;
    }
  }
}

const char* profile_name(int which) { return which == 0 ? "ev" : which == 1 ? "car_short" : "ev_avoid_tolls"; }

// Random cluster pairs across the whole overlay (long legs).
void BM_MacroDijkstra(benchmark::State& state) {
  const Fixture& f = fixture();
  const RoutingProfile profile = profile_of(static_cast<int>(state.range(0)));
  state.SetLabel(profile_name(static_cast<int>(state.range(0))));
  std::mt19937 rng(1);
  const std::uint32_t c = f.overlay->cluster_count;
  std::size_t found = 0, hops = 0;
  for (auto _ : state) {
    // The two clusters are drawn independently, so `a` can equal `b`.
    const std::uint32_t a = rng() % c, b = rng() % c;
    auto path = spine_overlay::route::macro_dijkstra(*f.overlay, profile, a, b);
    // An empty result means no cluster chain was found; `hops` sums the candidate count of each
    // chain that was found.
    if (path) {
      ++found;
      hops += path->candidates.size();
    }
    benchmark::DoNotOptimize(path);
  }
  state.counters["clusters"] = c;
  // kAvgIterations divides by the iteration count. `found` therefore reads as the share of pairs
  // routed, and `hops` as candidates per iteration, not per found path.
  state.counters["found"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
  state.counters["hops"] = benchmark::Counter(static_cast<double>(hops), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MacroDijkstra)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// One priced candidate through the public entry, which derives the request's toll
// mask per call; the search derives it once per query instead.
void BM_CandidateRoutingCost(benchmark::State& state) {
  const Fixture& f = fixture();
  const RoutingProfile profile = profile_of(static_cast<int>(state.range(0)));
  state.SetLabel(profile_name(static_cast<int>(state.range(0))));
  const auto k = static_cast<std::uint32_t>(f.overlay->candidates.size());
  std::uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(spine_overlay::route::candidate_routing_cost(profile, *f.overlay, i));
    // Steps through every candidate index in order and wraps back to 0 after index k − 1.
    i = i + 1 == k ? 0 : i + 1;
  }
}
BENCHMARK(BM_CandidateRoutingCost)->DenseRange(0, 2);

// Skeleton-filter probes: the overlay's node-to-cluster map against std::unordered_map,
// half hits (members) and half misses (other nodes).
void BM_NodeClusterLookup(benchmark::State& state) {
  const Fixture& f = fixture();
  std::mt19937 rng(3);
  // 2^16 probes: a power of two, so `& (size - 1)` below wraps the index without a division.
  std::vector<std::uint32_t> probes(1 << 16);
  for (std::size_t i = 0; i < probes.size(); ++i) {
    // Odd slots always hold members. Even slots hold any node id, which can also be a member, so
    // at least half the probes hit.
    probes[i] = (i & 1) ? f.members[rng() % f.members.size()] : rng() % f.graph->node_count();
  }
  std::uint64_t sum = 0;
  std::size_t i = 0;
  if (state.range(0) == 0) {
    state.SetLabel("NodeClusterMap");
    for (auto _ : state) {
      // A miss adds 0, so hits and misses both feed `sum`.
      sum += f.overlay->node_cluster.find(probes[i]).value_or(0);
      i = (i + 1) & (probes.size() - 1);
    }
  } else {
    state.SetLabel("std::unordered_map");
    std::unordered_map<std::uint32_t, std::uint32_t> m;
    // The map is filled from the overlay's own contents before timing starts. Both variants
    // therefore answer the same probes from the same data, and the build cost is not measured.
    f.overlay->node_cluster.for_each([&](std::uint32_t n, std::uint32_t c) { m.emplace(n, c); });
    for (auto _ : state) {
      auto it = m.find(probes[i]);
      sum += it == m.end() ? 0 : it->second;
      i = (i + 1) & (probes.size() - 1);
    }
  }
  // Consuming `sum` keeps the lookups from being optimised away.
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_NodeClusterLookup)->DenseRange(0, 1);

void BM_OverlayOpen(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // Every iteration opens the full file against the shared graph, and the result is dropped at
    // the end of the iteration.
    auto ov = SpineOverlay::open(f.overlay_path, *f.graph);
    if (!ov.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(ov);
  }
  state.counters["skeleton_nodes"] = static_cast<double>(f.members.size());
}
BENCHMARK(BM_OverlayOpen)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

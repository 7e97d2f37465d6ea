// The spine route over a long synthetic network: a 300 km and a 30 km leg, beside the
// direct A* search between the same nodes, plus loop removal on a long path.
//
// Counters: route nodes and km; `removals` is the number of priority-queue removals
// of every road-level search the route runs (for the spine route: the searches to
// and from the skeleton and every stitched leg; for the direct search: its own).
//
// Size: TORVO_BENCH_SPINE_ROWS × TORVO_BENCH_SPINE_COLS intersections (default 160 ×
// 560: about 90,000 nodes spanning about 320 km east to west).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <vector>

#include "brevane_routing/config.hpp"
#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "brevane_routing/router.hpp"
#include "spine_overlay/overlay.hpp"
#include "spine_overlay/route.hpp"
#include "spine_overlay/snapping.hpp"
#include "spine_overlay/spine_route.hpp"
#include "spine_overlay/stitch.hpp"
#include "support/geo.hpp"
#include "testdata/graph_writer.hpp"
#include "testdata/spine_writer.hpp"

namespace {

using brevane_routing::graph::MappedGraph;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
using spine_overlay::SpineOverlay;

constexpr std::uint64_t kSpineBudget = 3'000'000;
constexpr std::uint64_t kDirectBudget = 2'000'000;

std::uint32_t env_or(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

struct Fixture {
  std::unique_ptr<MappedGraph> graph;
  std::unique_ptr<SpineOverlay> overlay;
  testdata::SyntheticOptions options;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture fx;
    const auto dir = std::filesystem::temp_directory_path();
    const std::string graph_path = (dir / "torvo_bench_spine_route_graph.bin").string();
    const std::string overlay_path = (dir / "torvo_bench_spine_route_overlay.bin").string();
    fx.options.rows = env_or("TORVO_BENCH_SPINE_ROWS", 160);
    fx.options.cols = env_or("TORVO_BENCH_SPINE_COLS", 560);
    fx.options.seed = 5;
    const testdata::GraphBuilder builder = testdata::synthetic_network(fx.options);
    if (!builder.write(graph_path).ok()) std::abort();
    auto g = MappedGraph::open(graph_path);
    if (!g.ok()) std::abort();
    fx.graph = std::make_unique<MappedGraph>(std::move(g).value());
    const testdata::SpineOverlaySpec spec = testdata::synthetic_overlay(builder, {.cluster_size_deg = 0.05});
    if (!testdata::write_spine_overlay(overlay_path, spec).ok()) std::abort();
    auto ov = SpineOverlay::open(overlay_path, *fx.graph);
    if (!ov.ok()) std::abort();
    fx.overlay = std::make_unique<SpineOverlay>(std::move(ov).value());
    std::filesystem::remove(graph_path);
    std::filesystem::remove(overlay_path);
    return fx;
  }();
  return f;
}

RoutingProfile profile_of(int which) {
  if (which == 0) return CarProfile::car_short();
  return EvProfile::from_config(brevane_routing::config::EvConfig::defaults());
}

// Two routable nodes on the middle row, `km` apart along the parallel.
std::pair<std::uint32_t, std::uint32_t> ends(double km) {
  const Fixture& f = fixture();
  const double lat = f.options.lat0 + f.options.spacing_deg * (f.options.rows / 2);
  const double lon0 = f.options.lon0 + 0.05;
  const double deg_per_km = 1.0 / (111.195 * std::cos(lat * support::geo::kDegToRad));
  const auto a = spine_overlay::snap_global_routable(*f.graph, lat, lon0, 5000);
  const auto b = spine_overlay::snap_global_routable(*f.graph, lat, lon0 + km * deg_per_km, 5000);
  if (!a || !b) std::abort();
  return {*a, *b};
}

// The removals of the searches the spine route runs, counted by running them the
// way the route does (outside the timed loop).
std::uint64_t spine_removals(const RoutingProfile& profile, std::uint32_t start, std::uint32_t end) {
  namespace router = brevane_routing::router;
  const Fixture& f = fixture();
  const MappedGraph& g = *f.graph;
  std::uint64_t total = 0;
  const auto search = [&](std::uint32_t a, std::uint32_t b, std::optional<std::int64_t> approach) {
    auto r = router::find_route_with_approach(g, a, b, profile, kSpineBudget, approach);
    if (!r.ok()) std::abort();
    total += r.value().steps;
    return std::move(r.value().nodes);
  };
  const auto skeleton = [&](std::uint32_t v) {
    if (f.overlay->node_cluster.contains(v)) return v;
    return spine_overlay::nearest_skeleton_node(g, *f.overlay, v).value();
  };
  const std::uint32_t s = skeleton(start);
  const std::uint32_t e = skeleton(end);
  if (s != start) search(start, s, std::nullopt);
  if (e != end) search(e, end, std::nullopt);
  const auto chain = spine_overlay::route::macro_dijkstra(*f.overlay, profile, *f.overlay->node_cluster.find(s),
                                                          *f.overlay->node_cluster.find(e));
  if (!chain) std::abort();
  if (chain->candidates.empty()) {
    search(s, e, std::nullopt);
    return total;
  }
  std::uint32_t current = s;
  std::optional<std::int64_t> approach;
  const auto next_approach = [&](const std::vector<std::uint32_t>& leg) {
    approach = leg.size() >= 2 ? std::optional<std::int64_t>(g.osm_id(leg[leg.size() - 2])) : std::nullopt;
  };
  for (const std::uint32_t c : chain->candidates) {
    const auto& link = f.overlay->candidates[c];
    next_approach(search(current, link.entry_node, approach));
    next_approach(search(link.entry_node, link.exit_node, approach));
    current = link.exit_node;
  }
  search(current, e, approach);
  return total;
}

// Args: route length in km, profile (0 shortest car, 1 electric vehicle).
void BM_SpineRoute(benchmark::State& state) {
  const Fixture& f = fixture();
  const RoutingProfile profile = profile_of(static_cast<int>(state.range(1)));
  const auto [a, b] = ends(static_cast<double>(state.range(0)));
  std::size_t nodes = 0;
  double km = 0;
  for (auto _ : state) {
    auto route = spine_overlay::try_spine_global_route(*f.graph, *f.overlay, profile, a, b, kSpineBudget);
    if (!route.ok()) {
      state.SkipWithError(route.error().joined().c_str());
      return;
    }
    nodes = route->node_ids.size();
    km = route->distance_m / 1000.0;
    benchmark::DoNotOptimize(route->cost);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["km"] = km;
  state.counters["removals"] = static_cast<double>(spine_removals(profile, a, b));
}
BENCHMARK(BM_SpineRoute)
    ->ArgsProduct({{30, 300}, {0, 1}})
    ->ArgNames({"km", "ev"})
    ->Unit(benchmark::kMillisecond);

// The competing direct search between the same nodes.
void BM_DirectRoute(benchmark::State& state) {
  const Fixture& f = fixture();
  const RoutingProfile profile = profile_of(static_cast<int>(state.range(1)));
  const auto [a, b] = ends(static_cast<double>(state.range(0)));
  std::uint64_t removals = 0;
  std::size_t nodes = 0;
  double km = 0;
  for (auto _ : state) {
    auto r = brevane_routing::router::find_route_with_approach(*f.graph, a, b, profile, kDirectBudget, std::nullopt);
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    removals = r.value().steps;
    nodes = r.value().nodes.size();
    km = spine_overlay::stitch::graph_path_length_m_pub(*f.graph, r.value().nodes) / 1000.0;
    benchmark::DoNotOptimize(r.value().cost);
  }
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["km"] = km;
  state.counters["removals"] = static_cast<double>(removals);
}
BENCHMARK(BM_DirectRoute)
    ->ArgsProduct({{30, 300}, {0, 1}})
    ->ArgNames({"km", "ev"})
    ->Unit(benchmark::kMillisecond);

// Loop removal on the 300 km route's path with a detour spliced in every 50 nodes
// (each detour walks back 10 nodes and returns), so every splice is one cut.
void BM_RemovePathLoops(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto [a, b] = ends(300);
  auto route = spine_overlay::try_spine_global_route(*f.graph, *f.overlay, profile_of(0), a, b, kSpineBudget);
  if (!route.ok()) std::abort();
  const std::vector<std::uint32_t>& clean = route->node_ids;
  std::vector<std::uint32_t> looped;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    looped.push_back(clean[i]);
    if (i >= 10 && i % 50 == 0) {
      for (std::size_t k = 1; k <= 10; ++k) looped.push_back(clean[i - k]);
      for (std::size_t k = 9; k >= 1; --k) looped.push_back(clean[i - k]);
      looped.push_back(clean[i]);
    }
  }
  for (auto _ : state) {
    std::vector<std::uint32_t> path = looped;
    spine_overlay::stitch::remove_path_loops(path);
    benchmark::DoNotOptimize(path.data());
  }
  state.counters["nodes"] = static_cast<double>(looped.size());
}
BENCHMARK(BM_RemovePathLoops)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

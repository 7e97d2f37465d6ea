// Road graph file: the bytes are opened through the real path-based loader; a graph
// that opens is then read through every accessor, searched for nearest nodes and
// routed a few short times with each kind of road search and each kind of profile.
//
// Beyond what the sanitizers catch, it checks the promises of graph.hpp: every value
// an accessor hands out that indexes something else (edge rows, targets, reverse
// rows and pairs) lies in range once open() has succeeded, and the restriction
// lists are sorted for their binary searches.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "brevane_routing/config.hpp"
#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "brevane_routing/router.hpp"
#include "common/mem_file.hpp"
#include "common/require.hpp"

namespace {

namespace graph = brevane_routing::graph;
namespace profile = brevane_routing::profile;
namespace router = brevane_routing::router;

// Small enough to keep an input well under a millisecond on the seeds' graphs.
constexpr std::uint64_t kSearchSteps = 1'000;

volatile double g_sink;  // keeps the reads from being optimised away

void read_every_accessor(const graph::MappedGraph& g) {
  const std::uint32_t n = g.node_count();
  const std::uint32_t e = g.edge_count();
  double sum = g.cell_size() + g.grid_lat0() + g.grid_lon0() + g.grid_rows() + g.grid_cols() +
               g.long_length_count() + g.version() + static_cast<double>(g.file_size());
  for (std::uint32_t v = 0; v < n; ++v) {
    sum += g.node_lat(v) + g.node_lon(v) + static_cast<double>(g.osm_id(v));
    const graph::IndexRange row = g.out_edges(v);
    FUZZ_REQUIRE(row.first <= row.last && row.last <= e);
    for (const std::uint32_t i : row) {
      FUZZ_REQUIRE(g.edge_target(i) < n);
      const graph::EdgeView ev = g.edge(i);
      FUZZ_REQUIRE(ev.target == g.edge_target(i));
      sum += ev.length_m + ev.elev_from_m + ev.elev_to_m + ev.extra + ev.maxspeed_kmh + ev.class_code +
             ev.country_code + ev.toll + ev.flag_bit1 + ev.flag_bit2 + ev.has_elevation;
      sum += static_cast<double>(ev.class_name.value_or("").size() + ev.country.value_or("").size());
    }
    const graph::IndexRange rrow = g.reverse_row(v);
    FUZZ_REQUIRE(rrow.first <= rrow.last && rrow.last <= e);
    for (const std::uint32_t k : rrow) {
      const graph::ReversePair p = g.reverse_pair(k);
      FUZZ_REQUIRE(p.source < n && p.edge < e);
    }
    if (!rrow.empty()) {
      const auto in = g.incoming_edge_idx_from_source_osm(v, g.osm_id(g.reverse_pair(rrow.first).source));
      FUZZ_REQUIRE(in && *in < e);
    }
    sum += g.in_main_component(v) + g.is_routable(v) + g.in_degree(v) + g.out_degree(v);
  }
  // Pairs and triples are looked up by binary search; their values need not name edges or nodes.
  FUZZ_REQUIRE(std::is_sorted(g.restriction_pairs().begin(), g.restriction_pairs().end()));
  FUZZ_REQUIRE(std::is_sorted(g.restriction_triples().begin(), g.restriction_triples().end()));
  if (const auto& tref = g.turn_refs()) sum += tref->count;
  const std::uint64_t cells = std::uint64_t{g.grid_rows()} * g.grid_cols();
  for (std::uint64_t k = 0; k < cells && k < (std::uint64_t{1} << 32) - 1; ++k) {
    const graph::IndexRange cell = g.grid_cell(static_cast<std::uint32_t>(k));
    FUZZ_REQUIRE(cell.first <= cell.last && cell.last <= n);
    for (const std::uint32_t p : cell) sum += g.cell_list_entry(p);
  }
  g_sink = sum;
}

void search_nearest(const graph::MappedGraph& g) {
  const std::uint32_t n = g.node_count();
  std::vector<std::pair<double, double>> points = {
      {g.grid_lat0(), g.grid_lon0()},
      {g.grid_lat0() + 0.5 * g.cell_size() * g.grid_rows(), g.grid_lon0() + 0.5 * g.cell_size() * g.grid_cols()},
  };
  if (n > 0) {
    points.emplace_back(g.node_lat(0), g.node_lon(0));
    points.emplace_back(g.node_lat(n - 1) + 0.003, g.node_lon(n - 1) - 0.002);
  }
  for (const auto& [lat, lon] : points) {
    for (const double radius : {50.0, 5'000.0}) {
      const auto any = g.find_nearest(lat, lon, radius, [](std::uint32_t) { return true; });
      const auto routable = g.find_nearest(lat, lon, radius, [&](std::uint32_t v) { return g.is_routable(v); });
      FUZZ_REQUIRE(!any || (any->node < n && any->dist_m <= radius));
      FUZZ_REQUIRE(!routable || (routable->node < n && g.is_routable(routable->node)));
    }
  }
}

void check_route(const graph::MappedGraph& g, const router::RouteOutcome& r, std::uint32_t start, std::uint32_t end) {
  if (!r.ok()) return;
  const auto& nodes = r.value().nodes;
  FUZZ_REQUIRE(!nodes.empty() && nodes.front() == start && nodes.back() == end);
  for (const std::uint32_t v : nodes) FUZZ_REQUIRE(v < g.node_count());
}

// One search of each kind per pair of ends, each pair under another profile.
void route_a_little(const graph::MappedGraph& g, const std::vector<profile::RoutingProfile>& profiles) {
  const std::uint32_t n = g.node_count();
  if (n == 0) return;
  const std::uint32_t ends[][2] = {{0, n - 1}, {n / 2, 0}, {n - 1, n / 3}};
  for (std::size_t k = 0; k < std::size(ends); ++k) {
    const auto [s, t] = ends[k];
    const profile::RoutingProfile& p = profiles[k % profiles.size()];
    // Arriving at the start over its first incoming edge, when it has one.
    std::optional<std::int64_t> approach;
    if (const graph::IndexRange in = g.reverse_row(s); !in.empty()) approach = g.osm_id(g.reverse_pair(in.first).source);
    check_route(g, router::find_route_edge_based(g, s, t, p, kSearchSteps, approach), s, t);
    check_route(g, router::find_route_osm_triples(g, s, t, p, kSearchSteps, approach), s, t);
    check_route(g, router::find_route_bidirectional(g, s, t, p, kSearchSteps), s, t);
  }
  check_route(g, router::find_route_with_approach(g, 0, n - 1, profiles[0], kSearchSteps, std::nullopt), 0, n - 1);
}

fuzz::MemFile* g_file;
std::vector<profile::RoutingProfile>* g_profiles;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs_at_every_level();
  g_file = new fuzz::MemFile("global_routing_graph.bin");
  profile::CarProfile fastest("car", {{"motorway", 120.0f}, {"residential", 40.0f}}, {{"motorway", 0.9f}},
                              {{"CH", true}}, false);
  g_profiles = new std::vector<profile::RoutingProfile>{
      profile::CarProfile::car_short(), std::move(fastest),
      profile::EvProfile::from_config(brevane_routing::config::EvConfig::defaults())};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_file->assign({data, size});
  auto g = graph::MappedGraph::open(g_file->path());
  if (!g.ok()) {
    FUZZ_REQUIRE(!g.error().chain().empty());
    return 0;
  }
  read_every_accessor(*g);
  search_nearest(*g);
  route_a_little(*g, *g_profiles);
  return 0;
}

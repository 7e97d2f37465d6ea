// Spine overlay file: the bytes are opened through the real loader against a small
// valid road graph (the one the seeds were built for); an overlay that opens is read
// through all its tables, searched at cluster level and used for spine routes.
//
// Beyond what the sanitizers catch, it checks what the searches rely on: member
// ranges inside the mapping, cluster map entries naming clusters, adjacency lists
// of every cluster, and search results that start and end where they were asked to.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "brevane_routing/config.hpp"
#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "common/mem_file.hpp"
#include "common/require.hpp"
#include "common/overlay_graph.hpp"
#include "spine_overlay/overlay.hpp"
#include "spine_overlay/route.hpp"
#include "spine_overlay/spine_route.hpp"

namespace {

namespace graph = brevane_routing::graph;
namespace profile = brevane_routing::profile;
using spine_overlay::SpineOverlay;

constexpr std::uint64_t kSearchSteps = 2'000;

volatile double g_sink;

void read_tables(const SpineOverlay& o) {
  FUZZ_REQUIRE(o.centroids.size() == o.cluster_count && o.member_ranges.size() == o.cluster_count);
  double sum = o.node_count + o.edge_count + static_cast<double>(o.portals.size());
  for (const auto& c : o.centroids) sum += c.lat + c.lon;
  for (const auto& r : o.member_ranges) {
    FUZZ_REQUIRE(r.start <= r.end && r.end <= o.mapping->size());
    for (std::uint64_t at = r.start; at + 4 <= r.end; at += 4) sum += graph::load<std::uint32_t>(o.mapping->data() + at);
  }
  for (const auto& p : o.portals) sum += p.words[0] + p.words[4];
  for (const auto& k : o.candidates) {
    sum += k.entry_node + k.exit_node + k.cost_shortest + k.cost_fastest + k.cost_ev +
           static_cast<double>(k.toll_country_mask);
  }
  for (std::uint32_t c = 0; c < o.cluster_count; ++c) {
    for (const auto& link : o.macro_adjacency(c)) sum += link.neighbour + link.candidate;
  }
  o.node_cluster.for_each([&](std::uint32_t node, std::uint32_t cluster) {
    FUZZ_REQUIRE(cluster < o.cluster_count);
    sum += node;
  });
  g_sink = sum;
}

void search(const graph::MappedGraph& g, const SpineOverlay& o, const std::vector<profile::RoutingProfile>& profiles) {
  const std::uint32_t c = o.cluster_count;
  const std::uint32_t n = g.node_count();
  for (const profile::RoutingProfile& p : profiles) {
    if (c > 0) {
      for (const auto& [from, to] : {std::pair{0u, c - 1}, std::pair{c / 2, 0u}, std::pair{c - 1, c / 3}}) {
        const auto path = spine_overlay::route::macro_dijkstra(o, p, from, to);
        if (!path) continue;
        FUZZ_REQUIRE(!path->clusters.empty() && path->clusters.front() == from && path->clusters.back() == to);
        FUZZ_REQUIRE(path->candidates.size() + 1 == path->clusters.size());
        for (const std::uint32_t k : path->candidates) FUZZ_REQUIRE(k < o.candidates.size());
      }
    }
  }
  // Spine routes cost road searches: one pair of ends per profile.
  const std::pair<std::uint32_t, std::uint32_t> ends[] = {{0, n - 1}, {n / 2, n / 5}, {n - 1, n / 3}};
  for (std::size_t k = 0; k < std::size(ends); ++k) {
    const auto [from, to] = ends[k];
    const auto route = spine_overlay::try_spine_global_route(g, o, profiles[k % profiles.size()], from, to, kSearchSteps);
    if (!route.ok()) continue;
    FUZZ_REQUIRE(route->node_ids.size() == route->osm_node_ids.size());
    for (const std::uint32_t v : route->node_ids) FUZZ_REQUIRE(v < n);
  }
}

fuzz::MemFile* g_overlay_file;
graph::MappedGraph* g_graph;
std::vector<profile::RoutingProfile>* g_profiles;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_logs_at_every_level();
  // The graph lives in a memory file of its own for the whole run.
  static fuzz::MemFile graph_file("global_routing_graph.bin");
  graph_file.assign(fuzz::overlay_graph().build().bytes);
  auto g = graph::MappedGraph::open(graph_file.path());
  FUZZ_REQUIRE(g.ok() && g->node_count() > 0);
  g_graph = new graph::MappedGraph(std::move(*g));
  g_overlay_file = new fuzz::MemFile("spine_overlay_v1.bin");
  profile::CarProfile fastest("car", {{"motorway", 120.0f}, {"primary", 80.0f}}, {}, {{"AT", true}}, false);
  g_profiles = new std::vector<profile::RoutingProfile>{
      profile::CarProfile::car_short(), std::move(fastest),
      profile::EvProfile::from_config(brevane_routing::config::EvConfig::defaults())};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_overlay_file->assign({data, size});
  auto o = SpineOverlay::open(g_overlay_file->path(), *g_graph);
  if (!o.ok()) {
    FUZZ_REQUIRE(!o.error().chain().empty());
    return 0;
  }
  read_tables(*o);
  search(*g_graph, *o, *g_profiles);
  return 0;
}

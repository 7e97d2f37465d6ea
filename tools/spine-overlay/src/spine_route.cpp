/*
 * Routes between two graph nodes through the spine overlay in up to three parts. A start or end
 * that the overlay maps to no cluster is first joined to its nearest skeleton node by a plain road
 * search. The middle is also a road search when both skeleton nodes share a cluster; otherwise
 * macro_dijkstra picks a cluster chain and stitch_spine_route turns it into road legs. The parts
 * are joined, short loops are cut, and distance, time and energy are measured again on the final
 * node list. Every search of the call runs on one RoadSearch, either the caller's or a local one.
 */
#include "spine_overlay/spine_route.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "brevane_routing/router.hpp"
#include "spine_overlay/route.hpp"
#include "spine_overlay/snapping.hpp"

namespace spine_overlay {
namespace {

using brevane_routing::graph::MappedGraph;
using brevane_routing::profile::RoutingProfile;
using brevane_routing::router::RouteResult;

// A road-level search without approach; failures carry `what` before the search's text.
support::Result<RouteResult> road_search(brevane_routing::router::RoadSearch& query, const MappedGraph& g,
                                         const RoutingProfile& profile, std::uint32_t from, std::uint32_t to,
                                         std::uint64_t max_steps, std::string_view what) {
  auto found = query.find_route(g, from, to, profile, max_steps, std::nullopt);
  // Keeps the search's own error text and puts `what` in front, e.g. "A* same-cluster: " followed
  // by that text.
  if (!found.ok()) return support::Error(fmt::format("{}: {}", what, found.error().to_string()));
  return std::move(found.value());
}

}  // namespace

support::Result<SpineRoute> try_spine_global_route(const MappedGraph& g, const SpineOverlay& overlay,
                                                   const RoutingProfile& profile, std::uint32_t start,
                                                   std::uint32_t end, std::uint64_t max_steps,
                                                   brevane_routing::router::RoadSearch* query) {
  brevane_routing::router::RouteQuery one_off;
  // The caller's search is used when given; otherwise a RouteQuery that lives only for this call
  // serves every search below.
  brevane_routing::router::RoadSearch& q = query ? *query : one_off;
  const bool start_on_skeleton = overlay.node_cluster.contains(start);
  const bool end_on_skeleton = overlay.node_cluster.contains(end);

  std::uint32_t spine_start = start;
  std::optional<RouteResult> prefix;
  if (!start_on_skeleton) {
    const auto near = nearest_skeleton_node(g, overlay, start);
    if (!near) return support::Error("no skeleton node near start (searched up to 150 km)");
    spine_start = *near;
    TORVO_TRY(prefix, road_search(q, g, profile, start, spine_start, max_steps, "A* start\u2192skeleton"));
  }

  std::uint32_t spine_end = end;
  std::optional<RouteResult> suffix;
  if (!end_on_skeleton) {
    const auto near = nearest_skeleton_node(g, overlay, end);
    if (!near) return support::Error("no skeleton node near end (searched up to 150 km)");
    spine_end = *near;
    // Searched from the skeleton node to end, so the suffix runs in travel direction and finishes
    // at end.
    TORVO_TRY(suffix, road_search(q, g, profile, spine_end, end, max_steps, "A* skeleton\u2192end"));
  }

  // Both lookups are on nodes that the map contains, either because they were already on the
  // skeleton or because nearest_skeleton_node chose them by that same test.
  const auto start_cluster = overlay.node_cluster.find(spine_start);
  if (!start_cluster) return support::Error("spine_start not on skeleton (internal bug)");
  const auto end_cluster = overlay.node_cluster.find(spine_end);
  if (!end_cluster) return support::Error("spine_end not on skeleton (internal bug)");

  std::vector<std::uint32_t> middle_nodes;
  double middle_cost = 0.0;
  // With one cluster, macro_dijkstra would return only that cluster and no candidates, so the road
  // is searched directly.
  if (*start_cluster == *end_cluster) {
    TORVO_TRY(RouteResult middle, road_search(q, g, profile, spine_start, spine_end, max_steps, "A* same-cluster"));
    middle_nodes = std::move(middle.nodes);
    middle_cost = middle.cost;
  } else {
    // A chain of k clusters comes with k − 1 candidates, the shape stitch_spine_route checks for.
    const auto chain = route::macro_dijkstra(overlay, profile, *start_cluster, *end_cluster);
    if (!chain) {
      return support::Error(
          fmt::format("macro spine search could not connect clusters {} -> {}", *start_cluster, *end_cluster));
    }
    TORVO_TRY(SpineRoute middle, stitch::stitch_spine_route(g, overlay, profile, spine_start, spine_end,
                                                            chain->clusters, chain->candidates, max_steps, &q));
    middle_nodes = std::move(middle.node_ids);
    middle_cost = middle.cost;
  }

  std::vector<std::uint32_t> nodes;
  double cost = 0.0;
  if (prefix) {
    nodes = std::move(prefix->nodes);
    cost = prefix->cost;
  }
  // Without a prefix, nodes is still empty at this point, so the middle nodes are joined onto an
  // empty list.
  nodes = concat_u32(std::move(nodes), std::move(middle_nodes));
  cost += middle_cost;
  if (suffix) {
    nodes = concat_u32(std::move(nodes), std::move(suffix->nodes));
    cost += suffix->cost;
  }

  // Loops are cut before measuring, so distance, time and energy describe the returned path, while
  // cost stays the sum of the searches' costs with the loops included.
  stitch::remove_path_loops(nodes);

  SpineRoute route;
  route.osm_node_ids.reserve(nodes.size());
  for (const std::uint32_t v : nodes) route.osm_node_ids.push_back(g.osm_id(v));
  // Assigns only the RouteMetrics base of route; the two node lists are filled on the lines around
  // it.
  static_cast<RouteMetrics&>(route) = stitch::measure_path(g, nodes, profile, cost);
  route.node_ids = std::move(nodes);
  return route;
}

}  // namespace spine_overlay

/*
 * Snaps positions and graph nodes onto nodes that pass a filter, using the graph's nearest-node
 * search over radii tried from small to large. Charger snapping looks for local nodes (in the main
 * component, with an outgoing edge of class code 4 or above) at 500 m, 1 km, 2 km and the caller's
 * limit, then falls back to any routable node. Skeleton snapping looks for nodes the overlay maps
 * to a cluster.
 */
#include "spine_overlay/snapping.hpp"

#include <array>

namespace spine_overlay {
namespace {

using brevane_routing::graph::MappedGraph;

// Class bytes 0..3: motorway, motorway_link, trunk, trunk_link.
constexpr std::uint8_t kFirstLocalClass = 4;

bool has_local_out_edge(const MappedGraph& g, std::uint32_t node) {
  for (const std::uint32_t e : g.out_edges(node)) {
    // One outgoing edge of class code 4 or above is enough; a node whose edges are all class 0..3
    // is not local.
    if (g.edge(e).class_code >= kFirstLocalClass) return true;
  }
  return false;
}

template <class Filter>
std::optional<std::uint32_t> nearest(const MappedGraph& g, double lat, double lon, double radius_m,
                                     Filter&& filter) {
  // Keeps only the node index of the graph's match; no match within the radius gives nullopt.
  if (const auto found = g.find_nearest(lat, lon, radius_m, filter)) return found->node;
  return std::nullopt;
}

}  // namespace

bool is_local_node(const MappedGraph& g, std::uint32_t node) {
  // Out-of-range ids and nodes outside the main component are rejected before any edge is read.
  if (node >= g.node_count() || !g.in_main_component(node)) return false;
  return has_local_out_edge(g, node);
}

std::optional<std::uint32_t> snap_charger_local(const MappedGraph& g, double lat, double lon, double max_dist_m) {
  const auto local = [&g](std::uint32_t v) { return is_local_node(g, v); };
  const std::array<double, 4> radii{500.0, 1000.0, 2000.0, max_dist_m};
  for (const double r : radii) {
    if (auto v = nearest(g, lat, lon, r, local)) return v;
  }
  // With no local node within max_dist_m, any routable node within the same limit is accepted.
  return snap_global_routable(g, lat, lon, max_dist_m);
}

std::optional<std::uint32_t> snap_global_routable(const MappedGraph& g, double lat, double lon, double max_dist_m) {
  return nearest(g, lat, lon, max_dist_m, [&g](std::uint32_t v) { return g.is_routable(v); });
}

std::optional<std::uint32_t> nearest_skeleton_node(const MappedGraph& g, const SpineOverlay& overlay,
                                                   std::uint32_t node) {
  if (node >= g.node_count()) return std::nullopt;
  const double lat = static_cast<double>(g.node_lat(node));
  const double lon = static_cast<double>(g.node_lon(node));
  const auto skeleton = [&overlay](std::uint32_t v) { return overlay.node_cluster.contains(v); };
  // Tries 5, 15, 50 and 150 km; the first radius that finds a clustered node ends the search, and
  // nothing within 150 km gives nullopt.
  for (const double r : {5000.0, 15000.0, 50000.0, 150000.0}) {
    if (auto v = nearest(g, lat, lon, r, skeleton)) return v;
  }
  return std::nullopt;
}

}  // namespace spine_overlay

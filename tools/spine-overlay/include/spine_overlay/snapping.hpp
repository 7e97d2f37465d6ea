// Snapping a coordinate or a node to a suitable graph node: a local road for
// chargers and waypoints, any routable node for the ends of a leg, a skeleton node
// (a member of some cluster) where the spine route joins the overlay.
//
// Each operation tries the nearest-node search with its filter at growing radii;
// the first radius that finds a node decides. Only the node is returned.
#pragma once

#include <cstdint>
#include <optional>

#include "brevane_routing/graph.hpp"
#include "spine_overlay/overlay.hpp"

namespace spine_overlay {

// In the main component with at least one outgoing edge that is not a motorway,
// trunk or one of their links. A class byte without a name counts as a local road.
bool is_local_node(const brevane_routing::graph::MappedGraph& g, std::uint32_t node);

// The nearest local-road node within 500 m, 1,000 m, 2,000 m, then max_dist_m; failing
// those, the nearest routable node within max_dist_m.
std::optional<std::uint32_t> snap_charger_local(const brevane_routing::graph::MappedGraph& g, double lat,
                                                double lon, double max_dist_m);

// The nearest routable node within max_dist_m.
std::optional<std::uint32_t> snap_global_routable(const brevane_routing::graph::MappedGraph& g, double lat,
                                                  double lon, double max_dist_m);

// The skeleton node nearest the given node, within 5, 15, 50, then 150 km; none for a
// node outside the graph.
std::optional<std::uint32_t> nearest_skeleton_node(const brevane_routing::graph::MappedGraph& g,
                                                   const SpineOverlay& overlay, std::uint32_t node);

}  // namespace spine_overlay

// Path metrics and leg stitching.
//
// The metrics measure any road path given as graph nodes: length, electric-vehicle
// energy and travel time. A pair of consecutive nodes (u, w) is measured on the
// first edge of u's out-edge row that ends at w; a pair without such an edge (or
// with a node outside the graph) adds nothing and does not stop the sum.
//
// The stitching turns a chain of clusters and candidate links into one road route:
// a road-level search from the start to the first link's entry, along every link,
// between consecutive links and on to the end, each leg approaching its start the
// way the previous leg arrived there.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "brevane_routing/route_query.hpp"
#include "brevane_routing/router.hpp"
#include "spine_overlay/overlay.hpp"
#include "support/error.hpp"

namespace spine_overlay::stitch {

// What every route record measures. A record made of several stretches sums them.
struct RouteMetrics {
  double distance_m = 0.0;
  double cost = 0.0;  // the road-level searches' cost
  double energy_wh = 0.0;
  double time_s = 0.0;

  // Field by field.
  RouteMetrics& operator+=(const RouteMetrics& o) {
    distance_m += o.distance_m;
    cost += o.cost;
    energy_wh += o.energy_wh;
    time_s += o.time_s;
    return *this;
  }
};

// One routed leg.
struct StitchLeg : RouteMetrics {
  std::vector<std::uint32_t> node_ids;  // start .. end
};

// A road route over the spine overlay.
struct SpineRoute : RouteMetrics {
  std::vector<std::int64_t> osm_node_ids;  // one per node of node_ids
  std::vector<std::uint32_t> node_ids;
};

// --- path metrics ---

// Sum of the edge lengths, in metres.
double graph_path_length_m_pub(const brevane_routing::graph::MappedGraph& g, std::span<const std::uint32_t> path);

// Electric-vehicle energy in Wh (edge energies in 32 bits, summed in 64); 0 for a car profile.
double leg_energy(const brevane_routing::graph::MappedGraph& g, std::span<const std::uint32_t> path,
                  const brevane_routing::profile::RoutingProfile& profile);
inline double leg_energy_pub(const brevane_routing::graph::MappedGraph& g, std::span<const std::uint32_t> path,
                             const brevane_routing::profile::RoutingProfile& profile) {
  return leg_energy(g, path, profile);
}

// Travel time in seconds. The speed of an edge is the larger of its limit and its
// class speed. The electric vehicle drives a share of that speed (by speed band) and
// loses time at every node with enough outgoing edges. Per edge in 32 bits, summed in 64.
double graph_path_travel_time_s(const brevane_routing::graph::MappedGraph& g, std::span<const std::uint32_t> path,
                                const brevane_routing::profile::RoutingProfile& profile);
inline double leg_travel_time_pub(const brevane_routing::graph::MappedGraph& g,
                                  std::span<const std::uint32_t> path,
                                  const brevane_routing::profile::RoutingProfile& profile) {
  return graph_path_travel_time_s(g, path, profile);
}

// A path found at `cost`, measured: its length, energy and travel time as above.
RouteMetrics measure_path(const brevane_routing::graph::MappedGraph& g, std::span<const std::uint32_t> path,
                          const brevane_routing::profile::RoutingProfile& profile, double cost);

// --- joining ---

// a followed by b, without b's first element when it repeats a's last one.
std::vector<std::int64_t> concat_osm(std::vector<std::int64_t> a, std::vector<std::int64_t> b);
std::vector<std::uint32_t> concat_indices(std::vector<std::uint32_t> a, std::vector<std::uint32_t> b);

// Cuts every loop of three or more steps out of the path: when a node recurs at
// least three positions after its latest occurrence, everything between the two
// occurrences goes and both copies stay, side by side. Paths of up to three nodes
// are left alone.
void remove_path_loops(std::vector<std::uint32_t>& path);

// --- legs ---

// The error value of a failed road-level search: its display text, nothing more.
support::Error route_err(const brevane_routing::router::RouteFindError& e);

// One road-level search from `from` to `to`, measured, approaching `from` from the
// node with OSM id `approach` when there is one. Nodes outside the graph fail as
// "no route" without searching. The search runs on `query` when given, else on a
// query of its own.
support::Result<StitchLeg> route_leg(const brevane_routing::graph::MappedGraph& g,
                                     const brevane_routing::profile::RoutingProfile& profile, std::uint32_t from,
                                     std::uint32_t to, std::uint64_t max_steps,
                                     std::optional<std::int64_t> approach,
                                     brevane_routing::router::RoadSearch* query = nullptr);

// Routes start → first entry → first exit → … → end over the chain (clusters[i] to
// clusters[i + 1] by candidates[i]) and joins the legs; metrics are the legs' sums.
// The first failing leg ends it with that leg's error.
support::Result<SpineRoute> stitch_spine_route(const brevane_routing::graph::MappedGraph& g,
                                               const SpineOverlay& overlay,
                                               const brevane_routing::profile::RoutingProfile& profile,
                                               std::uint32_t start, std::uint32_t end,
                                               std::span<const std::uint32_t> clusters,
                                               std::span<const std::uint32_t> candidates, std::uint64_t max_steps,
                                               brevane_routing::router::RoadSearch* query = nullptr);

}  // namespace spine_overlay::stitch

namespace spine_overlay {
using stitch::RouteMetrics;
using stitch::SpineRoute;
using stitch::StitchLeg;

// The joining rule for OSM identifiers and node indices.
inline std::vector<std::int64_t> concat_osm(std::vector<std::int64_t> a, std::vector<std::int64_t> b) {
  return stitch::concat_osm(std::move(a), std::move(b));
}
inline std::vector<std::uint32_t> concat_u32(std::vector<std::uint32_t> a, std::vector<std::uint32_t> b) {
  return stitch::concat_indices(std::move(a), std::move(b));
}
}  // namespace spine_overlay

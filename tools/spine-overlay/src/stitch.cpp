/*
 * Builds and measures the road paths of a spine route. stitch_spine_route turns a chain of
 * clusters into road legs: for each candidate, one leg to its entry node and one leg along it to
 * its exit node, then a last leg to the end. Each leg takes its approach from the node before the
 * previous leg's arrival. Each leg is measured by walking consecutive node pairs over graph edges
 * for length, car or EV travel time and EV energy. Legs are appended so that a shared junction
 * node appears once. remove_path_loops cuts a node's revisit when it comes three or more positions
 * after its latest kept occurrence.
 */
#include "spine_overlay/stitch.hpp"

#include <fmt/format.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "brevane_routing/speed_bands.hpp"

namespace spine_overlay::stitch {
namespace {

using brevane_routing::graph::EdgeView;
using brevane_routing::graph::MappedGraph;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
using brevane_routing::profile::intersection_delay_factor;
using brevane_routing::profile::max_num;
using brevane_routing::profile::speed_band_factor;
using brevane_routing::router::RouteFindError;

// Calls f(edge view, second node) for every pair of the path that has an edge.
template <class F>
void for_each_path_edge(const MappedGraph& g, std::span<const std::uint32_t> path, F&& f) {
  for (std::size_t i = 1; i < path.size(); ++i) {
    // A pair with no edge between its nodes is skipped, so it adds nothing to any total.
    if (const auto e = g.find_edge(path[i - 1], path[i])) f(g.edge(*e), path[i]);
  }
}

// Speed a travel time uses: the larger of the limit and the class speed.
template <class Profile>
float travel_speed_kmh(const Profile& p, const EdgeView& e) {
  const float class_speed = p.class_speed_kmh(e.class_code);
  // A maxspeed of 0 counts as unset and the class speed is used alone; e.g. a limit of 80 with a
  // class speed of 100 gives 100.
  return e.maxspeed_kmh != 0 ? max_num(static_cast<float>(e.maxspeed_kmh), class_speed) : class_speed;
}

double travel_time_car(const MappedGraph& g, std::span<const std::uint32_t> path, const CarProfile& car) {
  double total = 0.0;
  for_each_path_edge(g, path, [&](const EdgeView& e, std::uint32_t) {
    const float s = travel_speed_kmh(car, e);
    // Dividing km/h by 3.6 gives m/s; e.g. 1000 m at 90 km/h is 1000 / 25 = 40 s.
    const float t = e.length_m / (s / 3.6f);
    total += static_cast<double>(t);
  });
  return total;
}

double travel_time_ev(const MappedGraph& g, std::span<const std::uint32_t> path, const EvProfile& ev) {
  double total = 0.0;
  for_each_path_edge(g, path, [&](const EdgeView& e, std::uint32_t w) {
    const float s = travel_speed_kmh(ev, e);
    const float m = speed_band_factor(s);
    // The speed is scaled by the profile's drive factor and by the band factor of that speed
    // before it is turned into m/s.
    const float t = e.length_m / (ev.drive_speed_factor * s * m / 3.6f);
    float delay = 0.0f;
    // The delay is charged at the edge's second node, and only when that node has at least the
    // profile's minimum out-degree.
    if (g.out_degree(w) >= ev.intersection_min_out_degree) delay = ev.intersection_delay_s * intersection_delay_factor(s);
    total += static_cast<double>(t) + static_cast<double>(delay);
  });
  return total;
}

template <class T>
std::vector<T> concat(std::vector<T> a, std::vector<T> b) {
  // If either side is empty, the other side is returned unchanged.
  if (a.empty()) return b;
  if (b.empty()) return a;
  // When b starts at a's last node, that shared node is kept once: [1,2,3] and [3,4] give
  // [1,2,3,4], while [1,2] and [5] give [1,2,5].
  const auto from = b.front() == a.back() ? b.begin() + 1 : b.begin();
  a.insert(a.end(), from, b.end());
  return a;
}

std::vector<std::int64_t> osm_ids_of(const MappedGraph& g, std::span<const std::uint32_t> nodes) {
  std::vector<std::int64_t> ids;
  ids.reserve(nodes.size());
  for (const std::uint32_t v : nodes) ids.push_back(g.osm_id(v));
  return ids;
}

// The approach a leg starting where `prev` ended takes: prev's second-to-last node.
std::optional<std::int64_t> approach_after(const MappedGraph& g, const StitchLeg& prev) {
  if (prev.node_ids.size() < 2) return std::nullopt;
  return g.osm_id(prev.node_ids[prev.node_ids.size() - 2]);
}

// Moves the leg's nodes into the route.
void append_leg(const MappedGraph& g, SpineRoute& route, StitchLeg& leg) {
  // OSM ids are read from leg.node_ids before the next line moves that vector out; swapping the
  // two lines would read a moved-from vector.
  route.osm_node_ids = concat_osm(std::move(route.osm_node_ids), osm_ids_of(g, leg.node_ids));
  route.node_ids = concat_indices(std::move(route.node_ids), std::move(leg.node_ids));
  // Adds the leg's metrics into the route's totals.
  route += leg;
}

}  // namespace

double graph_path_length_m_pub(const MappedGraph& g, std::span<const std::uint32_t> path) {
  double total = 0.0;
  for_each_path_edge(g, path, [&](const EdgeView& e, std::uint32_t) { total += static_cast<double>(e.length_m); });
  return total;
}

double leg_energy(const MappedGraph& g, std::span<const std::uint32_t> path, const RoutingProfile& profile) {
  const EvProfile* ev = profile.ev();
  // A car profile has no energy model here, so its energy is 0.
  if (ev == nullptr) return 0.0;
  double total = 0.0;
  for_each_path_edge(g, path,
                     [&](const EdgeView& e, std::uint32_t) { total += static_cast<double>(ev->edge_energy(e)); });
  return total;
}

double graph_path_travel_time_s(const MappedGraph& g, std::span<const std::uint32_t> path,
                                const RoutingProfile& profile) {
  // A car profile is used when present; otherwise the profile is taken to be EV and dereferenced.
  if (const CarProfile* car = profile.car()) return travel_time_car(g, path, *car);
  return travel_time_ev(g, path, *profile.ev());
}

RouteMetrics measure_path(const MappedGraph& g, std::span<const std::uint32_t> path, const RoutingProfile& profile,
                          double cost) {
  RouteMetrics m;
  m.distance_m = graph_path_length_m_pub(g, path);
  m.cost = cost;
  m.energy_wh = leg_energy(g, path, profile);
  m.time_s = graph_path_travel_time_s(g, path, profile);
  return m;
}

std::vector<std::int64_t> concat_osm(std::vector<std::int64_t> a, std::vector<std::int64_t> b) {
  return concat(std::move(a), std::move(b));
}

std::vector<std::uint32_t> concat_indices(std::vector<std::uint32_t> a, std::vector<std::uint32_t> b) {
  return concat(std::move(a), std::move(b));
}

// A cut followed by a rescan from the start reaches the same map the scan had when
// it passed the kept occurrence: the kept prefix was scanned once already without a
// cut, and a rescan of it cuts nothing. So instead of rescanning, the cut pops the
// dropped nodes off the end and restores, for each, the latest index it replaced.
// The result is that of the cut-and-rescan rule, in linear time.
void remove_path_loops(std::vector<std::uint32_t>& path) {
  // A cut needs the same node at least three positions apart, so a path of three or fewer nodes
  // cannot change.
  if (path.size() <= 3) return;
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::unordered_map<std::uint32_t, std::size_t> latest;
  latest.reserve(path.size());
  std::vector<std::uint32_t> out;
  std::vector<std::size_t> replaced;  // per position of out: the node's latest index before it
  out.reserve(path.size());
  replaced.reserve(path.size());

  for (const std::uint32_t node : path) {
    auto it = latest.find(node);
    // A node met again three or more positions after its latest index closes a loop; gaps of 1 or
    // 2 (A,A or A,B,A) are left in place.
    if (it != latest.end() && out.size() - it->second >= 3) {
      const std::size_t keep = it->second + 1;
      // Pops every entry after the kept occurrence and gives each dropped node back its previous
      // latest index from replaced.
      while (out.size() > keep) {
        const std::uint32_t dropped = out.back();
        const std::size_t before = replaced.back();
        out.pop_back();
        replaced.pop_back();
        // kNone means the dropped entry was that node's first appearance in out, so the node
        // leaves the map entirely.
        if (before == kNone) {
          latest.erase(dropped);
        } else {
          // This find cannot miss, because every entry still in out, and each one being popped,
          // has its node in latest.
          latest.find(dropped)->second = before;
        }
      }
      it = latest.find(node);  // the kept occurrence: nothing after it was this node
    }
    if (it == latest.end()) {
      replaced.push_back(kNone);
      latest.emplace(node, out.size());
    } else {
      replaced.push_back(it->second);
      it->second = out.size();
    }
    out.push_back(node);
  }
  path = std::move(out);
}

support::Error route_err(const RouteFindError& e) { return support::Error(e.to_string()); }

support::Result<StitchLeg> route_leg(const MappedGraph& g, const RoutingProfile& profile, std::uint32_t from,
                                     std::uint32_t to, std::uint64_t max_steps,
                                     std::optional<std::int64_t> approach, brevane_routing::router::RoadSearch* query) {
  // Out-of-range endpoints are reported as no route, without any search.
  if (from >= g.node_count() || to >= g.node_count()) return route_err(RouteFindError::no_route());
  brevane_routing::router::RouteQuery one_off;
  auto found = (query ? *query : one_off).find_route(g, from, to, profile, max_steps, approach);
  if (!found.ok()) return route_err(found.error());
  StitchLeg leg;
  leg.node_ids = std::move(found.value().nodes);
  // Distance, time and energy come from measuring the found nodes again; only cost is the search's
  // own value.
  static_cast<RouteMetrics&>(leg) = measure_path(g, leg.node_ids, profile, found.value().cost);
  return leg;
}

support::Result<SpineRoute> stitch_spine_route(const MappedGraph& g, const SpineOverlay& overlay,
                                               const RoutingProfile& profile, std::uint32_t start, std::uint32_t end,
                                               std::span<const std::uint32_t> clusters,
                                               std::span<const std::uint32_t> candidates, std::uint64_t max_steps,
                                               brevane_routing::router::RoadSearch* query) {
  // Even with no candidates, one cluster is needed; there must be one hop fewer than clusters,
  // e.g. 3 clusters with 2 candidates.
  if (clusters.empty()) return support::Error("empty cluster path");
  if (clusters.size() != candidates.size() + 1) {
    return support::Error(
        fmt::format("cluster path length {} does not match {} hops", clusters.size(), candidates.size()));
  }

  SpineRoute route;
  // A single cluster gives one direct leg from start to end, with no approach.
  if (candidates.empty()) {
    TORVO_TRY(StitchLeg leg, route_leg(g, profile, start, end, max_steps, std::nullopt, query));
    route.osm_node_ids = osm_ids_of(g, leg.node_ids);
    route.node_ids = std::move(leg.node_ids);
    static_cast<RouteMetrics&>(route) = leg;
    return route;
  }

  std::uint32_t current = start;
  std::optional<std::int64_t> approach;  // from the previous leg's arrival
  for (const std::uint32_t c : candidates) {
    // Candidate indices are checked against the overlay before their entry and exit nodes are
    // used.
    if (c >= overlay.candidates.size()) return support::Error(fmt::format("invalid candidate index {}", c));
    const overlay::SpineCandidate& link = overlay.candidates[c];
    TORVO_TRY(StitchLeg to_entry, route_leg(g, profile, current, link.entry_node, max_steps, approach, query));
    // The approach of the along leg is taken from the to_entry leg just found, which arrives at
    // entry_node.
    TORVO_TRY(StitchLeg along,
              route_leg(g, profile, link.entry_node, link.exit_node, max_steps, approach_after(g, to_entry), query));
    current = link.exit_node;
    // Carried into the next candidate's to_entry leg, or into the last leg once the loop ends.
    approach = approach_after(g, along);
    // Both legs are appended only after both searches have succeeded, each joined at its shared
    // junction node.
    append_leg(g, route, to_entry);
    append_leg(g, route, along);
  }
  TORVO_TRY(StitchLeg last, route_leg(g, profile, current, end, max_steps, approach, query));
  append_leg(g, route, last);
  return route;
}

}  // namespace spine_overlay::stitch

/*
 * Precomputes each edge's cost for one graph and routing profile. It also stores per-edge toll
 * country codes when any toll edge has a named country, and edge bearings when the graph has
 * restriction pairs. signature_of flattens the profile into words that build stores and serves
 * recomputes, so a table is reused only for the same graph object and an identical signature.
 */
#include "brevane_routing/edge_costs.hpp"

#include <bit>
#include <type_traits>

#include "support/geo.hpp"

namespace brevane_routing::router {

namespace {

using profile::CarProfile;
using profile::EvProfile;

// Hands every value the cost of an edge depends on besides the toll map to `put`, as
// bit patterns, so that equal sequences give equal costs (NaN parameters included).
template <class Put>
void signature_of(const profile::RoutingProfile& profile, Put&& put) {
  // Floats go in as bit patterns, so NaN matches a NaN with the same bits, while +0 and -0 differ.
  const auto f = [&](float v) { put(std::bit_cast<std::uint32_t>(v)); };
  profile.visit([&](const auto& p) {
    using P = std::decay_t<decltype(p)>;
    if constexpr (std::is_same_v<P, CarProfile>) {
      put(0);
      put(p.shortest ? 1 : 0);
      // A shortest-distance car profile ends its signature here, leaving its class speeds and
      // factors out of it.
      if (p.shortest) return;
    } else {
      put(1);
      for (float v : {p.base_consumption_wh_per_km, p.vehicle_mass_kg, p.motor_efficiency, p.regen_efficiency,
                      p.aero_factor, p.time_weight, p.max_speed_kmh}) {
        f(v);
      }
    }
    // All 256 class codes are included, not only the named classes.
    for (unsigned c = 0; c < 256; ++c) f(p.class_speed_kmh(static_cast<std::uint8_t>(c)));
    for (unsigned c = 0; c < 256; ++c) f(p.class_factor(static_cast<std::uint8_t>(c)));
  });
}

}  // namespace

EdgeCostTable EdgeCostTable::build(const graph::MappedGraph& g, const profile::RoutingProfile& profile) {
  EdgeCostTable t;
  t.graph_ = &g;
  signature_of(profile, [&](std::uint32_t w) { t.signature_.push_back(w); });
  const std::uint32_t e = g.edge_count();
  t.cost_.resize(e);
  std::vector<std::uint8_t> toll(e, 0);
  bool any_toll = false;
  profile.visit([&](const auto& p) {
    for (std::uint32_t j = 0; j < e; ++j) {
      graph::EdgeView v = g.edge(j);
      // Tolls are kept apart as the edge's country code, and only where the edge has a named
      // country. The cost itself is computed with the toll flag cleared.
      if (v.toll && v.country) {
        toll[j] = v.country_code;
        any_toll = true;
      }
      v.toll = false;
      t.cost_[j] = p.edge_cost(v);
    }
  });
  if (any_toll) t.toll_country_ = std::move(toll);
  if (!g.restriction_pairs().empty()) {
    t.bearing_.resize(e);
    for (std::uint32_t u = 0; u < g.node_count(); ++u) {
      for (const std::uint32_t j : g.out_edges(u)) {
        const std::uint32_t w = g.edge_target(j);
        t.bearing_[j] = static_cast<float>(
            support::geo::initial_bearing_deg(g.node_lat(u), g.node_lon(u), g.node_lat(w), g.node_lon(w)));
      }
    }
  }
  return t;
}

bool EdgeCostTable::serves(const graph::MappedGraph& g, const profile::RoutingProfile& profile) const {
  if (graph_ != &g || cost_.size() != g.edge_count()) return false;
  std::size_t i = 0;
  bool same = true;
  signature_of(profile, [&](std::uint32_t w) {
    // The table matches only if every word is equal and, at 659, the two sequences have the same
    // length.
    same = same && i < signature_.size() && signature_[i] == w;
    ++i;
  });
  return same && i == signature_.size();
}

}  // namespace brevane_routing::router

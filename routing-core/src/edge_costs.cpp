#include "brevane_routing/edge_costs.hpp"

#include <bit>

namespace brevane_routing::router {

namespace {

using profile::CarProfile;
using profile::EvProfile;

void put(std::vector<std::uint32_t>& out, float v) { out.push_back(std::bit_cast<std::uint32_t>(v)); }

// Everything the cost of an edge depends on besides the toll map, as bit patterns, so
// that equal signatures give equal costs (NaN parameters included).
std::vector<std::uint32_t> signature_of(const profile::RoutingProfile& profile) {
  std::vector<std::uint32_t> out;
  profile.visit([&](const auto& p) {
    using P = std::decay_t<decltype(p)>;
    if constexpr (std::is_same_v<P, CarProfile>) {
      out.push_back(0);
      out.push_back(p.shortest ? 1 : 0);
      if (p.shortest) return;
      for (unsigned c = 0; c < 256; ++c) put(out, p.class_speed_kmh(static_cast<std::uint8_t>(c)));
      for (unsigned c = 0; c < 256; ++c) put(out, p.class_factor(static_cast<std::uint8_t>(c)));
    } else {
      out.push_back(1);
      for (unsigned c = 0; c < 256; ++c) put(out, p.class_speed_kmh(static_cast<std::uint8_t>(c)));
      for (unsigned c = 0; c < 256; ++c) put(out, p.class_factor(static_cast<std::uint8_t>(c)));
      for (float v : {p.base_consumption_wh_per_km, p.vehicle_mass_kg, p.motor_efficiency, p.regen_efficiency,
                      p.aero_factor, p.time_weight, p.max_speed_kmh}) {
        put(out, v);
      }
    }
  });
  return out;
}

}  // namespace

EdgeCostTable EdgeCostTable::build(const graph::MappedGraph& g, const profile::RoutingProfile& profile) {
  EdgeCostTable t;
  t.graph_ = &g;
  t.signature_ = signature_of(profile);
  const std::uint32_t e = g.edge_count();
  t.cost_.resize(e);
  std::vector<std::uint8_t> toll(e, 0);
  bool any_toll = false;
  profile.visit([&](const auto& p) {
    for (std::uint32_t j = 0; j < e; ++j) {
      graph::EdgeView v = g.edge(j);
      if (v.toll && v.country) {
        toll[j] = v.country_code;
        any_toll = true;
      }
      v.toll = false;
      t.cost_[j] = p.edge_cost(v);
    }
  });
  if (any_toll) t.toll_country_ = std::move(toll);
  return t;
}

bool EdgeCostTable::serves(const graph::MappedGraph& g, const profile::RoutingProfile& profile) const {
  return graph_ == &g && cost_.size() == g.edge_count() && signature_ == signature_of(profile);
}

}  // namespace brevane_routing::router

// The A* heuristic of the road-level searches and the impassable cost, resolved once per
// query from the routing profile.
#pragma once

#include <limits>
#include <utility>

#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "support/geo.hpp"

namespace brevane_routing::search {

inline constexpr float kImpassable = std::numeric_limits<float>::max();

// h(v) = distance-to-goal × scale terms; the form depends on the profile.
struct HeuristicParams {
  enum class Kind { Ev, Shortest, CarTime } kind = Kind::Shortest;
  double ev_energy_per_m = 0.0;  // base_consumption × 0.08 (divided by 1000 per use)
  double ev_time_weight = 0.0;
  double ev_max_speed_ms = 0.0;  // max_speed_kmh ÷ 3.6
  double car_max_speed_ms = 0.0;
};

class Heuristic {
 public:
  Heuristic(const graph::MappedGraph& g, const HeuristicParams& p, std::uint32_t goal)
      : g_(g), p_(p), goal_(static_cast<double>(g.node_lat(goal)), static_cast<double>(g.node_lon(goal))) {}

  double operator()(std::uint32_t v) const {
    return of_distance(
        support::geo::arc_m(goal_.term(static_cast<double>(g_.node_lat(v)), static_cast<double>(g_.node_lon(v)))));
  }
  // The same with the cosine of v's latitude given (std::cos of the latitude in radians).
  double operator()(std::uint32_t v, double cos_lat) const {
    return of_distance(support::geo::arc_m(
        goal_.term(static_cast<double>(g_.node_lat(v)), static_cast<double>(g_.node_lon(v)), cos_lat)));
  }

 private:
  double of_distance(double d) const {
    switch (p_.kind) {
      case HeuristicParams::Kind::Ev:
        return d * p_.ev_energy_per_m / 1000.0 + d * p_.ev_time_weight / p_.ev_max_speed_ms;
      case HeuristicParams::Kind::Shortest:
        return d;
      case HeuristicParams::Kind::CarTime:
        return d / p_.car_max_speed_ms;
    }
    return d;
  }

  const graph::MappedGraph& g_;
  HeuristicParams p_;
  support::geo::Goal goal_;
};

inline HeuristicParams heuristic_params(const profile::EvProfile& p) {
  HeuristicParams h;
  h.kind = HeuristicParams::Kind::Ev;
  h.ev_energy_per_m = static_cast<double>(p.base_consumption_wh_per_km) * 0.08;
  h.ev_time_weight = static_cast<double>(p.time_weight);
  h.ev_max_speed_ms = static_cast<double>(p.max_speed_kmh) / 3.6;
  return h;
}

inline HeuristicParams heuristic_params(const profile::CarProfile& p) {
  HeuristicParams h;
  h.kind = p.shortest ? HeuristicParams::Kind::Shortest : HeuristicParams::Kind::CarTime;
  h.car_max_speed_ms = p.max_speed_ms();
  return h;
}

}  // namespace brevane_routing::search

// Edge costs and the A* heuristic of the road-level searches, resolved once per query
// from the routing profile so that the inner loop calls the concrete profile directly.
#pragma once

#include <cmath>
#include <limits>
#include <utility>

#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"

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
  Heuristic(const graph::MappedGraph& g, const HeuristicParams& p, std::uint32_t goal) : g_(g), p_(p) {
    constexpr double k = 0.017453292519943295;
    goal_lat_ = static_cast<double>(g.node_lat(goal)) * k;
    goal_lon_ = static_cast<double>(g.node_lon(goal)) * k;
    cos_goal_ = std::cos(goal_lat_);
  }

  double operator()(std::uint32_t v) const {
    constexpr double k = 0.017453292519943295;
    const double lat = static_cast<double>(g_.node_lat(v)) * k;
    const double lon = static_cast<double>(g_.node_lon(v)) * k;
    const double s1 = std::sin((goal_lat_ - lat) / 2.0);
    const double s2 = std::sin((goal_lon_ - lon) / 2.0);
    const double h = s1 * s1 + std::cos(lat) * cos_goal_ * (s2 * s2);
    const double d = 12742000.0 * std::asin(std::sqrt(h));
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

 private:
  const graph::MappedGraph& g_;
  HeuristicParams p_;
  double goal_lat_ = 0.0, goal_lon_ = 0.0, cos_goal_ = 1.0;
};

template <class P>
struct Costs {
  const P& profile;
  HeuristicParams params;
  float edge_cost(const graph::EdgeView& e) const { return profile.edge_cost(e); }
  const HeuristicParams& heuristic() const { return params; }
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

// Calls run(costs) with the concrete profile's costs.
template <class F>
decltype(auto) visit_costs(const profile::RoutingProfile& profile, F&& run) {
  return profile.visit([&](const auto& p) {
    using P = std::decay_t<decltype(p)>;
    return run(Costs<P>{p, heuristic_params(p)});
  });
}

}  // namespace brevane_routing::search

// Drive simulation and charge-stop planning.
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "brevane_routing/speed_bands.hpp"
#include "support/num.hpp"
#include "torvo_router/charging/soc_forecast.hpp"

namespace torvo_router::soc_forecast {
namespace {

// Seconds added to every stop for manoeuvring and plugging in, then for
// paying and leaving.
constexpr double kStopApproachS = 120.0;
constexpr double kStopLeaveS = 240.0;
// A planned stop looks for chargers this far back from where the energy runs short.
constexpr double kStopWindowM = 20000.0;
constexpr double kMinStopPowerKw = 0.05;

using brevane_routing::profile::intersection_delay_factor;
using brevane_routing::profile::speed_band_factor;
using support::max_num;

SimEdge simulate_edge(const brevane_routing::graph::MappedGraph& graph, const brevane_routing::profile::EvProfile& ev,
                      std::uint32_t edge_index, std::uint32_t head) {
  const brevane_routing::graph::EdgeView e = graph.edge(edge_index);
  const float energy = ev.edge_energy(e);
  const float k = ev.class_speed_kmh(e.class_code);
  const float l = e.maxspeed_kmh != 0 ? max_num(static_cast<float>(e.maxspeed_kmh), k) : k;
  float v = ev.drive_speed_factor * l * speed_band_factor(l);
  if (ev.plan_max_speed_kmh && *ev.plan_max_speed_kmh > 0.0f && v > *ev.plan_max_speed_kmh) {
    v = *ev.plan_max_speed_kmh;
  }
  const float t = e.length_m / (v / 3.6f);
  float delay = 0.0f;
  if (graph.out_degree(head) >= ev.intersection_min_out_degree) {
    delay = ev.intersection_delay_s * intersection_delay_factor(l);
  }
  return SimEdge{static_cast<double>(e.length_m), static_cast<double>(t) + static_cast<double>(delay),
                 static_cast<double>(energy)};
}

// The planning pass: walks the battery along the edges and decides the stops.
class Planner {
 public:
  Planner(const ForecastParams& p, std::span<const SimEdge> edges, std::span<const RouteStation> candidates,
          std::vector<PlannedChargeStop>& stops, std::vector<std::string>& warnings)
      : p_(p), edges_(edges), candidates_(candidates), stops_(stops), warnings_(warnings) {
    cap_ = p.battery_capacity_kwh * 1000.0;
    min_wh_ = cap_ * p.min_soc_percent / 100.0;
    target_wh_ = cap_ * p.target_soc_percent / 100.0;
    energy_ = cap_ * p.initial_soc_percent / 100.0;
    cum_.resize(edges.size());
    double d = 0.0;
    for (std::size_t k = 0; k < edges.size(); ++k) {
      cum_[k] = d;
      d += edges[k].length_m;
    }
  }

  void run(std::span<const RouteStation> fixed) {
    const std::size_t n = edges_.size();
    for (const RouteStation& f : fixed) {
      while (next_ < n) {
        // Can the battery reach f without dipping below the reserve?
        const std::size_t dip = first_dip(f.distance_along_m);
        if (dip == n) break;
        if (!plan_automatic_stop(dip)) return;
      }
      advance_to(f.distance_along_m);
      add_stop(f, true);
    }
    while (next_ < n) {
      const std::size_t dip = first_dip(std::nullopt);
      if (dip == n) return;
      if (!plan_automatic_stop(dip)) return;
    }
  }

  double cap() const { return cap_; }

 private:
  // The first edge from next_ on after which the battery is below the reserve, among
  // the edges that start before `until` (all of them without it); edges_.size() when
  // there is none.
  std::size_t first_dip(std::optional<double> until) const {
    const std::size_t n = edges_.size();
    double e = energy_;
    for (std::size_t k = next_; k < n && (!until || cum_[k] < *until); ++k) {
      e -= edges_[k].energy_wh;
      if (e < min_wh_) return k;
    }
    return n;
  }

  // Drives on to the first edge that starts at or beyond `distance`.
  void advance_to(double distance) {
    while (next_ < edges_.size() && cum_[next_] < distance) {
      energy_ -= edges_[next_].energy_wh;
      ++next_;
    }
  }

  void add_stop(const RouteStation& t, bool user) {
    PlannedChargeStop s;
    s.name = t.name;
    s.plug_display = t.plug_display;
    s.lat = t.lat;
    s.lon = t.lon;
    s.id = t.id;
    s.distance_along_m = t.distance_along_m;
    s.arrival_soc_percent = energy_ / cap_ * 100.0;
    s.charge_energy_kwh = max_num(target_wh_ - energy_, 0.0) / 1000.0;
    s.power_kw = max_num(t.power_kw, kMinStopPowerKw);
    s.charge_time_s = s.charge_energy_kwh / s.power_kw * 3600.0 + kStopApproachS + kStopLeaveS;
    s.departure_soc_percent = p_.target_soc_percent;
    s.is_user_requested = user;
    stops_.push_back(std::move(s));
    // The battery leaves at the target, even when it arrived above it.
    energy_ = target_wh_;
    last_stop_m_ = t.distance_along_m;
  }

  // A stop before edge `dip`, where the energy would first fall below the
  // reserve. Returns false (with the warning) when no candidate can serve it.
  bool plan_automatic_stop(std::size_t dip) {
    const double end = cum_[dip];
    const double start = max_num(end - kStopWindowM, last_stop_m_);
    const RouteStation* choice = nullptr;
    if (!candidates_.empty()) {
      // Strongest charger in the window; on equal power the later one wins
      // unless it lies further off the route.
      for (const RouteStation& c : candidates_) {
        const double d = c.distance_along_m;
        if (!(d >= start && d > last_stop_m_ && d <= end)) continue;
        if (choice == nullptr || c.power_kw > choice->power_kw ||
            (c.power_kw == choice->power_kw && c.offset_m <= choice->offset_m)) {
          choice = &c;
        }
      }
      // Nothing in the window: the furthest charger since the last stop.
      if (choice == nullptr) {
        for (const RouteStation& c : candidates_) {
          const double d = c.distance_along_m;
          if (!(d > last_stop_m_ && d <= end)) continue;
          if (choice == nullptr || d >= choice->distance_along_m) choice = &c;
        }
      }
    }
    if (choice == nullptr) {
      warnings_.push_back(fmt::format("No compatible charger between {:.0f} km and {:.0f} km; cannot plan charge stop",
                                      last_stop_m_ / 1000.0, end / 1000.0));
      return false;
    }
    advance_to(choice->distance_along_m);
    add_stop(*choice, false);
    return true;
  }

  const ForecastParams& p_;
  std::span<const SimEdge> edges_;
  std::span<const RouteStation> candidates_;
  std::vector<PlannedChargeStop>& stops_;
  std::vector<std::string>& warnings_;
  std::vector<double> cum_;  // route distance at the start of each edge
  double cap_ = 0.0;
  double min_wh_ = 0.0;
  double target_wh_ = 0.0;
  double energy_ = 0.0;
  std::size_t next_ = 0;  // first edge not yet driven
  double last_stop_m_ = 0.0;
};

}  // namespace

std::vector<SimEdge> build_sim_edges(const brevane_routing::graph::MappedGraph& graph,
                                     std::span<const std::uint32_t> node_path,
                                     const brevane_routing::profile::RoutingProfile& profile) {
  std::vector<SimEdge> out;
  const brevane_routing::profile::EvProfile* ev = profile.ev();
  if (ev == nullptr || node_path.size() < 2) return out;
  out.reserve(node_path.size() - 1);
  for (std::size_t i = 0; i + 1 < node_path.size(); ++i) {
    const std::uint32_t u = node_path[i];
    const std::uint32_t w = node_path[i + 1];
    SimEdge sim;
    if (const auto e = graph.find_edge(u, w)) sim = simulate_edge(graph, *ev, *e, w);
    out.push_back(sim);
  }
  return out;
}

SocForecastResult forecast_soc(const ForecastParams& params, std::span<const SimEdge> edges,
                               std::span<const RouteStation> candidates, std::span<const RouteStation> fixed) {
  SocForecastResult r;
  Planner planner(params, edges, candidates, r.stops, r.warnings);
  planner.run(fixed);
  const double cap = planner.cap();

  // Where along the route each stop becomes due: the distance of the first
  // candidate with its identifier. A stop at latitude 0.0 or without such a
  // candidate is never due, and holds back every stop after it.
  std::vector<std::optional<double>> due_at(r.stops.size());
  for (std::size_t i = 0; i < r.stops.size(); ++i) {
    if (r.stops[i].lat == 0.0) continue;
    for (const RouteStation& c : candidates) {
      if (c.id == r.stops[i].id) {
        due_at[i] = c.distance_along_m;
        break;
      }
    }
  }

  double dist = 0.0;
  double time = 0.0;
  double energy = cap * params.initial_soc_percent / 100.0;
  double seg_start_dist = 0.0;
  double seg_start_time = 0.0;
  double seg_start_soc = params.initial_soc_percent;
  double seg_energy = 0.0;
  std::size_t next_stop = 0;
  r.soc_points.reserve(edges.size() + 1 + 2 * r.stops.size());
  r.soc_points.emplace_back(0.0, params.initial_soc_percent);
  for (const SimEdge& e : edges) {
    while (next_stop < r.stops.size() && due_at[next_stop] && dist >= *due_at[next_stop]) {
      const PlannedChargeStop& s = r.stops[next_stop];
      const double soc = energy / cap * 100.0;
      r.soc_points.emplace_back(dist, soc);
      r.segments.push_back({dist - seg_start_dist, time - seg_start_time, seg_energy, seg_start_soc, soc});
      time += s.charge_time_s;
      energy = cap * s.departure_soc_percent / 100.0;
      r.soc_points.emplace_back(dist, s.departure_soc_percent);
      seg_start_dist = dist;
      seg_start_time = time;
      seg_start_soc = s.departure_soc_percent;
      seg_energy = 0.0;
      ++next_stop;
    }
    energy -= e.energy_wh;
    dist += e.length_m;
    time += e.time_s;
    seg_energy += e.energy_wh;
    r.total_energy_wh += e.energy_wh;
    r.soc_points.emplace_back(dist, energy / cap * 100.0);
  }
  const double arrival = energy / cap * 100.0;
  r.segments.push_back({dist - seg_start_dist, time - seg_start_time, seg_energy, seg_start_soc, arrival});
  r.arrival_soc_percent = arrival;
  r.total_time_s = time;
  r.total_distance_m = dist;
  if (arrival < params.min_soc_percent) {
    r.warnings.push_back(
        fmt::format("Arrival SOC {:.1f}% is below threshold {:.1f}%", arrival, params.min_soc_percent));
  }
  return r;
}

}  // namespace torvo_router::soc_forecast

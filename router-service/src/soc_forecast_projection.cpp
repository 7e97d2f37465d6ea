// Placing chargers and planned stops on a route.
//
// No spatial index: a request scans the charger list once, a bounding box drops
// far chargers without any trigonometry, and the nearest route vertex is found
// with a coarse scan (every s-th vertex) refined around the coarse best, about
// n ÷ s + 2s distances per charger with s at most 50.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/geo.hpp"
#include "torvo_router/soc_forecast.hpp"

namespace torvo_router::soc_forecast {
namespace detail {
namespace {

// Stations closer than this along the route are merged into one.
constexpr double kMergeDistanceM = 2000.0;
// Degrees per corridor metre of the bounding-box margin, the same for latitude
// and longitude.
constexpr double kMetresPerDegree = 111000.0;
// Lowest charging power a stop is planned with.
constexpr double kMinStopPowerKw = 0.05;

// This max ignores NaN: if one operand is NaN it returns the other, so a NaN coordinate cannot
// poison the bounding box. For example, fmax_num(NaN, 3) is 3. Only two NaN operands give NaN.
double fmax_num(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : (a < b ? b : a)); }
double fmin_num(double a, double b) { return std::isnan(a) ? b : (std::isnan(b) ? a : (b < a ? b : a)); }

// Picks the display name: the operator if there is one, otherwise the network, otherwise "Station
// #" followed by the id.
std::string station_name(const spine::ChargerRecord& c) {
  if (c.operator_) return *c.operator_;
  if (c.network) return *c.network;
  return fmt::format("Station #{}", c.id);
}

}  // namespace

// Sets the coarse sampling stride for nearest_vertex. It computes q, the route length in 500 m
// units with a floor of 1, and returns n ÷ q clamped to 1..50. For example, 2000 vertices over 100
// km give q = 200 and s = 10. A 300 m route with 120 vertices gives q = 1, so s = 120, clamped to
// 50. A NaN length counts as q = 1.
std::size_t scan_step(std::size_t n, double length_m) {
  const double q_real = std::floor(fmax_num(length_m / 500.0, 1.0));
  // Saturating conversion: a route too long for the type divides n to 0.
  std::size_t q;
  // This constant is 2^64, the first value a 64-bit size_t cannot hold. An infinite length also
  // lands here, and q = max makes s = 0, which the clamp lifts to 1.
  if (q_real >= 18446744073709551616.0) {
    q = std::numeric_limits<std::size_t>::max();
  } else {
    q = static_cast<std::size_t>(q_real);
  }
  std::size_t s = n / q;
  return std::clamp<std::size_t>(s, 1, 50);
}

// cum[i] is the summed haversine distance from vertex 0 to vertex i, so cum[n-1] is the route
// length that feeds scan_step. An empty vertex list returns early with an empty cum, and this
// function leaves step unset in that case.
RoutePolyline make_polyline(std::vector<LatLon> vertices) {
  RoutePolyline route;
  route.vertices = std::move(vertices);
  const std::size_t n = route.vertices.size();
  route.cum.resize(n);
  if (n == 0) return route;
  route.cum[0] = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const LatLon& a = route.vertices[i - 1];
    const LatLon& b = route.vertices[i];
    route.cum[i] = route.cum[i - 1] + support::geo::haversine_m(a.lat, a.lon, b.lat, b.lon);
  }
  route.step = scan_step(n, route.cum[n - 1]);
  return route;
}

// Finds the nearest vertex in two passes. A coarse pass measures every s-th vertex, then a refine
// pass measures every vertex within s of the coarse best. For example, with n = 1000 and s = 10
// the coarse pass makes 100 distance calls and the refine pass at most 21. With no vertices the
// result is index 0 at the largest double.
NearestVertex nearest_vertex(const RoutePolyline& route, double lat, double lon) {
  const std::size_t n = route.vertices.size();
  const std::size_t s = route.step;
  NearestVertex best{0, std::numeric_limits<double>::max()};
  for (std::size_t i = 0; i < n; i += s) {
    const LatLon& v = route.vertices[i];
    const double d = support::geo::haversine_m(lat, lon, v.lat, v.lon);
    if (d < best.distance_m) best = {i, d};
  }
  // The comparison keeps the unsigned subtraction from wrapping. For example, a best of 5 with s =
  // 10 starts the window at 0. The upper bound is exclusive and capped at n.
  const std::size_t from = best.index > s ? best.index - s : 0;
  const std::size_t to = std::min(n, best.index + s + 1);
  for (std::size_t i = from; i < to; ++i) {
    const LatLon& v = route.vertices[i];
    const double d = support::geo::haversine_m(lat, lon, v.lat, v.lon);
    if (d < best.distance_m) best = {i, d};
  }
  return best;
}

// NaN distances compare as never less, so they sink to the end. The stable sort keeps input order
// among equal distances, and the merge pass below depends on that order.
void sort_by_distance_along(std::vector<RouteStation>& stations) {
  std::stable_sort(stations.begin(), stations.end(), [](const RouteStation& a, const RouteStation& b) {
    if (std::isnan(a.distance_along_m)) return false;
    return std::isnan(b.distance_along_m) || a.distance_along_m < b.distance_along_m;
  });
}

// Works as a pipeline. A degree bounding box cheaply rejects distant chargers, then the plug
// filter runs, then the nearest-vertex corridor test, then the power lookup; survivors are sorted
// by distance along the route and nearby ones are merged. Returns empty when the route has fewer
// than two vertices or there are no chargers.
std::vector<RouteStation> project_chargers(const RoutePolyline& route, std::span<const spine::ChargerRecord> chargers,
                                           std::span<const std::string> vehicle_plugs,
                                           std::optional<float> max_charge_power_kw, double corridor_m) {
  std::vector<RouteStation> found;
  if (route.vertices.size() < 2 || chargers.empty()) return found;

  double min_lat = route.vertices[0].lat, max_lat = min_lat;
  double min_lon = route.vertices[0].lon, max_lon = min_lon;
  for (const LatLon& v : route.vertices) {
    min_lat = fmin_num(min_lat, v.lat);
    max_lat = fmax_num(max_lat, v.lat);
    min_lon = fmin_num(min_lon, v.lon);
    max_lon = fmax_num(max_lon, v.lon);
  }
  // The margin converts metres to degrees. For example, a 5000 m corridor widens each side of the
  // box by about 0.045 degrees.
  const double margin = corridor_m / kMetresPerDegree;
  min_lat -= margin;
  max_lat += margin;
  min_lon -= margin;
  max_lon += margin;

  for (const spine::ChargerRecord& c : chargers) {
    if (c.lat < min_lat || c.lat > max_lat || c.lon < min_lon || c.lon > max_lon) continue;
    // An empty plug list turns plug filtering off, so every charger passes this check.
    if (!vehicle_plugs.empty() && !charger_has_compatible_plug(c, vehicle_plugs)) continue;
    const NearestVertex near = nearest_vertex(route, c.lat, c.lon);
    // The corridor test uses the distance to the nearest vertex, not to the segment between
    // vertices.
    if (near.distance_m > corridor_m) continue;
    auto power = charger_effective_kw_and_display(c, vehicle_plugs, max_charge_power_kw);
    // A charger with no effective power result is dropped. The pair supplies the kW value (first)
    // and the display text (second) for the station.
    if (!power) continue;
    // The distance along the route is the cumulative length at the nearest vertex, so stations
    // near the same vertex share the same value.
    found.push_back(RouteStation{station_name(c), std::move(power->second), route.cum[near.index], c.lat, c.lon, c.id,
                                 power->first, near.distance_m});
  }
  sort_by_distance_along(found);

  // Thin out clusters: each station is compared with the current survivor, so
  // a chain of stations each under 2 km from the previous one collapses into one.
  std::vector<RouteStation> merged;
  merged.reserve(found.size());
  for (RouteStation& st : found) {
    if (merged.empty()) {
      merged.push_back(std::move(st));
      continue;
    }
    RouteStation& last = merged.back();
    // Each station is compared with the current survivor, not with its own predecessor. For
    // example, take sorted stations at 0 m (50 kW), 1500 m (150 kW) and 3000 m (50 kW). The 1500 m
    // station replaces the first, and the 3000 m station is then within 1500 m of it and is
    // dropped, leaving one. If the 1500 m station had 22 kW instead, the survivor would stay at 0
    // m and the 3000 m station would be kept.
    if (std::fabs(st.distance_along_m - last.distance_along_m) < kMergeDistanceM) {
      // A higher power wins. At equal power, the station closer to the route (smaller offset)
      // wins.
      if (st.power_kw > last.power_kw || (st.power_kw == last.power_kw && st.offset_m < last.offset_m)) {
        last = std::move(st);
      }
    } else {
      merged.push_back(std::move(st));
    }
  }
  return merged;
}

// Places already planned stops on a new route with no corridor, plug or merge filtering, so each
// stop yields exactly one station. Power is raised to at least 0.05 kW, and a NaN power becomes
// 0.05 through fmax_num.
std::vector<RouteStation> reproject_stops(const RoutePolyline& route, std::span<const PlannedChargeStop> stops) {
  std::vector<RouteStation> out;
  if (route.vertices.size() < 2 || stops.empty()) return out;
  out.reserve(stops.size());
  for (const PlannedChargeStop& stop : stops) {
    const NearestVertex near = nearest_vertex(route, stop.lat, stop.lon);
    out.push_back(RouteStation{stop.name, stop.plug_display, route.cum[near.index], stop.lat, stop.lon, stop.id,
                               fmax_num(stop.power_kw, kMinStopPowerKw), near.distance_m});
  }
  sort_by_distance_along(out);
  return out;
}

}  // namespace detail

namespace {

// Converts each graph node on the path to a double lat/lon vertex in path order, then builds
// cumulative distances and the scan step.
detail::RoutePolyline polyline_of(const brevane_routing::graph::MappedGraph& graph,
                                  std::span<const std::uint32_t> node_path) {
  std::vector<detail::LatLon> vertices;
  vertices.reserve(node_path.size());
  for (std::uint32_t node : node_path) {
    vertices.push_back({static_cast<double>(graph.node_lat(node)), static_cast<double>(graph.node_lon(node))});
  }
  return detail::make_polyline(std::move(vertices));
}

}  // namespace

std::vector<RouteStation> project_chargers_onto_route(const brevane_routing::graph::MappedGraph& graph,
                                                      std::span<const std::uint32_t> node_path,
                                                      std::span<const spine::ChargerRecord> chargers,
                                                      std::span<const std::string> vehicle_plugs,
                                                      std::optional<float> max_charge_power_kw, double corridor_m) {
  // Checks the same empty cases as project_chargers, but before the polyline is built, so no graph
  // lookups are spent.
  if (node_path.size() < 2 || chargers.empty()) return {};
  return detail::project_chargers(polyline_of(graph, node_path), chargers, vehicle_plugs, max_charge_power_kw,
                                  corridor_m);
}

std::vector<RouteStation> reproject_charge_stops_onto_route(const brevane_routing::graph::MappedGraph& graph,
                                                            std::span<const std::uint32_t> node_path,
                                                            std::span<const PlannedChargeStop> stops) {
  if (node_path.size() < 2 || stops.empty()) return {};
  return detail::reproject_stops(polyline_of(graph, node_path), stops);
}

}  // namespace torvo_router::soc_forecast

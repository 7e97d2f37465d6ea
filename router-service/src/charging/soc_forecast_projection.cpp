// Placing chargers and planned stops on a route.
//
// A bounding box drops far chargers without any trigonometry (read from the
// charger list's latitude index when the caller has one, else by a scan of the
// list), and the nearest route vertex is found with a coarse scan (every s-th
// vertex, s at most 50) refined around the coarse best. The scans measure a vertex
// only when a cheap lower bound of its distance does not already rule it out, so a
// charger costs about n ÷ s bounds and a few distances.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "support/geo.hpp"
#include "support/num.hpp"
#include "torvo_router/charging/soc_forecast.hpp"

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

std::string station_name(const spine::ChargerRecord& c) {
  if (c.operator_) return *c.operator_;
  if (c.network) return *c.network;
  return fmt::format("Station #{}", c.id);
}

}  // namespace

std::size_t scan_step(std::size_t n, double length_m) {
  const double q_real = std::floor(support::max_num(length_m / 500.0, 1.0));
  // Saturating conversion: a route too long for the type divides n to 0.
  std::size_t q;
  if (q_real >= 18446744073709551616.0) {
    q = std::numeric_limits<std::size_t>::max();
  } else {
    q = static_cast<std::size_t>(q_real);
  }
  std::size_t s = n / q;
  return std::clamp<std::size_t>(s, 1, 50);
}

RoutePolyline make_polyline(std::vector<LatLon> vertices) {
  RoutePolyline route;
  route.vertices = std::move(vertices);
  const std::size_t n = route.vertices.size();
  route.cum.resize(n);
  route.cos_lat.resize(n);
  for (std::size_t i = 0; i < n; ++i) route.cos_lat[i] = support::geo::cos_deg(route.vertices[i].lat);
  if (n == 0) return route;
  route.cum[0] = 0.0;
  for (std::size_t i = 1; i < n; ++i) {
    const LatLon& a = route.vertices[i - 1];
    const LatLon& b = route.vertices[i];
    route.cum[i] = route.cum[i - 1] + support::geo::haversine_m(a.lat, a.lon, b.lat, b.lon);
  }
  route.step = scan_step(n, route.cum[n - 1]);
  const std::size_t s = route.step;
  for (std::size_t first = 0; first < n; first += kCoarseRun * s) {
    CoarseRun run;
    run.min_lat = run.min_lon = run.min_cos = std::numeric_limits<double>::infinity();
    run.max_lat = run.max_lon = -std::numeric_limits<double>::infinity();
    run.bounded = true;
    for (std::size_t i = first; i < std::min(n, first + kCoarseRun * s); i += s) {
      const LatLon& v = route.vertices[i];
      if (!(std::fabs(v.lat) <= 90.0 && std::isfinite(v.lon))) {
        run.bounded = false;
        continue;
      }
      run.min_lat = std::min(run.min_lat, v.lat);
      run.max_lat = std::max(run.max_lat, v.lat);
      run.min_lon = std::min(run.min_lon, v.lon);
      run.max_lon = std::max(run.max_lon, v.lon);
      run.min_cos = std::min(run.min_cos, route.cos_lat[i]);
    }
    route.runs.push_back(run);
  }
  return route;
}

namespace {

// support::geo::haversine_m from the query point to vertex i, with both cosines
// computed once instead of per pair: the same operations on the same values,
// so the same bits.
struct PointQuery {
  support::geo::Origin origin;

  double distance_to(const RoutePolyline& route, std::size_t i) const {
    const LatLon& v = route.vertices[i];
    return origin.haversine_m(v.lat, v.lon, route.cos_lat[i]);
  }

  // A lower bound of distance_to(i) from the latitudes alone (the great-circle
  // distance is at least the meridian arc between the two parallels), shrunk
  // well beyond any rounding so that lower_bound > d proves distance_to > d.
  // Latitudes are not validated: beyond 180 degrees apart the bound does not
  // hold (the formula wraps around), so it gives none.
  double lower_bound(const RoutePolyline& route, std::size_t i) const {
    const double dlat_deg = std::fabs(route.vertices[i].lat - origin.lat);
    if (!(dlat_deg <= 180.0)) return 0.0;
    return dlat_deg * (support::geo::kDegToRad * support::geo::kEarthRadiusM * 0.999999);
  }

  // A lower bound of the square of distance_to(i) from both differences, without
  // trigonometry: the haversine term is sin²(a) + cos φ1 cos φ2 sin²(b) with a and b
  // half the two differences, sin x ≥ x (1 − x²/6) for 0 ≤ x ≤ π/2, and asin y ≥ y;
  // shrunk like lower_bound, so squared_bound > d² proves distance_to > d. No bound
  // (0) where those ranges do not hold (differences beyond 180 degrees, latitudes
  // beyond the poles) or for coordinates that are not numbers.
  double squared_bound(const RoutePolyline& route, std::size_t i) const {
    const LatLon& v = route.vertices[i];
    const double dlat_deg = std::fabs(v.lat - origin.lat);
    const double dlon_deg = std::fabs(v.lon - origin.lon);
    if (!(dlat_deg <= 180.0 && dlon_deg <= 180.0)) return 0.0;
    const double cosines = origin.cos_lat * route.cos_lat[i];
    if (!(cosines >= 0.0)) return 0.0;
    return scaled(dlat_deg, dlon_deg, cosines);
  }

  // squared_bound for every coarse vertex of a run at once: the differences to the
  // run's box are at most those to any of its vertices (rounding keeps the order), the
  // run's smallest cosine at most any of theirs, and the sine grows up to π/2, which
  // every half difference stays within when the query point and the run lie within
  // the poles and the run's longitudes within 180 degrees of the point's.
  double squared_bound(const CoarseRun& run) const {
    if (!run.bounded || !(std::fabs(origin.lat) <= 90.0)) return 0.0;
    if (!(run.max_lon - origin.lon <= 180.0 && origin.lon - run.min_lon <= 180.0)) return 0.0;
    const double dlat_deg = std::max({0.0, run.min_lat - origin.lat, origin.lat - run.max_lat});
    const double dlon_deg = std::max({0.0, run.min_lon - origin.lon, origin.lon - run.max_lon});
    const double cosines = origin.cos_lat * run.min_cos;
    if (!(origin.cos_lat >= 0.0 && run.min_cos >= 0.0)) return 0.0;
    return scaled(dlat_deg, dlon_deg, cosines);
  }

  // (sin_a² + cosines · sin_b²) · (12,742,000 · 0.999999)² for differences of at most
  // 180 degrees, with sin x taken as x (1 − x²/6).
  static double scaled(double dlat_deg, double dlon_deg, double cosines) {
    const double a = dlat_deg * (support::geo::kDegToRad / 2.0);
    const double b = dlon_deg * (support::geo::kDegToRad / 2.0);
    const double sin_a = a * (1.0 - a * a / 6.0);
    const double sin_b = b * (1.0 - b * b / 6.0);
    constexpr double kScale = support::geo::kEarthDiameterM * 0.999999;
    return (sin_a * sin_a + cosines * (sin_b * sin_b)) * (kScale * kScale);
  }

  bool certainly_beyond(const RoutePolyline& route, std::size_t i, double d) const {
    return lower_bound(route, i) > d || squared_bound(route, i) > d * d;
  }

  // Replaces best when vertex i is strictly closer.
  void visit(const RoutePolyline& route, std::size_t i, NearestVertex& best) const {
    if (certainly_beyond(route, i, best.distance_m)) return;
    const double d = distance_to(route, i);
    if (d < best.distance_m) best = {i, d};
  }
};

}  // namespace

NearestVertex nearest_vertex(const RoutePolyline& route, double lat, double lon) {
  const std::size_t n = route.vertices.size();
  const std::size_t s = route.step;
  const PointQuery q{support::geo::Origin(lat, lon)};
  NearestVertex best{0, std::numeric_limits<double>::max()};
  // The coarse scan keeps the first of the vertices at the smallest distance (none
  // for distances that are not numbers). Measuring first a vertex with the smallest
  // bound (the last such) gives a near distance early, so that the bounds spare most
  // of the others; the winner is the same, the first of equals included.
  // The seed is looked for in the run with the smallest bound, and whole runs whose
  // bound rules them out are passed over.
  const std::size_t run_length = kCoarseRun * s;
  const auto run_end = [&](std::size_t first) { return std::min(n, first + run_length); };
  std::size_t seed = n;
  {
    std::size_t seed_run = route.runs.size();
    double run_bound = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < route.runs.size(); ++k) {
      const double b = q.squared_bound(route.runs[k]);
      if (b <= run_bound) {
        seed_run = k;
        run_bound = b;
      }
    }
    double seed_bound = std::numeric_limits<double>::infinity();
    if (seed_run < route.runs.size()) {
      for (std::size_t i = seed_run * run_length; i < run_end(seed_run * run_length); i += s) {
        const double b = q.squared_bound(route, i);
        if (b <= seed_bound) {
          seed = i;
          seed_bound = b;
        }
      }
    }
  }
  if (seed < n) {
    const double d = q.distance_to(route, seed);
    if (d < best.distance_m) best = {seed, d};
  }
  for (std::size_t k = 0; k < route.runs.size(); ++k) {
    if (q.squared_bound(route.runs[k]) > best.distance_m * best.distance_m) continue;
    for (std::size_t i = k * run_length; i < run_end(k * run_length); i += s) {
      if (i == seed || q.certainly_beyond(route, i, best.distance_m)) continue;
      const double d = q.distance_to(route, i);
      if (d < best.distance_m || (d == best.distance_m && i < best.index)) best = {i, d};
    }
  }
  const std::size_t coarse = best.index;
  const std::size_t from = coarse > s ? coarse - s : 0;
  const std::size_t to = std::min(n, coarse + s + 1);
  for (std::size_t i = from; i < to; ++i) q.visit(route, i, best);
  return best;
}

void sort_by_distance_along(std::vector<RouteStation>& stations) {
  std::stable_sort(stations.begin(), stations.end(), [](const RouteStation& a, const RouteStation& b) {
    if (std::isnan(a.distance_along_m)) return false;
    return std::isnan(b.distance_along_m) || a.distance_along_m < b.distance_along_m;
  });
}

namespace {

// Which cells of a coarse grid over the bounding box hold a route vertex. The
// cells are sized so that a point and a vertex two or more cells apart (in
// either direction) are more than the corridor apart, with a 1 % margin for
// rounding: a charger with no vertex in its own or the eight neighbouring cells
// lies beyond the corridor from every vertex, so whatever vertex the scans
// would find, it is dropped. This only skips work; it never changes a result.
// Degenerate inputs (unvalidated coordinates, odd corridors, huge grids) turn
// it off.
class RouteCells {
 public:
  static RouteCells build(const RoutePolyline& route, double corridor_m, double min_lat, double max_lat,
                          double min_lon, double max_lon) {
    RouteCells g;
    constexpr double kR = support::geo::kEarthRadiusM;
    if (!(corridor_m > 0.0) || !std::isfinite(corridor_m)) return g;
    if (!(min_lat >= -90.0 && max_lat <= 90.0 && min_lon >= -180.0 && max_lon <= 180.0)) return g;
    if (!(max_lon - min_lon < 180.0)) return g;
    const double reach = corridor_m * 1.01;
    // Latitude: the great-circle distance is at least the meridian arc.
    const double cell_lat = reach / kR / support::geo::kDegToRad;
    // Longitude: at |latitude| <= phi, points dlon apart are at least
    // 2R asin(cos(phi) sin(dlon / 2)) apart.
    const double phi = std::max(std::fabs(min_lat), std::fabs(max_lat)) * support::geo::kDegToRad;
    const double x = std::sin(reach / (2.0 * kR)) / std::cos(phi);
    if (!(x < 0.5)) return g;
    const double cell_lon = 2.0 * std::asin(x) / support::geo::kDegToRad;
    const double rows = std::floor((max_lat - min_lat) / cell_lat) + 1.0;
    const double cols = std::floor((max_lon - min_lon) / cell_lon) + 1.0;
    if (!(rows * cols <= 4.0e6)) return g;
    g.enabled_ = true;
    g.lat0_ = min_lat;
    g.lon0_ = min_lon;
    g.cell_lat_ = cell_lat;
    g.cell_lon_ = cell_lon;
    g.rows_ = static_cast<std::int64_t>(rows);
    g.cols_ = static_cast<std::int64_t>(cols);
    g.used_.assign(static_cast<std::size_t>(g.rows_ * g.cols_), 0);
    for (const LatLon& v : route.vertices) {
      std::int64_t r, c;
      if (!g.cell_of(v.lat, v.lon, r, c)) return RouteCells{};
      g.used_[static_cast<std::size_t>(r * g.cols_ + c)] = 1;
    }
    return g;
  }

  bool certainly_outside_corridor(double lat, double lon) const {
    if (!enabled_) return false;
    std::int64_t r, c;
    if (!cell_of(lat, lon, r, c)) return false;
    for (std::int64_t rr = std::max<std::int64_t>(r - 1, 0); rr <= std::min(r + 1, rows_ - 1); ++rr) {
      for (std::int64_t cc = std::max<std::int64_t>(c - 1, 0); cc <= std::min(c + 1, cols_ - 1); ++cc) {
        if (used_[static_cast<std::size_t>(rr * cols_ + cc)]) return false;
      }
    }
    return true;
  }

 private:
  // Cell of a point inside the box, clamped to the grid (the box edges may
  // round into one cell beyond); false for a point that is not a number.
  bool cell_of(double lat, double lon, std::int64_t& r, std::int64_t& c) const {
    const double fr = std::floor((lat - lat0_) / cell_lat_);
    const double fc = std::floor((lon - lon0_) / cell_lon_);
    if (!(fr >= -1.0 && fr <= static_cast<double>(rows_)) || !(fc >= -1.0 && fc <= static_cast<double>(cols_))) {
      return false;
    }
    r = std::clamp<std::int64_t>(static_cast<std::int64_t>(fr), 0, rows_ - 1);
    c = std::clamp<std::int64_t>(static_cast<std::int64_t>(fc), 0, cols_ - 1);
    return true;
  }

  bool enabled_ = false;
  double lat0_ = 0.0, lon0_ = 0.0, cell_lat_ = 1.0, cell_lon_ = 1.0;
  std::int64_t rows_ = 0, cols_ = 0;
  std::vector<std::uint8_t> used_;
};

}  // namespace

std::vector<RouteStation> project_chargers(const RoutePolyline& route, std::span<const spine::ChargerRecord> chargers,
                                           std::span<const std::string> vehicle_plugs,
                                           std::optional<float> max_charge_power_kw, double corridor_m,
                                           std::span<const std::int64_t> kept_ids,
                                           const spine::ChargerLatitudeIndex* index) {
  std::vector<RouteStation> found;
  if (route.vertices.size() < 2 || chargers.empty()) return found;

  double min_lat = route.vertices[0].lat, max_lat = min_lat;
  double min_lon = route.vertices[0].lon, max_lon = min_lon;
  for (const LatLon& v : route.vertices) {
    min_lat = support::min_num(min_lat, v.lat);
    max_lat = support::max_num(max_lat, v.lat);
    min_lon = support::min_num(min_lon, v.lon);
    max_lon = support::max_num(max_lon, v.lon);
  }
  const double margin = corridor_m / kMetresPerDegree;
  min_lat -= margin;
  max_lat += margin;
  min_lon -= margin;
  max_lon += margin;

  const RouteCells cells = RouteCells::build(route, corridor_m, min_lat, max_lat, min_lon, max_lon);
  // Every charger in the box that the corridor grid leaves in, in list order.
  const auto consider = [&](const spine::ChargerRecord& c) {
    if (!vehicle_plugs.empty() && !charger_has_compatible_plug(c, vehicle_plugs)) return;
    const NearestVertex near = nearest_vertex(route, c.lat, c.lon);
    if (near.distance_m > corridor_m) return;
    auto power = charger_effective_kw_and_display(c, vehicle_plugs, max_charge_power_kw);
    if (!power) return;
    found.push_back(RouteStation{station_name(c), std::move(power->second), route.cum[near.index], c.lat, c.lon, c.id,
                                 power->first, near.distance_m});
  };
  if (index) {
    // The index holds the positions: a charger's record is read only once it is near.
    for (const auto& e : index->in_box(min_lat, max_lat, min_lon, max_lon)) {
      if (cells.certainly_outside_corridor(e.lat, e.lon)) continue;
      consider(chargers[e.index]);
    }
  } else {
    for (const spine::ChargerRecord& c : chargers) {
      if (c.lat < min_lat || c.lat > max_lat || c.lon < min_lon || c.lon > max_lon) continue;
      if (cells.certainly_outside_corridor(c.lat, c.lon)) continue;
      consider(c);
    }
  }
  sort_by_distance_along(found);

  // Thin out clusters: each station is compared with the current survivor, so
  // a chain of stations each under 2 km from the previous one collapses into one.
  // A kept station (a user's stop) is never thinned out: it wins over a near
  // neighbour, and two near kept stations both stay.
  const auto kept = [&](const RouteStation& st) {
    return std::find(kept_ids.begin(), kept_ids.end(), st.id) != kept_ids.end();
  };
  std::vector<RouteStation> merged;
  merged.reserve(found.size());
  for (RouteStation& st : found) {
    if (merged.empty()) {
      merged.push_back(std::move(st));
      continue;
    }
    RouteStation& last = merged.back();
    if (std::fabs(st.distance_along_m - last.distance_along_m) < kMergeDistanceM) {
      const bool st_kept = kept(st), last_kept = kept(last);
      if (st_kept && last_kept) {
        merged.push_back(std::move(st));
      } else if (st_kept || (!last_kept && (st.power_kw > last.power_kw ||
                                            (st.power_kw == last.power_kw && st.offset_m < last.offset_m)))) {
        last = std::move(st);
      }
    } else {
      merged.push_back(std::move(st));
    }
  }
  return merged;
}

std::vector<RouteStation> reproject_stops(const RoutePolyline& route, std::span<const PlannedChargeStop> stops) {
  std::vector<RouteStation> out;
  if (route.vertices.size() < 2 || stops.empty()) return out;
  out.reserve(stops.size());
  for (const PlannedChargeStop& stop : stops) {
    const NearestVertex near = nearest_vertex(route, stop.lat, stop.lon);
    out.push_back(RouteStation{stop.name, stop.plug_display, route.cum[near.index], stop.lat, stop.lon, stop.id,
                               support::max_num(stop.power_kw, kMinStopPowerKw), near.distance_m});
  }
  sort_by_distance_along(out);
  return out;
}

}  // namespace detail

namespace {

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
                                                      std::optional<float> max_charge_power_kw, double corridor_m,
                                                      std::span<const std::int64_t> kept_ids,
                                                      const spine::ChargerLatitudeIndex* index) {
  if (node_path.size() < 2 || chargers.empty()) return {};
  return detail::project_chargers(polyline_of(graph, node_path), chargers, vehicle_plugs, max_charge_power_kw,
                                  corridor_m, kept_ids, index);
}

std::vector<RouteStation> reproject_charge_stops_onto_route(const brevane_routing::graph::MappedGraph& graph,
                                                            std::span<const std::uint32_t> node_path,
                                                            std::span<const PlannedChargeStop> stops) {
  if (node_path.size() < 2 || stops.empty()) return {};
  return detail::reproject_stops(polyline_of(graph, node_path), stops);
}

}  // namespace torvo_router::soc_forecast

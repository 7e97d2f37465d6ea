// PlanRouteV2: route through the waypoints, forecast the state of charge, plan charging
// stops and, when stops are planned, route again through the user's points and the
// stops and plan once more on that route.
#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "brevane_routing/graph.hpp"
#include "spine_overlay/snapping.hpp"
#include "support/geo.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/num.hpp"
#include "torvo_router/service/grpc_service.hpp"
#include "torvo_router/service/search_reuse.hpp"

namespace torvo_router::grpc_service {

namespace sf = soc_forecast;
using brevane_routing::graph::MappedGraph;
using brevane_routing::profile::RoutingProfile;

namespace {

constexpr double kCorridorM = 5000.0;
constexpr double kForcedMatchM = 2000.0;
constexpr double kDefaultCapacityKwh = 17.6;
constexpr double kDefaultInitialSoc = 80.0;
// Waypoints a request may carry, forced stops included.
constexpr std::size_t kMaxWaypoints = 100;

using support::nan_last_less;

// Hands the upper case of a toll country key to `put`, piece by piece, for as long as
// `put` returns true. Keys are compared with the graph's two-letter codes, so only
// characters whose upper case is ASCII can matter: the ASCII letters, dotless i, long s
// and the Latin ligatures U+FB00 to U+FB06. Every other character is kept as it is (its
// upper case could never be part of a country code).
template <class Put>
void upper_pieces(std::string_view s, Put&& put) {
  static constexpr std::string_view kLigatures[] = {"FF", "FI", "FL", "FFI", "FFL", "ST", "ST"};
  for (std::size_t i = 0; i < s.size();) {
    const auto c = support::text::decode_utf8(s, i);
    if (!c) {
      if (!put(s.substr(i, 1))) return;
      ++i;
      continue;
    }
    const char32_t cp = c->first;
    bool more;
    if (cp < 0x80) {
      const char u = support::text::ascii_upper(static_cast<char>(cp));
      more = put(std::string_view(&u, 1));
    } else if (cp == 0x131) {
      more = put("I");
    } else if (cp == 0x17F) {
      more = put("S");
    } else if (cp >= 0xFB00 && cp <= 0xFB06) {
      more = put(kLigatures[cp - 0xFB00]);
    } else {
      more = put(s.substr(i, c->second));
    }
    if (!more) return;
    i += c->second;
  }
}

// Country byte of a key's upper case, when that is a code an edge can carry. Stops
// reading the key once its upper case is longer than a code.
std::optional<std::uint8_t> upper_country_byte(std::string_view key) {
  char code[2];
  std::size_t n = 0;
  bool fits = true;
  upper_pieces(key, [&](std::string_view piece) {
    if (piece.size() > 2 - n) return fits = false;
    piece.copy(code + n, piece.size());
    n += piece.size();
    return true;
  });
  if (!fits || n != 2) return std::nullopt;
  return brevane_routing::profile::detail::country_byte_of(std::string_view(code, 2));
}

}  // namespace

std::string TorvoRouterGrpc::toll_key_upper(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  upper_pieces(key, [&](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

brevane_routing::profile::TollTable TorvoRouterGrpc::toll_choices(
    const std::vector<std::pair<std::string, bool>>& avoid_tolls) {
  // Per country byte: the greatest original key met so far and the value of its
  // latest entry. One pass in wire order over the entries, nothing else growing.
  std::array<const std::string*, 256> greatest{};
  std::array<bool, 256> avoid{};
  for (const auto& [key, value] : avoid_tolls) {
    const auto byte = upper_country_byte(key);
    if (!byte) continue;
    const std::string*& g = greatest[*byte];
    if (g && key < *g) continue;
    g = &key;
    avoid[*byte] = value;
  }
  brevane_routing::profile::TollTable out;
  for (std::size_t b = 0; b < greatest.size(); ++b) {
    if (greatest[b]) out.emplace(*brevane_routing::graph::country_name(static_cast<std::uint8_t>(b)), avoid[b]);
  }
  return out;
}

namespace {

proto::PlanRouteResponse failure(std::string message, proto::TorvoRoutePrecheckFailure precheck) {
  proto::PlanRouteResponse r;
  r.success = false;
  r.message = std::move(message);
  r.precheck_failure = precheck;
  return r;
}

std::vector<proto::LatLon> polyline(const MappedGraph& g, std::span<const std::uint32_t> nodes) {
  std::vector<proto::LatLon> out;
  out.reserve(nodes.size());
  for (const std::uint32_t v : nodes) out.push_back({static_cast<double>(g.node_lat(v)), static_cast<double>(g.node_lon(v))});
  return out;
}

struct Pass2Point {
  double lat, lon, along;
};

}  // namespace

std::vector<proto::ElevationSample> TorvoRouterGrpc::build_elevation_profile(std::span<const std::uint32_t> path,
                                                                            const MappedGraph* graph) {
  std::vector<proto::ElevationSample> out;
  if (!graph || path.size() < 2) return out;
  double d = 0.0;
  double last_sample = -500.0;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const std::optional<std::uint32_t> j = graph->find_edge(path[i], path[i + 1]);
    if (!j) continue;
    const brevane_routing::graph::EdgeView edge = graph->edge(*j);
    const double length = static_cast<double>(edge.length_m);
    if (!edge.has_elevation) {
      d = d + length;
      continue;
    }
    if (d - last_sample >= 200.0) out.push_back({d, static_cast<double>(edge.elev_from_m)});
    out.push_back({d + length, static_cast<double>(edge.elev_to_m)});
    d = d + length;
    last_sample = d;
  }
  return out;
}

proto::PlanRouteResponse TorvoRouterGrpc::build_forecast_response(const MultiLegRoute& route, const MappedGraph& graph,
                                                                  const sf::SocForecastResult& forecast) {
  proto::PlanRouteResponse r;
  r.success = true;
  r.message = "ok";
  r.precheck_failure = proto::TorvoRoutePrecheckFailure::TorvoRoutePrecheckNone;
  r.route_mode = 3;
  r.route_polyline = polyline(graph, route.node_ids);
  r.total_distance_m = forecast.total_distance_m;
  r.total_time_s = forecast.total_time_s;
  r.total_energy_wh = forecast.total_energy_wh;
  r.arrival_soc_percent = forecast.arrival_soc_percent;
  for (const auto& seg : forecast.segments) {
    proto::RouteLeg leg;
    leg.distance_m = seg.distance_m;
    leg.time_s = seg.time_s;
    leg.energy_wh = seg.energy_wh;
    leg.departure_soc_percent = seg.start_soc_percent;
    leg.arrival_soc_percent = seg.end_soc_percent;
    r.legs.push_back(std::move(leg));
  }
  for (const auto& s : forecast.stops) {
    proto::ChargeStop c;
    c.latitude = s.lat;
    c.longitude = s.lon;
    c.station_label = s.name;
    c.station_id = s.id;
    c.arrival_soc_percent = s.arrival_soc_percent;
    c.departure_soc_percent = s.departure_soc_percent;
    c.charge_time_s = s.charge_time_s;
    c.charge_energy_kwh = s.charge_energy_kwh;
    c.is_user_requested = s.is_user_requested;
    c.distance_along_m = s.distance_along_m;
    c.station_plug_power_kw = s.power_kw;
    c.station_plug_display = s.plug_display;
    r.charge_stops.push_back(std::move(c));
  }
  for (const auto& [dist, soc] : forecast.soc_points) r.soc_profile.push_back({dist, soc});
  r.osm_node_ids = route.osm_node_ids;
  r.warnings = forecast.warnings;
  r.elevation_profile = build_elevation_profile(route.node_ids, &graph);
  return r;
}

// ---------------------------------------------------------------------------
// PlanRouteV2, step by step in the order the request runs them. Each step logs its
// own lines.

namespace {

// A failure response for a request without a start or without an end.
std::optional<proto::PlanRouteResponse> validate(const proto::PlanRouteRequest& req) {
  if (!req.current_position) {
    return failure("missing current_position", proto::TorvoRoutePrecheckFailure::TorvoRoutePrecheckGpsMissingOrStale);
  }
  if (!req.destination) return failure("missing destination", proto::TorvoRoutePrecheckFailure::TorvoRoutePrecheckNone);
  // Each waypoint costs a leg per pass: a bounded count keeps one request from
  // holding a worker for minutes.
  if (req.waypoints.size() > kMaxWaypoints) {
    return failure(fmt::format("too many waypoints: {} (at most {})", req.waypoints.size(), kMaxWaypoints),
                   proto::TorvoRoutePrecheckFailure::TorvoRoutePrecheckNone);
  }
  return std::nullopt;
}

// The profile every route of the request uses: the shared one with the request's toll
// choices.
RoutingProfile routing_copy(const RoutingProfile& shared, const std::optional<proto::TollAvoidance>& tolls) {
  RoutingProfile routing = shared.clone();
  if (tolls && !tolls->avoid_tolls.empty()) {
    routing.set_avoid_tolls(TorvoRouterGrpc::toll_choices(tolls->avoid_tolls));
  }
  return routing;
}

// Every waypoint is a routing point; those of type 1 are also forced charging stops.
struct RoutePoints {
  std::vector<std::pair<double, double>> coords;
  std::vector<const proto::PlanRouteWaypoint*> forced;
};

RoutePoints route_points(const std::vector<proto::PlanRouteWaypoint>& waypoints) {
  RoutePoints points;
  for (const auto& w : waypoints) {
    points.coords.emplace_back(w.latitude, w.longitude);
    if (w.type == 1) points.forced.push_back(&w);
  }
  return points;
}

// A route from the request's position to its destination through `points`; the
// road-level searches run on `query`.
support::Result<MultiLegRoute> route_through(const proto::PlanRouteRequest& req,
                                             const std::shared_ptr<const spine::SpineRoutingContext>& ctx,
                                             const std::vector<std::pair<double, double>>& points,
                                             const RoutingProfile& routing, const support::CancelToken& cancel,
                                             brevane_routing::router::RoadSearch& query) {
  const auto& origin = *req.current_position;
  const auto& dest = *req.destination;
  return route_multi_leg(origin.latitude, origin.longitude, dest.latitude, dest.longitude, ctx, points, routing,
                         cancel, &query);
}

double capacity_kwh(const std::optional<VehicleChargeInfo>& charge_info, const proto::PlanRouteRequest& req) {
  if (charge_info) return static_cast<double>(charge_info->battery_capacity_kwh);
  if (req.vehicle_config) return req.vehicle_config->battery_capacity_kwh;
  return kDefaultCapacityKwh;
}

// The request's value when positive, else the telemetry's (read once), else 80.
double initial_soc_percent(const proto::PlanRouteRequest& req,
                           const std::optional<telemetry_sub::TelemetryHandle>& telemetry) {
  if (req.initial_soc_percent > 0.0) return req.initial_soc_percent;
  if (telemetry) return telemetry->snapshot().soc_percent;
  return kDefaultInitialSoc;
}

// The profile the simulated edges are built with: the routing copy with the request's
// positive speed cap and energy factors (an electric vehicle only).
RoutingProfile forecast_copy(const RoutingProfile& routing, const proto::PlanRouteRequest& req) {
  RoutingProfile forecast_profile = routing.clone();
  if (auto* ev = forecast_profile.ev()) {
    // A cap beyond the float range becomes infinity (no cap) rather than an out-of-range cast.
    if (req.plan_max_speed_kmh > 0.0) ev->plan_max_speed_kmh = brevane_routing::profile::narrow_f32(req.plan_max_speed_kmh);
    if (req.learned_energy_scale > 0.0) ev->energy_scale = req.learned_energy_scale;
    if (req.learned_uphill_energy_factor > 0.0) ev->uphill_energy_factor = req.learned_uphill_energy_factor;
    if (req.learned_downhill_energy_factor > 0.0) ev->downhill_energy_factor = req.learned_downhill_energy_factor;
  }
  return forecast_profile;
}

// The answer without charge planning: the pass-1 route as one leg, its energy and time
// from the simulated edges when there are any.
proto::PlanRouteResponse simple_response(const MultiLegRoute& pass1, const MappedGraph& graph,
                                         std::span<const sf::SimEdge> sim1, double capacity, double initial_soc,
                                         const std::string& end_label) {
  const double d = pass1.distance_m;
  double e = pass1.energy_wh, t = pass1.time_s;
  if (!sim1.empty()) {
    e = 0.0;
    t = 0.0;
    for (const auto& s : sim1) {
      e += s.energy_wh;
      t += s.time_s;
    }
  }
  const double wcap = capacity * 1000.0;
  const double arrival = initial_soc - e / wcap * 100.0;
  proto::PlanRouteResponse r;
  r.success = true;
  r.message = "ok";
  r.route_mode = 3;
  r.route_polyline = polyline(graph, pass1.node_ids);
  r.total_distance_m = d;
  r.total_time_s = t;
  r.total_energy_wh = e;
  r.arrival_soc_percent = arrival;
  proto::RouteLeg leg;
  leg.distance_m = d;
  leg.time_s = t;
  leg.energy_wh = e;
  leg.departure_soc_percent = initial_soc;
  leg.arrival_soc_percent = arrival;
  leg.end_label = end_label;
  r.legs.push_back(std::move(leg));
  r.soc_profile.push_back({0.0, initial_soc});
  if (sim1.empty()) {
    r.soc_profile.push_back({d, arrival});
  } else {
    double along = 0.0, used = 0.0;
    for (const auto& s : sim1) {
      along += s.length_m;
      used += s.energy_wh;
      r.soc_profile.push_back({along, (wcap * initial_soc / 100.0 - used) / wcap * 100.0});
    }
  }
  r.osm_node_ids = pass1.osm_node_ids;
  r.elevation_profile = TorvoRouterGrpc::build_elevation_profile(pass1.node_ids, &graph);
  return r;
}

// What charge planning runs with: the forecast parameters and the vehicle's plugs and
// power limit that filter the chargers.
struct Planning {
  sf::ForecastParams params;
  std::vector<std::string> plugs;
  std::optional<float> max_power;
};

Planning planning(const std::optional<VehicleChargeInfo>& charge_info, double capacity, double initial_soc) {
  double min_soc = 5.0, target_soc = 95.0;
  Planning p;
  if (charge_info) {
    target_soc = static_cast<double>(charge_info->charge_target_pct) * 100.0;
    if (charge_info->min_charge_kwh) min_soc = static_cast<double>(*charge_info->min_charge_kwh) / capacity * 100.0;
    p.plugs = charge_info->plug_types;
    p.max_power = charge_info->max_charge_power_kw;
  }
  p.params = sf::ForecastParams{capacity, initial_soc, min_soc, target_soc};
  return p;
}

// The compatible chargers within the corridor of a route; the chargers of the user's
// stops survive the merge of near stations, so that their stops fall due.
std::vector<sf::RouteStation> project_corridor(const MappedGraph& graph, std::span<const std::uint32_t> nodes,
                                               const spine::SpineRoutingContext& ctx, const Planning& plan,
                                               std::span<const std::int64_t> user_ids) {
  return sf::project_chargers_onto_route(graph, nodes, ctx.chargers, plan.plugs, plan.max_power, kCorridorM, user_ids,
                                         &ctx.charger_index);
}

std::vector<sf::RouteStation> corridor_stations(const MappedGraph& graph, const MultiLegRoute& pass1,
                                                const spine::SpineRoutingContext& ctx, const Planning& plan,
                                                std::span<const std::int64_t> user_ids) {
  auto corridor = project_corridor(graph, pass1.node_ids, ctx, plan, user_ids);
  support::log::info(kLogTarget, "Charge planning pass 1: {} compatible stations within {:.0f}m corridor", corridor.size(), kCorridorM);
  return corridor;
}

// The charger nearest to a forced waypoint (the first of equally near ones), found
// through the context's latitude index; the context holds chargers.
const spine::ChargerRecord& nearest_charger(const proto::PlanRouteWaypoint& w, const spine::SpineRoutingContext& ctx) {
  return ctx.chargers[*ctx.charger_index.nearest(w.latitude, w.longitude)];
}

// The chargers the forced waypoints stop at.
std::vector<std::int64_t> forced_charger_ids(std::span<const proto::PlanRouteWaypoint* const> forced,
                                             const spine::SpineRoutingContext& ctx) {
  std::vector<std::int64_t> ids;
  for (const auto* w : forced) ids.push_back(nearest_charger(*w, ctx).id);
  return ids;
}

// Where along the route a forced stop lies: at the first corridor station within
// 2000 m of its charger, else at the corridor station nearest to the waypoint, else 0.
double forced_distance_along(const proto::PlanRouteWaypoint& w, const spine::ChargerRecord& charger,
                             std::span<const sf::RouteStation> corridor) {
  const sf::RouteStation* matched = nullptr;
  for (const auto& st : corridor) {
    if (support::geo::haversine_m(st.lat, st.lon, charger.lat, charger.lon) < kForcedMatchM) {
      matched = &st;
      break;
    }
  }
  if (!matched) {
    double best_w = 0.0;
    for (const auto& st : corridor) {
      const double d = support::geo::haversine_m(w.latitude, w.longitude, st.lat, st.lon);
      if (!matched || nan_last_less(d, best_w)) {
        matched = &st;
        best_w = d;
      }
    }
  }
  return matched ? matched->distance_along_m : 0.0;
}

// One station per forced waypoint whose nearest charger has a usable power, sorted by
// distance along the route.
std::vector<sf::RouteStation> forced_stations(std::span<const proto::PlanRouteWaypoint* const> forced,
                                              const spine::SpineRoutingContext& ctx,
                                              std::span<const sf::RouteStation> corridor, const Planning& plan) {
  std::vector<sf::RouteStation> stations;
  for (const auto* w : forced) {
    const spine::ChargerRecord* nearest = &nearest_charger(*w, ctx);
    const double along = forced_distance_along(*w, *nearest, corridor);
    const std::string label(support::text::trim_white_space(w->label));
    auto power = sf::charger_effective_kw_and_display(*nearest, plan.plugs, plan.max_power);
    if (!power) {
      support::log::info(kLogTarget, "Forced charge stop '{}' skipped: no resolvable power for charger id {}", label, nearest->id);
      continue;
    }
    support::log::info(kLogTarget, "Forced charge stop '{}' at ({:.5f}, {:.5f}), {:.1f} kW, dist {:.1f} km", label, nearest->lat, nearest->lon,
        power->first, along / 1000.0);
    sf::RouteStation st;
    st.name = label;
    st.plug_display = power->second;
    st.distance_along_m = along;
    st.lat = nearest->lat;
    st.lon = nearest->lon;
    st.id = nearest->id;
    st.power_kw = power->first;
    st.offset_m = 0.0;
    stations.push_back(std::move(st));
  }
  std::stable_sort(stations.begin(), stations.end(),
                   [](const auto& a, const auto& b) { return nan_last_less(a.distance_along_m, b.distance_along_m); });
  return stations;
}

sf::SocForecastResult first_forecast(const Planning& plan, std::span<const sf::SimEdge> sim1,
                                     std::span<const sf::RouteStation> corridor,
                                     std::span<const sf::RouteStation> forced) {
  auto first = sf::forecast_soc(plan.params, sim1, corridor, forced);
  const auto automatic = std::count_if(first.stops.begin(), first.stops.end(), [](const auto& s) { return !s.is_user_requested; });
  support::log::info(kLogTarget, "Charge planning: {} forced + {} automatic = {} total stops", forced.size(), automatic, first.stops.size());
  return first;
}

// The second pass goes through the user's points and the planned stops (each snapped
// to a local road when one is near), ordered by distance along the first route.
std::vector<std::pair<double, double>> pass2_points(const RoutePoints& points, const MultiLegRoute& pass1,
                                                    const sf::SocForecastResult& first, const MappedGraph& graph) {
  std::vector<Pass2Point> p2;
  for (std::size_t i = 0; i < points.coords.size(); ++i) {
    const double along = i < pass1.leg_end_distances_m.size() ? pass1.leg_end_distances_m[i] : 0.0;
    p2.push_back({points.coords[i].first, points.coords[i].second, along});
  }
  for (const auto& s : first.stops) {
    double lat = s.lat, lon = s.lon;
    if (auto node = spine_overlay::snap_charger_local(graph, s.lat, s.lon, kCorridorM)) {
      lat = static_cast<double>(graph.node_lat(*node));
      lon = static_cast<double>(graph.node_lon(*node));
      support::log::info(kLogTarget, "Charger '{}' snapped to local road: ({:.5f}, {:.5f}) \u2192 ({:.5f}, {:.5f})", s.name, s.lat, s.lon, lat, lon);
    }
    p2.push_back({lat, lon, s.distance_along_m});
  }
  std::stable_sort(p2.begin(), p2.end(), [](const auto& a, const auto& b) { return nan_last_less(a.along, b.along); });
  support::log::info(kLogTarget, "Pass 2: re-routing through {} waypoints ({} user + {} charge stops)", p2.size(), points.coords.size(), first.stops.size());

  std::vector<std::pair<double, double>> coords;
  coords.reserve(p2.size());
  for (const auto& p : p2) coords.emplace_back(p.lat, p.lon);
  return coords;
}

support::Result<MultiLegRoute> pass2_route(const proto::PlanRouteRequest& req,
                                           const std::shared_ptr<const spine::SpineRoutingContext>& ctx,
                                           const std::vector<std::pair<double, double>>& points,
                                           const RoutingProfile& routing, const MultiLegRoute& pass1,
                                           const support::CancelToken& cancel,
                                           brevane_routing::router::RoadSearch& query) {
  auto pass2 = route_through(req, ctx, points, routing, cancel, query);
  if (!pass2.ok()) {
    support::log::info(kLogTarget, "Pass 2 routing failed ({}), returning pass 1 result", pass2.error().message());
  } else {
    support::log::info(kLogTarget, "Pass 2 route: {:.1f} km (pass 1 was {:.1f} km)", pass2->distance_m / 1000.0, pass1.distance_m / 1000.0);
  }
  return pass2;
}

// Planning again on the pass-2 route with the user's stops of the first forecast as
// fixed stops; nothing when the pass-2 route has no simulated edges.
std::optional<sf::SocForecastResult> second_forecast(const MappedGraph& graph, const MultiLegRoute& pass2,
                                                     const RoutingProfile& forecast_profile,
                                                     const sf::SocForecastResult& first,
                                                     const spine::SpineRoutingContext& ctx, const Planning& plan) {
  const auto sim2 = sf::build_sim_edges(graph, pass2.node_ids, forecast_profile);
  if (sim2.empty()) {
    support::log::info(kLogTarget, "Pass 2: no sim edges, returning pass 1 forecast on pass 2 geometry");
    return std::nullopt;
  }
  std::vector<sf::PlannedChargeStop> user_stops;
  for (const auto& s : first.stops) {
    if (s.is_user_requested) user_stops.push_back(s);
  }
  const auto fixed2 = sf::reproject_charge_stops_onto_route(graph, pass2.node_ids, user_stops);
  std::vector<std::int64_t> user_ids;
  for (const auto& s : user_stops) user_ids.push_back(s.id);
  const auto corridor2 = project_corridor(graph, pass2.node_ids, ctx, plan, user_ids);
  support::log::info(kLogTarget, "Pass 2 charge planning: {} corridor stations, {} user forced stops", corridor2.size(), fixed2.size());
  auto second = sf::forecast_soc(plan.params, sim2, corridor2, fixed2);
  const auto user2 = std::count_if(second.stops.begin(), second.stops.end(), [](const auto& s) { return s.is_user_requested; });
  support::log::info(kLogTarget, "Pass 2 forecast: {} stops ({} user + {} auto), arrival {:.1f}%", second.stops.size(), user2,
      static_cast<std::ptrdiff_t>(second.stops.size()) - user2, second.arrival_soc_percent);
  return second;
}

}  // namespace

proto::PlanRouteResponse TorvoRouterGrpc::do_plan_route_v2(const proto::PlanRouteRequest& req,
                                                           const support::CancelToken& cancel,
                                                           RepeatedSearches repeated) const {
  const support::CancelScope scope(cancel);  // for the road searches below the legs
  if (auto invalid = validate(req)) return std::move(*invalid);
  const RoutingProfile routing = routing_copy(*profile, req.toll_avoidance);
  const RoutePoints points = route_points(req.waypoints);

  auto road_query = road_queries->take();
  // Both passes search through the request's store of searches, which goes with the request.
  quadtree_plan::SearchReuse reuse(*road_query);
  brevane_routing::router::RoadSearch& searches =
      repeated == RepeatedSearches::kReuse ? static_cast<brevane_routing::router::RoadSearch&>(reuse) : *road_query;
  auto pass1_r = route_through(req, spine, points.coords, routing, cancel, searches);
  if (!pass1_r.ok()) return failure(pass1_r.error().message(), proto::TorvoRoutePrecheckFailure::TorvoRoutePrecheckNone);
  const MultiLegRoute& pass1 = *pass1_r;
  const MappedGraph& graph = spine->graph;

  const double capacity = capacity_kwh(charge_info, req);
  const double initial_soc = initial_soc_percent(req, telemetry);
  const RoutingProfile forecast_profile = forecast_copy(routing, req);
  const auto sim1 = sf::build_sim_edges(graph, pass1.node_ids, forecast_profile);
  if (spine->chargers.empty() || sim1.empty()) {
    return simple_response(pass1, graph, sim1, capacity, initial_soc, req.destination->label);
  }

  const Planning plan = planning(charge_info, capacity, initial_soc);
  const auto corridor = corridor_stations(graph, pass1, *spine, plan, forced_charger_ids(points.forced, *spine));
  const auto forced = forced_stations(points.forced, *spine, corridor, plan);
  const auto first = first_forecast(plan, sim1, corridor, forced);
  if (first.stops.empty()) return build_forecast_response(pass1, graph, first);

  if (cancel.cancelled()) return failure("cancelled", proto::TorvoRoutePrecheckFailure::TorvoRoutePrecheckNone);
  const auto p2 = pass2_points(points, pass1, first, graph);
  auto pass2_r = pass2_route(req, spine, p2, routing, pass1, cancel, searches);
  if (!pass2_r.ok()) return build_forecast_response(pass1, graph, first);
  const MultiLegRoute& pass2 = *pass2_r;

  const auto second = second_forecast(graph, pass2, forecast_profile, first, *spine, plan);
  return build_forecast_response(pass2, graph, second ? *second : first);
}

}  // namespace torvo_router::grpc_service

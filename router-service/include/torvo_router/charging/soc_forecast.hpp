// The battery side of route planning: which chargers the vehicle can use and at
// what power, where they lie along a route, and how the state of charge evolves
// along the route with the charge stops that keep it above the reserve.
//
// Everything here is a pure function of its arguments: no logging, no shared
// state, nothing that can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "torvo_router/charging/charger_record.hpp"
#include "torvo_router/charging/nearest_charger.hpp"

namespace torvo_router::soc_forecast {

// ---- plug compatibility and effective power --------------------------------

// True when the vehicle lists no plug, or when the plug matches one of the
// vehicle's plugs. Plugs compare trimmed and ASCII-lower-cased; "type2" and
// "type2_cable" match each other.
bool offer_matches_vehicle(std::string_view plug, std::span<const std::string> vehicle_plugs);

// Whether the vehicle can use the charger: by its connector offers when it has
// any, else by its comma-separated plug list. Callers pass a non-empty list.
bool charger_has_compatible_plug(const spine::ChargerRecord& charger, std::span<const std::string> vehicle_plugs);

// The power the vehicle can draw (kW, capped by max_charge_power_kw) and a text
// of the usable connectors, e.g. "CCS 50 kW × 2 · Typ 2 Dose 22 kW" (empty for a
// charger without offers). Nothing when the vehicle cannot use the charger or
// the power is below 0.05 kW.
std::optional<std::pair<double, std::string>> charger_effective_kw_and_display(
    const spine::ChargerRecord& charger, std::span<const std::string> vehicle_plugs,
    std::optional<float> max_charge_power_kw);

// ---- records ---------------------------------------------------------------

// A charger placed on a route at its nearest route vertex.
struct RouteStation {
  std::string name;
  std::string plug_display;
  double distance_along_m = 0.0;  // route distance from the first vertex to the nearest vertex
  double lat = 0.0;               // the charger's own position
  double lon = 0.0;
  std::int64_t id = 0;
  double power_kw = 0.0;  // effective charging power
  double offset_m = 0.0;  // great-circle distance from the charger to that vertex
};

// One simulated edge of a route.
struct SimEdge {
  double length_m = 0.0;
  double time_s = 0.0;  // forecast driving time including the intersection delay
  double energy_wh = 0.0;
};

struct ForecastParams {
  double battery_capacity_kwh = 0.0;
  double initial_soc_percent = 0.0;
  double min_soc_percent = 0.0;     // reserve the energy must not fall below
  double target_soc_percent = 0.0;  // state of charge after every stop
};

struct PlannedChargeStop {
  std::string name;
  std::string plug_display;
  double lat = 0.0;
  double lon = 0.0;
  std::int64_t id = 0;
  double distance_along_m = 0.0;
  double arrival_soc_percent = 0.0;
  double departure_soc_percent = 0.0;  // always the target
  double charge_time_s = 0.0;
  double charge_energy_kwh = 0.0;
  double power_kw = 0.0;
  bool is_user_requested = false;
};

// The stretch from the start or a stop to the next stop or the end.
struct ForecastSegment {
  double distance_m = 0.0;
  double time_s = 0.0;
  double energy_wh = 0.0;
  double start_soc_percent = 0.0;
  double end_soc_percent = 0.0;
};

struct SocForecastResult {
  std::vector<ForecastSegment> segments;  // one per applied stop plus the final stretch
  std::vector<PlannedChargeStop> stops;   // in planning order, applied or not
  std::vector<std::pair<double, double>> soc_points;  // (distance m, state of charge %)
  std::vector<std::string> warnings;
  double arrival_soc_percent = 0.0;
  double total_energy_wh = 0.0;
  double total_time_s = 0.0;  // driving plus applied stops
  double total_distance_m = 0.0;
};

// ---- projection onto a route -----------------------------------------------

// Compatible chargers within corridor_m of the route's vertices, placed at their
// nearest vertex, sorted by distance along the route, with stations closer than
// 2 km along the route merged into the strongest. The chargers named by kept_ids
// (those of the user's stops) are never merged away: such a station takes the place
// of a near neighbour instead. Empty for fewer than two vertices. With `index` (the
// latitude index built from `chargers`) only the chargers within the route's band of
// latitudes are read; the stations are the same.
std::vector<RouteStation> project_chargers_onto_route(const brevane_routing::graph::MappedGraph& graph,
                                                      std::span<const std::uint32_t> node_path,
                                                      std::span<const spine::ChargerRecord> chargers,
                                                      std::span<const std::string> vehicle_plugs,
                                                      std::optional<float> max_charge_power_kw, double corridor_m,
                                                      std::span<const std::int64_t> kept_ids = {},
                                                      const spine::ChargerLatitudeIndex* index = nullptr);

// Places already planned stops on a (new) route the same way, without any
// selection or merging.
std::vector<RouteStation> reproject_charge_stops_onto_route(const brevane_routing::graph::MappedGraph& graph,
                                                            std::span<const std::uint32_t> node_path,
                                                            std::span<const PlannedChargeStop> stops);

// ---- drive simulation and forecast ------------------------------------------

// One SimEdge per consecutive node pair (zeros where no edge joins the pair);
// empty for a car profile.
std::vector<SimEdge> build_sim_edges(const brevane_routing::graph::MappedGraph& graph,
                                     std::span<const std::uint32_t> node_path,
                                     const brevane_routing::profile::RoutingProfile& profile);

// Plans charge stops (user-fixed stations first, automatic ones wherever the
// energy would fall below the reserve) and runs the state of charge along the
// edges. Both station lists are in route order. Never fails; problems are
// reported in SocForecastResult::warnings.
SocForecastResult forecast_soc(const ForecastParams& params, std::span<const SimEdge> edges,
                               std::span<const RouteStation> candidates, std::span<const RouteStation> fixed);

// ---- building blocks on plain coordinates (also used by tests) ---------------
namespace detail {

struct LatLon {
  double lat = 0.0;
  double lon = 0.0;
};

// Consecutive coarse vertices (every step-th vertex) of a route, kCoarseRun of them
// (fewer at the end): the box of their positions and their smallest latitude cosine,
// from which one bound rules them all out. Unbounded when a latitude lies beyond the
// poles or a coordinate is not a finite number.
inline constexpr std::size_t kCoarseRun = 16;
struct CoarseRun {
  double min_lat = 0.0, max_lat = 0.0, min_lon = 0.0, max_lon = 0.0;
  double min_cos = 0.0;
  bool bounded = false;
};

// A route as vertex coordinates with cumulative great-circle distances and the
// step of the coarse nearest-vertex scan.
struct RoutePolyline {
  std::vector<LatLon> vertices;
  std::vector<double> cum;      // cum[0] = 0, cum[i] = cum[i-1] + distance(i-1, i)
  std::vector<double> cos_lat;  // cos of each vertex latitude, as the distance formula computes it
  std::size_t step = 1;
  std::vector<CoarseRun> runs;  // run k holds the coarse vertices k·kCoarseRun·step onwards
};

// The coarse scan step for n vertices over a route of length_m metres:
// n ÷ ⌊max(length ÷ 500, 1)⌋, kept within 1 to 50.
std::size_t scan_step(std::size_t n, double length_m);

RoutePolyline make_polyline(std::vector<LatLon> vertices);

struct NearestVertex {
  std::size_t index = 0;
  double distance_m = 0.0;
};
// Coarse scan every `step` vertices, then a fine scan of step vertices either
// side of the coarse best. Not always the true nearest vertex, by design.
// Distances are support::geo::haversine_m(lat, lon, vertex), bit for bit.
NearestVertex nearest_vertex(const RoutePolyline& route, double lat, double lon);

std::vector<RouteStation> project_chargers(const RoutePolyline& route, std::span<const spine::ChargerRecord> chargers,
                                           std::span<const std::string> vehicle_plugs,
                                           std::optional<float> max_charge_power_kw, double corridor_m,
                                           std::span<const std::int64_t> kept_ids = {},
                                           const spine::ChargerLatitudeIndex* index = nullptr);

std::vector<RouteStation> reproject_stops(const RoutePolyline& route, std::span<const PlannedChargeStop> stops);

// Stable sort by distance along the route; a NaN distance sorts last.
void sort_by_distance_along(std::vector<RouteStation>& stations);

}  // namespace detail

}  // namespace torvo_router::soc_forecast

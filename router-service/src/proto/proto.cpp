// Field tables of the routing service's messages. Each table lists the fields
// in ascending number order, as they are written; names are the ones clients
// see in decode-error contexts.
#include "torvo_router/proto/proto.hpp"

#include "codec.hpp"

namespace torvo_router::proto {

// This returns each enumerator's own identifier as text. The switch names all three enumerators,
// so an integer cast to the enum that matches none of them falls out of the switch. An example is
// static_cast<TorvoRoutePrecheckFailure>(7).
std::string_view as_str_name(TorvoRoutePrecheckFailure value) {
  switch (value) {
    case TorvoRoutePrecheckFailure::TorvoRoutePrecheckNone: return "TorvoRoutePrecheckNone";
    case TorvoRoutePrecheckFailure::TorvoRoutePrecheckCanStaleOrMissing:
      return "TorvoRoutePrecheckCanStaleOrMissing";
    case TorvoRoutePrecheckFailure::TorvoRoutePrecheckGpsMissingOrStale:
      return "TorvoRoutePrecheckGpsMissingOrStale";
  }
  // Values the switch does not name get an empty view of length zero rather than a placeholder
  // name, so callers can tell them apart with empty().
  return {};
}

}  // namespace torvo_router::proto

// The field tables specialise protowire's MessageDef, so they live in its namespace.
namespace protowire {

using namespace torvo_router::proto;

// The short type names resolve through the using-directive on torvo_router::proto. LatLon numbers
// latitude 1 and longitude 2.
template <>
struct MessageDef<LatLon> {
  static constexpr std::string_view name = "LatLon";
  static constexpr auto fields = std::tuple{
      field(1, "latitude", &LatLon::latitude),
      field(2, "longitude", &LatLon::longitude),
  };
};

// SocSample and ElevationSample share one layout: distance_m at 1 and the sampled value at 2.
template <>
struct MessageDef<SocSample> {
  static constexpr std::string_view name = "SocSample";
  static constexpr auto fields = std::tuple{
      field(1, "distance_m", &SocSample::distance_m),
      field(2, "soc_percent", &SocSample::soc_percent),
  };
};

template <>
struct MessageDef<ElevationSample> {
  static constexpr std::string_view name = "ElevationSample";
  static constexpr auto fields = std::tuple{
      field(1, "distance_m", &ElevationSample::distance_m),
      field(2, "elevation_m", &ElevationSample::elevation_m),
  };
};

// There are four fields: the coordinates at 1 and 2, then the fix time and horizontal accuracy at
// 3 and 4.
template <>
struct MessageDef<TorvoCurrentPosition> {
  static constexpr std::string_view name = "TorvoCurrentPosition";
  static constexpr auto fields = std::tuple{
      field(1, "latitude", &TorvoCurrentPosition::latitude),
      field(2, "longitude", &TorvoCurrentPosition::longitude),
      field(3, "fix_time_unix_ms", &TorvoCurrentPosition::fix_time_unix_ms),
      field(4, "horizontal_accuracy_m", &TorvoCurrentPosition::horizontal_accuracy_m),
  };
};

// Numbers 1 to 3 match TorvoWaypoint's latitude, longitude and label. type at 4 is the only extra
// entry.
template <>
struct MessageDef<PlanRouteWaypoint> {
  static constexpr std::string_view name = "PlanRouteWaypoint";
  static constexpr auto fields = std::tuple{
      field(1, "latitude", &PlanRouteWaypoint::latitude),
      field(2, "longitude", &PlanRouteWaypoint::longitude),
      field(3, "label", &PlanRouteWaypoint::label),
      // `type` is a keyword where these messages were first generated; error
      // contexts have always carried its escaped spelling.
      field(4, "r#type", &PlanRouteWaypoint::type),
  };
};

// Capacity, SoC, base consumption and vehicle name take numbers 1 to 4.
template <>
struct MessageDef<VehicleConfig> {
  static constexpr std::string_view name = "VehicleConfig";
  static constexpr auto fields = std::tuple{
      field(1, "battery_capacity_kwh", &VehicleConfig::battery_capacity_kwh),
      field(2, "current_soc_percent", &VehicleConfig::current_soc_percent),
      field(3, "base_consumption_wh_per_km", &VehicleConfig::base_consumption_wh_per_km),
      field(4, "vehicle_name", &VehicleConfig::vehicle_name),
  };
};

// This message has the single field avoid_tolls at 1.
template <>
struct MessageDef<TollAvoidance> {
  static constexpr std::string_view name = "TollAvoidance";
  static constexpr auto fields = std::tuple{
      field(1, "avoid_tolls", &TollAvoidance::avoid_tolls),
  };
};

// There are eleven fields numbered 1 to 11 without gaps, with the three learned_* factors at 9 to
// 11. A new field would take 12 and go last.
template <>
struct MessageDef<PlanRouteRequest> {
  static constexpr std::string_view name = "PlanRouteRequest";
  static constexpr auto fields = std::tuple{
      field(1, "current_position", &PlanRouteRequest::current_position),
      field(2, "destination", &PlanRouteRequest::destination),
      field(3, "waypoints", &PlanRouteRequest::waypoints),
      field(4, "vehicle_config", &PlanRouteRequest::vehicle_config),
      field(5, "profile", &PlanRouteRequest::profile),
      field(6, "toll_avoidance", &PlanRouteRequest::toll_avoidance),
      field(7, "initial_soc_percent", &PlanRouteRequest::initial_soc_percent),
      field(8, "plan_max_speed_kmh", &PlanRouteRequest::plan_max_speed_kmh),
      field(9, "learned_energy_scale", &PlanRouteRequest::learned_energy_scale),
      field(10, "learned_uphill_energy_factor", &PlanRouteRequest::learned_uphill_energy_factor),
      field(11, "learned_downhill_energy_factor", &PlanRouteRequest::learned_downhill_energy_factor),
  };
};

template <>
struct MessageDef<TorvoWaypoint> {
  static constexpr std::string_view name = "TorvoWaypoint";
  static constexpr auto fields = std::tuple{
      field(1, "latitude", &TorvoWaypoint::latitude),
      field(2, "longitude", &TorvoWaypoint::longitude),
      field(3, "label", &TorvoWaypoint::label),
  };
};

// There are three fields: position at 1, the waypoint list at 2 and vehicle_can_snapshot_unix_ms
// at 3.
template <>
struct MessageDef<TorvoEvRouteRequest> {
  static constexpr std::string_view name = "TorvoEvRouteRequest";
  static constexpr auto fields = std::tuple{
      field(1, "current_position", &TorvoEvRouteRequest::current_position),
      field(2, "waypoints", &TorvoEvRouteRequest::waypoints),
      field(3, "vehicle_can_snapshot_unix_ms", &TorvoEvRouteRequest::vehicle_can_snapshot_unix_ms),
  };
};

// RouteLeg's seven fields run from 1 to 7. Departure SoC is 4 and arrival SoC is 5, the reverse of
// ChargeStop, where arrival is 5 and departure is 6.
template <>
struct MessageDef<RouteLeg> {
  static constexpr std::string_view name = "RouteLeg";
  static constexpr auto fields = std::tuple{
      field(1, "distance_m", &RouteLeg::distance_m),
      field(2, "time_s", &RouteLeg::time_s),
      field(3, "energy_wh", &RouteLeg::energy_wh),
      field(4, "departure_soc_percent", &RouteLeg::departure_soc_percent),
      field(5, "arrival_soc_percent", &RouteLeg::arrival_soc_percent),
      field(6, "start_label", &RouteLeg::start_label),
      field(7, "end_label", &RouteLeg::end_label),
  };
};

// There are twelve fields numbered 1 to 12. Here arrival_soc_percent is 5 and
// departure_soc_percent is 6.
template <>
struct MessageDef<ChargeStop> {
  static constexpr std::string_view name = "ChargeStop";
  static constexpr auto fields = std::tuple{
      field(1, "latitude", &ChargeStop::latitude),
      field(2, "longitude", &ChargeStop::longitude),
      field(3, "station_label", &ChargeStop::station_label),
      field(4, "station_id", &ChargeStop::station_id),
      field(5, "arrival_soc_percent", &ChargeStop::arrival_soc_percent),
      field(6, "departure_soc_percent", &ChargeStop::departure_soc_percent),
      field(7, "charge_time_s", &ChargeStop::charge_time_s),
      field(8, "charge_energy_kwh", &ChargeStop::charge_energy_kwh),
      field(9, "is_user_requested", &ChargeStop::is_user_requested),
      field(10, "distance_along_m", &ChargeStop::distance_along_m),
      field(11, "station_plug_power_kw", &ChargeStop::station_plug_power_kw),
      field(12, "station_plug_display", &ChargeStop::station_plug_display),
  };
};

// There are fifteen fields numbered 1 to 15. success, message and precheck_failure take 1 to 3, as
// they do in TorvoEvRouteResponse.
template <>
struct MessageDef<PlanRouteResponse> {
  static constexpr std::string_view name = "PlanRouteResponse";
  static constexpr auto fields = std::tuple{
      field(1, "success", &PlanRouteResponse::success),
      field(2, "message", &PlanRouteResponse::message),
      field(3, "precheck_failure", &PlanRouteResponse::precheck_failure),
      field(4, "route_mode", &PlanRouteResponse::route_mode),
      field(5, "route_polyline", &PlanRouteResponse::route_polyline),
      field(6, "total_distance_m", &PlanRouteResponse::total_distance_m),
      field(7, "total_time_s", &PlanRouteResponse::total_time_s),
      field(8, "total_energy_wh", &PlanRouteResponse::total_energy_wh),
      field(9, "arrival_soc_percent", &PlanRouteResponse::arrival_soc_percent),
      field(10, "legs", &PlanRouteResponse::legs),
      field(11, "charge_stops", &PlanRouteResponse::charge_stops),
      field(12, "soc_profile", &PlanRouteResponse::soc_profile),
      field(13, "osm_node_ids", &PlanRouteResponse::osm_node_ids),
      field(14, "warnings", &PlanRouteResponse::warnings),
      field(15, "elevation_profile", &PlanRouteResponse::elevation_profile),
  };
};

// Numbers belong to each message and are not shared. Only 1 to 3 line up with PlanRouteResponse:
// total_distance_m is 4 here but 6 there, and route_mode is 6 here but 4 there. Entries therefore
// must not be copied between these two tables without renumbering.
template <>
struct MessageDef<TorvoEvRouteResponse> {
  static constexpr std::string_view name = "TorvoEvRouteResponse";
  static constexpr auto fields = std::tuple{
      field(1, "success", &TorvoEvRouteResponse::success),
      field(2, "message", &TorvoEvRouteResponse::message),
      field(3, "precheck_failure", &TorvoEvRouteResponse::precheck_failure),
      field(4, "total_distance_m", &TorvoEvRouteResponse::total_distance_m),
      field(5, "osm_node_ids", &TorvoEvRouteResponse::osm_node_ids),
      field(6, "route_mode", &TorvoEvRouteResponse::route_mode),
      field(7, "route_cost", &TorvoEvRouteResponse::route_cost),
      field(8, "total_energy_wh", &TorvoEvRouteResponse::total_energy_wh),
  };
};

// There is one field: initial_route at 1.
template <>
struct MessageDef<StartNavigationRequest> {
  static constexpr std::string_view name = "StartNavigationRequest";
  static constexpr auto fields = std::tuple{
      field(1, "initial_route", &StartNavigationRequest::initial_route),
  };
};

// This message has no fields, so fields is an empty std::tuple<>. The table is still specialised
// because the codec expansion at the end of the file names this type and must follow its
// MessageDef.
template <>
struct MessageDef<StopNavigationRequest> {
  static constexpr std::string_view name = "StopNavigationRequest";
  static constexpr std::tuple<> fields{};
};

// waypoints at 1 precedes destination at 2, the reverse of PlanRouteRequest, where destination is
// 2 and waypoints is 3.
template <>
struct MessageDef<UpdateWaypointsRequest> {
  static constexpr std::string_view name = "UpdateWaypointsRequest";
  static constexpr auto fields = std::tuple{
      field(1, "waypoints", &UpdateWaypointsRequest::waypoints),
      field(2, "destination", &UpdateWaypointsRequest::destination),
  };
};

// The numbers skip 9: reserved_8 holds 8 and route comes next at 10. The list is ascending but not
// contiguous, and no entry here gives number 9 a meaning.
template <>
struct MessageDef<NavigationUpdate> {
  static constexpr std::string_view name = "NavigationUpdate";
  static constexpr auto fields = std::tuple{
      field(1, "status", &NavigationUpdate::status),
      field(2, "remaining_distance_m", &NavigationUpdate::remaining_distance_m),
      field(3, "remaining_time_s", &NavigationUpdate::remaining_time_s),
      field(4, "remaining_energy_wh", &NavigationUpdate::remaining_energy_wh),
      field(5, "current_soc_percent", &NavigationUpdate::current_soc_percent),
      field(6, "predicted_arrival_soc_percent", &NavigationUpdate::predicted_arrival_soc_percent),
      field(7, "message", &NavigationUpdate::message),
      field(8, "reserved_8", &NavigationUpdate::reserved_8),
      field(10, "route", &NavigationUpdate::route),
      field(11, "charge_stops", &NavigationUpdate::charge_stops),
  };
};

// Like StopNavigationRequest, Empty has a name but an empty field tuple.
template <>
struct MessageDef<Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr std::tuple<> fields{};
};

}  // namespace protowire

namespace torvo_router::proto {

// There is one expansion per table above, nineteen in all, each defining encoded_len,
// encode_append and decode for that message. A new message needs both its MessageDef
// specialisation and a line here after it.
TORVO_PROTO_DEFINE_CODEC(LatLon)
TORVO_PROTO_DEFINE_CODEC(SocSample)
TORVO_PROTO_DEFINE_CODEC(ElevationSample)
TORVO_PROTO_DEFINE_CODEC(TorvoCurrentPosition)
TORVO_PROTO_DEFINE_CODEC(PlanRouteWaypoint)
TORVO_PROTO_DEFINE_CODEC(VehicleConfig)
TORVO_PROTO_DEFINE_CODEC(TollAvoidance)
TORVO_PROTO_DEFINE_CODEC(PlanRouteRequest)
TORVO_PROTO_DEFINE_CODEC(TorvoWaypoint)
TORVO_PROTO_DEFINE_CODEC(TorvoEvRouteRequest)
TORVO_PROTO_DEFINE_CODEC(RouteLeg)
TORVO_PROTO_DEFINE_CODEC(ChargeStop)
TORVO_PROTO_DEFINE_CODEC(PlanRouteResponse)
TORVO_PROTO_DEFINE_CODEC(TorvoEvRouteResponse)
TORVO_PROTO_DEFINE_CODEC(StartNavigationRequest)
TORVO_PROTO_DEFINE_CODEC(StopNavigationRequest)
TORVO_PROTO_DEFINE_CODEC(UpdateWaypointsRequest)
TORVO_PROTO_DEFINE_CODEC(NavigationUpdate)
TORVO_PROTO_DEFINE_CODEC(Empty)

}  // namespace torvo_router::proto

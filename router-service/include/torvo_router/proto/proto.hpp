// Messages of the routing service (package torvo_router) as plain records, and
// their binary Protocol Buffers codec.
//
// Records: one member per field; optional fields are std::optional, message
// fields are std::optional nested records, repeated fields are vectors. A fresh
// record holds every default. Copies are deep.
//
// Codec: encode/encoded_len/decode are templates instantiated for every message
// of this header (and of nav_proto.hpp); any other type fails to link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "protowire/decode_result.hpp"
#include "support/error.hpp"

namespace torvo_router::proto {

// int32 on the wire; a decoded value outside the named ones is kept as is.
enum class TorvoRoutePrecheckFailure : std::int32_t {
  TorvoRoutePrecheckNone = 0,
  TorvoRoutePrecheckCanStaleOrMissing = 1,
  TorvoRoutePrecheckGpsMissingOrStale = 2,
};

// The value's name ("TorvoRoutePrecheckNone", ...); empty for unnamed values.
std::string_view as_str_name(TorvoRoutePrecheckFailure value);

struct LatLon {
  double latitude = 0.0;
  double longitude = 0.0;
  bool operator==(const LatLon&) const = default;
};

struct SocSample {
  double distance_m = 0.0;
  double soc_percent = 0.0;
  bool operator==(const SocSample&) const = default;
};

struct ElevationSample {
  double distance_m = 0.0;
  double elevation_m = 0.0;
  bool operator==(const ElevationSample&) const = default;
};

struct TorvoCurrentPosition {
  double latitude = 0.0;
  double longitude = 0.0;
  std::int64_t fix_time_unix_ms = 0;
  std::optional<double> horizontal_accuracy_m;
  bool operator==(const TorvoCurrentPosition&) const = default;
};

struct PlanRouteWaypoint {
  double latitude = 0.0;
  double longitude = 0.0;
  std::string label;
  std::int32_t type = 0;  // 1: forced charging stop
  bool operator==(const PlanRouteWaypoint&) const = default;
};

struct VehicleConfig {
  double battery_capacity_kwh = 0.0;
  double current_soc_percent = 0.0;
  double base_consumption_wh_per_km = 0.0;
  std::string vehicle_name;
  bool operator==(const VehicleConfig&) const = default;
};

struct TollAvoidance {
  // Country code -> avoid that country's toll roads: the map's entries in wire order,
  // repeated keys included; of two entries with the same key the later one stands.
  std::vector<std::pair<std::string, bool>> avoid_tolls;
  bool operator==(const TollAvoidance&) const = default;
};

struct PlanRouteRequest {
  std::optional<TorvoCurrentPosition> current_position;
  std::optional<PlanRouteWaypoint> destination;
  std::vector<PlanRouteWaypoint> waypoints;
  std::optional<VehicleConfig> vehicle_config;
  std::int32_t profile = 0;
  std::optional<TollAvoidance> toll_avoidance;
  double initial_soc_percent = 0.0;
  double plan_max_speed_kmh = 0.0;
  double learned_energy_scale = 0.0;
  double learned_uphill_energy_factor = 0.0;
  double learned_downhill_energy_factor = 0.0;
  bool operator==(const PlanRouteRequest&) const = default;
};

struct TorvoWaypoint {
  double latitude = 0.0;
  double longitude = 0.0;
  std::optional<std::string> label;
  bool operator==(const TorvoWaypoint&) const = default;
};

struct TorvoEvRouteRequest {
  std::optional<TorvoCurrentPosition> current_position;
  std::vector<TorvoWaypoint> waypoints;
  std::optional<std::int64_t> vehicle_can_snapshot_unix_ms;
  bool operator==(const TorvoEvRouteRequest&) const = default;
};

struct RouteLeg {
  double distance_m = 0.0;
  double time_s = 0.0;
  double energy_wh = 0.0;
  double departure_soc_percent = 0.0;
  double arrival_soc_percent = 0.0;
  std::string start_label;
  std::string end_label;
  bool operator==(const RouteLeg&) const = default;
};

struct ChargeStop {
  double latitude = 0.0;
  double longitude = 0.0;
  std::string station_label;
  std::int64_t station_id = 0;
  double arrival_soc_percent = 0.0;
  double departure_soc_percent = 0.0;
  double charge_time_s = 0.0;
  double charge_energy_kwh = 0.0;
  bool is_user_requested = false;
  double distance_along_m = 0.0;
  double station_plug_power_kw = 0.0;
  std::string station_plug_display;
  bool operator==(const ChargeStop&) const = default;
};

struct PlanRouteResponse {
  bool success = false;
  std::string message;
  TorvoRoutePrecheckFailure precheck_failure = TorvoRoutePrecheckFailure::TorvoRoutePrecheckNone;
  std::int32_t route_mode = 0;
  std::vector<LatLon> route_polyline;
  double total_distance_m = 0.0;
  double total_time_s = 0.0;
  double total_energy_wh = 0.0;
  double arrival_soc_percent = 0.0;
  std::vector<RouteLeg> legs;
  std::vector<ChargeStop> charge_stops;
  std::vector<SocSample> soc_profile;
  std::vector<std::int64_t> osm_node_ids;  // packed on the wire
  std::vector<std::string> warnings;
  std::vector<ElevationSample> elevation_profile;
  bool operator==(const PlanRouteResponse&) const = default;
};

struct TorvoEvRouteResponse {
  bool success = false;
  std::string message;
  TorvoRoutePrecheckFailure precheck_failure = TorvoRoutePrecheckFailure::TorvoRoutePrecheckNone;
  double total_distance_m = 0.0;
  std::vector<std::int64_t> osm_node_ids;  // packed on the wire
  std::int32_t route_mode = 0;
  double route_cost = 0.0;
  double total_energy_wh = 0.0;
  bool operator==(const TorvoEvRouteResponse&) const = default;
};

struct StartNavigationRequest {
  std::optional<PlanRouteResponse> initial_route;
  bool operator==(const StartNavigationRequest&) const = default;
};

struct StopNavigationRequest {
  bool operator==(const StopNavigationRequest&) const = default;
};

struct UpdateWaypointsRequest {
  std::vector<PlanRouteWaypoint> waypoints;
  std::optional<PlanRouteWaypoint> destination;
  bool operator==(const UpdateWaypointsRequest&) const = default;
};

struct NavigationUpdate {
  std::int32_t status = 0;
  double remaining_distance_m = 0.0;
  double remaining_time_s = 0.0;
  double remaining_energy_wh = 0.0;
  double current_soc_percent = 0.0;
  double predicted_arrival_soc_percent = 0.0;
  std::string message;
  double reserved_8 = 0.0;                   // never set by the server
  std::optional<PlanRouteResponse> route;    // never set by the server
  std::vector<ChargeStop> charge_stops;      // never set by the server
  bool operator==(const NavigationUpdate&) const = default;
};

// google.protobuf.Empty: no fields, zero bytes on the wire.
struct Empty {
  bool operator==(const Empty&) const = default;
};

// Why a message could not be decoded, and the message or that error.
using protowire::DecodeError;
using protowire::DecodeResult;

// Exact number of bytes encode() writes for `m`.
template <class M>
std::size_t encoded_len(const M& m);

// Appends the encoding of `m` to `out` (one allocation at most).
template <class M>
void encode_append(const M& m, std::vector<std::uint8_t>& out);

template <class M>
std::vector<std::uint8_t> encode(const M& m) {
  std::vector<std::uint8_t> out;
  encode_append(m, out);
  return out;
}

// Decodes one whole message; top-level messages get a nesting budget of 100.
template <class M>
DecodeResult<M> decode(std::span<const std::uint8_t> bytes);

template <class M>
DecodeResult<M> decode(std::string_view bytes) {
  return decode<M>(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Every message's codec is an explicit specialisation defined in the library.
#define TORVO_PROTO_DECLARE_CODEC(M)                                       \
  template <>                                                              \
  std::size_t encoded_len<M>(const M&);                                    \
  template <>                                                              \
  void encode_append<M>(const M&, std::vector<std::uint8_t>&);             \
  template <>                                                              \
  DecodeResult<M> decode<M>(std::span<const std::uint8_t>);

TORVO_PROTO_DECLARE_CODEC(LatLon)
TORVO_PROTO_DECLARE_CODEC(SocSample)
TORVO_PROTO_DECLARE_CODEC(ElevationSample)
TORVO_PROTO_DECLARE_CODEC(TorvoCurrentPosition)
TORVO_PROTO_DECLARE_CODEC(PlanRouteWaypoint)
TORVO_PROTO_DECLARE_CODEC(VehicleConfig)
TORVO_PROTO_DECLARE_CODEC(TollAvoidance)
TORVO_PROTO_DECLARE_CODEC(PlanRouteRequest)
TORVO_PROTO_DECLARE_CODEC(TorvoWaypoint)
TORVO_PROTO_DECLARE_CODEC(TorvoEvRouteRequest)
TORVO_PROTO_DECLARE_CODEC(RouteLeg)
TORVO_PROTO_DECLARE_CODEC(ChargeStop)
TORVO_PROTO_DECLARE_CODEC(PlanRouteResponse)
TORVO_PROTO_DECLARE_CODEC(TorvoEvRouteResponse)
TORVO_PROTO_DECLARE_CODEC(StartNavigationRequest)
TORVO_PROTO_DECLARE_CODEC(StopNavigationRequest)
TORVO_PROTO_DECLARE_CODEC(UpdateWaypointsRequest)
TORVO_PROTO_DECLARE_CODEC(NavigationUpdate)
TORVO_PROTO_DECLARE_CODEC(Empty)

}  // namespace torvo_router::proto

// Messages of the compute node's package `navigation` that the telemetry client
// uses, as plain records. They share the codec templates of proto.hpp:
// nav_proto::decode<GpsUpdate>(bytes), nav_proto::encode(request).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "torvo_router/proto/proto.hpp"

namespace torvo_router::nav_proto {

using proto::decode;
using proto::DecodeError;
using proto::DecodeResult;
using proto::encode;
using proto::encode_append;
using proto::encoded_len;

// Path of the one method of each service.
inline constexpr const char* kStreamGpsPath = "/navigation.GpsService/StreamGps";
// Only the method path is stored; the request and update types below travel on it.
inline constexpr const char* kStreamVehicleTelemetryPath =
    "/navigation.VehicleTelemetryService/StreamVehicleTelemetry";

// The one field is a plain double, so a request that leaves it at 0.0 encodes the same as one that
// never set it.
struct StreamGpsRequest {
  double rate_hz = 0.0;
  bool operator==(const StreamGpsRequest&) const = default;
};

struct StreamVehicleTelemetryRequest {
  double rate_hz = 0.0;
  bool operator==(const StreamVehicleTelemetryRequest&) const = default;
};

// GpsUpdate holds this as std::optional: an update whose position field is missing decodes to an
// empty optional, which can be told apart from a real fix at latitude 0, longitude 0.
struct Point {
  double latitude = 0.0;
  double longitude = 0.0;
  bool operator==(const Point&) const = default;
};

struct GpsUpdate {
  std::optional<Point> position;
  double speed_kmh = 0.0;
  double direction_degrees = 0.0;
  double altitude_meters = 0.0;
  std::int64_t timestamp = 0;
  std::int32_t satellite_count = 0;
  double accuracy_meters = 0.0;
  double distance_driven_km = 0.0;
  bool operator==(const GpsUpdate&) const = default;
};

struct Esp32TripMeter {
  bool is_set = false;
  double distance_km = 0.0;
  double net_energy_kwh = 0.0;
  double charged_delta_kwh = 0.0;
  double consumption_wh_per_km = 0.0;
  bool operator==(const Esp32TripMeter&) const = default;
};

// Unlike position in GpsUpdate, every scalar here is plain rather than optional. A field missing
// on the wire therefore decodes to 0, 0.0 or false, and the record cannot tell "not sent" from a
// true zero reading.
struct VehicleTelemetryUpdate {
  bool source_ok = false;
  std::int64_t received_at_unix_ms = 0;
  std::int32_t can_status = 0;
  double soc_percent = 0.0;
  double soc_internal_percent = 0.0;
  double pack_voltage_v = 0.0;
  double pack_current_a = 0.0;
  double lv_12v_v = 0.0;
  double range_km = 0.0;
  double trip_energy_kwh = 0.0;
  double odometer_km = 0.0;
  double odometer_fused_km = 0.0;
  double vehicle_speed_kmh = 0.0;
  bool is_charging = false;
  double peak_regen_kw = 0.0;
  double peak_draw_kw = 0.0;
  double peak_charge_kw = 0.0;
  double trip_wh_per_km_from_start = 0.0;
  double trip_wh_per_km_from_reset = 0.0;
  double trip_distance_from_start_km = 0.0;
  double trip_distance_from_reset_km = 0.0;
  std::uint64_t last_pack_voltage_ms = 0;
  std::uint64_t last_pack_current_ms = 0;
  std::uint64_t last_speed_ms = 0;
  std::uint64_t can_timestamp_ms = 0;
  double total_consumed_kwh = 0.0;
  double total_regen_kwh = 0.0;
  double total_charged_kwh = 0.0;
  double pack_usable_kwh_nominal = 0.0;
  double remaining_pack_energy_kwh_estimate = 0.0;
  double energy_to_full_kwh_estimate = 0.0;
  double estimated_charge_seconds_to_full = 0.0;
  std::int64_t estimated_charge_complete_unix_ms = 0;
  bool pack_full_calibrated = false;
  double pack_usable_kwh_effective = 0.0;
  double pack_usable_kwh_cap_config = 0.0;
  double pack_usable_kwh_vehicle_hint = 0.0;
  bool ignition_on = false;
  bool headlights_dipped = false;
  bool headlights_high = false;
  bool left_indicator = false;
  bool right_indicator = false;
  std::int32_t doors_open = 0;
  double ambient_outdoor_c = 0.0;
  double bms_pack_max_c = 0.0;
  double bms_pack_min_c = 0.0;
  double bms_pack_mean_c = 0.0;
  double bms_coolant_in_c = 0.0;
  double instant_power_kw = 0.0;
  // Each element is a nested Esp32TripMeter, decoded with that type's own codec; the vector is
  // empty when the update carries none.
  std::vector<Esp32TripMeter> esp32_trip_meters;
  // The defaulted comparison checks every member, the vector element by element. Doubles compare
  // with ==, so a record holding a NaN is never equal to anything, even to itself.
  bool operator==(const VehicleTelemetryUpdate&) const = default;
};

}  // namespace torvo_router::nav_proto

namespace torvo_router::proto {
// These declarations must sit in namespace proto because they specialise proto's templates. A
// nav_proto message without a line here can be named in decode or encode but fails to link.
TORVO_PROTO_DECLARE_CODEC(nav_proto::StreamGpsRequest)
TORVO_PROTO_DECLARE_CODEC(nav_proto::StreamVehicleTelemetryRequest)
TORVO_PROTO_DECLARE_CODEC(nav_proto::Point)
TORVO_PROTO_DECLARE_CODEC(nav_proto::GpsUpdate)
TORVO_PROTO_DECLARE_CODEC(nav_proto::Esp32TripMeter)
TORVO_PROTO_DECLARE_CODEC(nav_proto::VehicleTelemetryUpdate)
}  // namespace torvo_router::proto

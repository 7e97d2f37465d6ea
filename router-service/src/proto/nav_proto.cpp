// Field tables of the compute node's messages; they share the wire core with
// the routing service's messages.
#include "torvo_router/proto/nav_proto.hpp"

#include "codec.hpp"

namespace torvo_router::proto {

using nav_proto::Esp32TripMeter;
using nav_proto::GpsUpdate;
using nav_proto::Point;
using nav_proto::StreamGpsRequest;
using nav_proto::StreamVehicleTelemetryRequest;
using nav_proto::VehicleTelemetryUpdate;

}  // namespace torvo_router::proto

// The field tables specialise protowire's MessageDef, so they live in its namespace.
namespace protowire {

using namespace torvo_router::proto;

// The short message names below resolve because the nav_proto types were brought into
// torvo_router::proto by using-declarations, and that namespace is pulled in here by the
// using-directive. StreamGpsRequest has a single field: rate_hz at number 1.
template <>
struct MessageDef<StreamGpsRequest> {
  static constexpr std::string_view name = "StreamGpsRequest";
  // fields is a constexpr std::tuple, so the set of entries is fixed at compile time and each
  // entry keeps its own member-pointer type.
  static constexpr auto fields = std::tuple{
      field(1, "rate_hz", &StreamGpsRequest::rate_hz),
  };
};

// This has the same single-entry shape as StreamGpsRequest's table. It still needs its own
// specialisation because MessageDef is chosen by the exact message type.
template <>
struct MessageDef<StreamVehicleTelemetryRequest> {
  static constexpr std::string_view name = "StreamVehicleTelemetryRequest";
  static constexpr auto fields = std::tuple{
      field(1, "rate_hz", &StreamVehicleTelemetryRequest::rate_hz),
  };
};

// Point numbers latitude 1 and longitude 2, the same numbering LatLon uses in the routing
// service's tables. Each message still needs its own table.
template <>
struct MessageDef<Point> {
  static constexpr std::string_view name = "Point";
  static constexpr auto fields = std::tuple{
      field(1, "latitude", &Point::latitude),
      field(2, "longitude", &Point::longitude),
  };
};

// Numbers run from 1 to 8 with no gaps. A field added later takes 9 and goes at the end, which
// keeps the list ascending like the routing service's tables. Field numbers are what travel on the
// wire, so renumbering an existing entry breaks decoding by any peer built against the old
// numbers.
template <>
struct MessageDef<GpsUpdate> {
  static constexpr std::string_view name = "GpsUpdate";
  static constexpr auto fields = std::tuple{
      field(1, "position", &GpsUpdate::position),
      field(2, "speed_kmh", &GpsUpdate::speed_kmh),
      field(3, "direction_degrees", &GpsUpdate::direction_degrees),
      field(4, "altitude_meters", &GpsUpdate::altitude_meters),
      field(5, "timestamp", &GpsUpdate::timestamp),
      field(6, "satellite_count", &GpsUpdate::satellite_count),
      field(7, "accuracy_meters", &GpsUpdate::accuracy_meters),
      field(8, "distance_driven_km", &GpsUpdate::distance_driven_km),
  };
};

// There are five trip-meter fields, numbered 1 to 5 in order, each string matching its member
// name.
template <>
struct MessageDef<Esp32TripMeter> {
  static constexpr std::string_view name = "Esp32TripMeter";
  static constexpr auto fields = std::tuple{
      field(1, "is_set", &Esp32TripMeter::is_set),
      field(2, "distance_km", &Esp32TripMeter::distance_km),
      field(3, "net_energy_kwh", &Esp32TripMeter::net_energy_kwh),
      field(4, "charged_delta_kwh", &Esp32TripMeter::charged_delta_kwh),
      field(5, "consumption_wh_per_km", &Esp32TripMeter::consumption_wh_per_km),
  };
};

// This is the largest table: 50 entries numbered 1 through 50 in order, with member names and
// strings matching one for one. A new entry should follow the same pattern and take number 51 at
// the end.
template <>
struct MessageDef<VehicleTelemetryUpdate> {
  static constexpr std::string_view name = "VehicleTelemetryUpdate";
  static constexpr auto fields = std::tuple{
      field(1, "source_ok", &VehicleTelemetryUpdate::source_ok),
      field(2, "received_at_unix_ms", &VehicleTelemetryUpdate::received_at_unix_ms),
      field(3, "can_status", &VehicleTelemetryUpdate::can_status),
      field(4, "soc_percent", &VehicleTelemetryUpdate::soc_percent),
      field(5, "soc_internal_percent", &VehicleTelemetryUpdate::soc_internal_percent),
      field(6, "pack_voltage_v", &VehicleTelemetryUpdate::pack_voltage_v),
      field(7, "pack_current_a", &VehicleTelemetryUpdate::pack_current_a),
      field(8, "lv_12v_v", &VehicleTelemetryUpdate::lv_12v_v),
      field(9, "range_km", &VehicleTelemetryUpdate::range_km),
      field(10, "trip_energy_kwh", &VehicleTelemetryUpdate::trip_energy_kwh),
      field(11, "odometer_km", &VehicleTelemetryUpdate::odometer_km),
      field(12, "odometer_fused_km", &VehicleTelemetryUpdate::odometer_fused_km),
      field(13, "vehicle_speed_kmh", &VehicleTelemetryUpdate::vehicle_speed_kmh),
      field(14, "is_charging", &VehicleTelemetryUpdate::is_charging),
      field(15, "peak_regen_kw", &VehicleTelemetryUpdate::peak_regen_kw),
      field(16, "peak_draw_kw", &VehicleTelemetryUpdate::peak_draw_kw),
      field(17, "peak_charge_kw", &VehicleTelemetryUpdate::peak_charge_kw),
      field(18, "trip_wh_per_km_from_start", &VehicleTelemetryUpdate::trip_wh_per_km_from_start),
      field(19, "trip_wh_per_km_from_reset", &VehicleTelemetryUpdate::trip_wh_per_km_from_reset),
      field(20, "trip_distance_from_start_km", &VehicleTelemetryUpdate::trip_distance_from_start_km),
      field(21, "trip_distance_from_reset_km", &VehicleTelemetryUpdate::trip_distance_from_reset_km),
      field(22, "last_pack_voltage_ms", &VehicleTelemetryUpdate::last_pack_voltage_ms),
      field(23, "last_pack_current_ms", &VehicleTelemetryUpdate::last_pack_current_ms),
      field(24, "last_speed_ms", &VehicleTelemetryUpdate::last_speed_ms),
      field(25, "can_timestamp_ms", &VehicleTelemetryUpdate::can_timestamp_ms),
      field(26, "total_consumed_kwh", &VehicleTelemetryUpdate::total_consumed_kwh),
      field(27, "total_regen_kwh", &VehicleTelemetryUpdate::total_regen_kwh),
      field(28, "total_charged_kwh", &VehicleTelemetryUpdate::total_charged_kwh),
      field(29, "pack_usable_kwh_nominal", &VehicleTelemetryUpdate::pack_usable_kwh_nominal),
      field(30, "remaining_pack_energy_kwh_estimate", &VehicleTelemetryUpdate::remaining_pack_energy_kwh_estimate),
      field(31, "energy_to_full_kwh_estimate", &VehicleTelemetryUpdate::energy_to_full_kwh_estimate),
      field(32, "estimated_charge_seconds_to_full", &VehicleTelemetryUpdate::estimated_charge_seconds_to_full),
      field(33, "estimated_charge_complete_unix_ms", &VehicleTelemetryUpdate::estimated_charge_complete_unix_ms),
      field(34, "pack_full_calibrated", &VehicleTelemetryUpdate::pack_full_calibrated),
      field(35, "pack_usable_kwh_effective", &VehicleTelemetryUpdate::pack_usable_kwh_effective),
      field(36, "pack_usable_kwh_cap_config", &VehicleTelemetryUpdate::pack_usable_kwh_cap_config),
      field(37, "pack_usable_kwh_vehicle_hint", &VehicleTelemetryUpdate::pack_usable_kwh_vehicle_hint),
      field(38, "ignition_on", &VehicleTelemetryUpdate::ignition_on),
      field(39, "headlights_dipped", &VehicleTelemetryUpdate::headlights_dipped),
      field(40, "headlights_high", &VehicleTelemetryUpdate::headlights_high),
      field(41, "left_indicator", &VehicleTelemetryUpdate::left_indicator),
      field(42, "right_indicator", &VehicleTelemetryUpdate::right_indicator),
      field(43, "doors_open", &VehicleTelemetryUpdate::doors_open),
      field(44, "ambient_outdoor_c", &VehicleTelemetryUpdate::ambient_outdoor_c),
      field(45, "bms_pack_max_c", &VehicleTelemetryUpdate::bms_pack_max_c),
      field(46, "bms_pack_min_c", &VehicleTelemetryUpdate::bms_pack_min_c),
      field(47, "bms_pack_mean_c", &VehicleTelemetryUpdate::bms_pack_mean_c),
      field(48, "bms_coolant_in_c", &VehicleTelemetryUpdate::bms_coolant_in_c),
      field(49, "instant_power_kw", &VehicleTelemetryUpdate::instant_power_kw),
      field(50, "esp32_trip_meters", &VehicleTelemetryUpdate::esp32_trip_meters),
  };
};

}  // namespace protowire

namespace torvo_router::proto {

// Each expansion specialises encoded_len, encode_append and decode for one message by forwarding
// to protowire. The expansions must follow the MessageDef specialisations above and sit back in
// torvo_router::proto, where those function templates are declared. There is one expansion per
// table, six in all.
TORVO_PROTO_DEFINE_CODEC(StreamGpsRequest)
TORVO_PROTO_DEFINE_CODEC(StreamVehicleTelemetryRequest)
TORVO_PROTO_DEFINE_CODEC(Point)
TORVO_PROTO_DEFINE_CODEC(GpsUpdate)
TORVO_PROTO_DEFINE_CODEC(Esp32TripMeter)
TORVO_PROTO_DEFINE_CODEC(VehicleTelemetryUpdate)

}  // namespace torvo_router::proto

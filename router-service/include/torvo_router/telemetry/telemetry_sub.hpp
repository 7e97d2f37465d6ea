// The latest state of the vehicle as the compute node reports it. Two endless tasks
// (GPS and vehicle telemetry) each hold a connection to the compute node, copy every
// update into their own group of snapshot fields and reconnect after any failure:
// 5 s after a failed connect, 3 s after a call or stream ends. Readers copy the whole
// snapshot at once and never wait on the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "support/watch.hpp"
#include "grpc_h2/client.hpp"
#include "torvo_router/proto/nav_proto.hpp"

namespace torvo_router::telemetry_sub {

inline constexpr std::string_view kLogTarget = "torvo_router::telemetry_sub";

struct VehicleSnapshot {
  // GPS group: written only by gps_loop.
  double latitude = 0.0;
  double longitude = 0.0;
  double gps_speed_kmh = 0.0;
  double direction_degrees = 0.0;
  double altitude_meters = 0.0;
  std::int64_t gps_timestamp = 0;
  // Telemetry group: written only by telemetry_loop.
  double soc_percent = 0.0;
  double pack_voltage_v = 0.0;
  double pack_current_a = 0.0;
  double vehicle_speed_kmh = 0.0;
  double range_km = 0.0;
  double odometer_fused_km = 0.0;
  double trip_energy_kwh = 0.0;
  std::int64_t received_at_unix_ms = 0;
  double ambient_outdoor_c = 0.0;
  bool is_charging = false;
  bool ignition_on = false;
  bool source_ok = false;

  bool operator==(const VehicleSnapshot&) const = default;
};

using SnapshotSender = support::WatchSender<VehicleSnapshot>;

// The reading side of the latest-snapshot cell; copies share the cell.
struct TelemetryHandle {
  support::WatchReceiver<VehicleSnapshot> receiver;

  // A copy of the current snapshot, taken under the cell's shared lock.
  VehicleSnapshot snapshot() const { return receiver.borrow(); }
};

// Creates the cell (all zero), starts gps_loop and telemetry_loop detached on `ex`
// and returns the handle. Touches no network, does not look at the URL, cannot fail.
TelemetryHandle start_telemetry_subscriber(const asio::any_io_executor& ex, std::string url);

// Parses the URL and connects a channel on the current executor. Failures are logged
// ("telemetry invalid URI …" / "telemetry connect to …") and yield nothing.
asio::awaitable<std::optional<grpc_h2::Channel>> connect(std::string url);

// The two stream loops; they never return.
asio::awaitable<void> gps_loop(std::string url, SnapshotSender tx);
asio::awaitable<void> telemetry_loop(std::string url, SnapshotSender tx);

// How one update lands in its field group.
void apply_gps_update(VehicleSnapshot& s, const nav_proto::GpsUpdate& u);
void apply_telemetry_update(VehicleSnapshot& s, const nav_proto::VehicleTelemetryUpdate& u);

}  // namespace torvo_router::telemetry_sub

/*
 * Keeps one shared vehicle snapshot current from two independent server streams, GPS and vehicle
 * telemetry. Each stream runs in its own detached coroutine that reconnects forever. A loop
 * connects, waiting 5 s after a failed connect; it then opens its streaming call, writes every
 * received update into the snapshot through the watch sender, and waits 3 s once the call fails or
 * the stream ends. GpsStream and TelemetryStream supply the client type, request, log texts and
 * apply function to one template loop. start_telemetry_subscriber creates the watch and returns
 * its receiving end.
 */
#include "torvo_router/telemetry/telemetry_sub.hpp"

#include <chrono>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/log.hpp"
#include "torvo_router/telemetry/nav_client.hpp"

namespace torvo_router::telemetry_sub {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectRetryDelay = 5s;
constexpr auto kStreamRetryDelay = 3s;

// The timer error is captured into ec and ignored, so a cancelled or failed wait simply returns
// instead of throwing into the retry loop.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// What differs between the two loops.
struct GpsStream {
  using Client = nav_proto::GpsServiceClient;
  using Update = nav_proto::GpsUpdate;
  static constexpr const char* kConnected = "GPS stream connected to {}";
  static constexpr const char* kEnded = "GPS stream ended, reconnecting\u2026";
  static constexpr const char* kFailed = "GPS stream RPC failed: {}";
  static auto call(Client& c) { return c.stream_gps(nav_proto::StreamGpsRequest{1.0}); }
  static void apply(VehicleSnapshot& s, const Update& u) { apply_gps_update(s, u); }
};

struct TelemetryStream {
  using Client = nav_proto::VehicleTelemetryServiceClient;
  using Update = nav_proto::VehicleTelemetryUpdate;
  static constexpr const char* kConnected = "Vehicle telemetry stream connected to {}";
  static constexpr const char* kEnded = "Vehicle telemetry stream ended, reconnecting\u2026";
  static constexpr const char* kFailed = "Vehicle telemetry stream RPC failed: {}";
  static auto call(Client& c) { return c.stream_vehicle_telemetry(nav_proto::StreamVehicleTelemetryRequest{1.0}); }
  static void apply(VehicleSnapshot& s, const Update& u) { apply_telemetry_update(s, u); }
};

// One call on a fresh connection: returns once the call failed or its stream ended,
// with the matching event logged. The client (and with it the channel) is released
// only after the 3 s wait, the stream before it.
template <class S>
asio::awaitable<void> call_and_read(const std::string& url, typename S::Client& client, SnapshotSender& tx) {
  auto call = co_await S::call(client);
  if (!call.ok()) {
    support::log::warn(kLogTarget, fmt::runtime(S::kFailed), grpc_h2::describe(call.status()));
    co_return;
  }
  support::log::info(kLogTarget, fmt::runtime(S::kConnected), url);
  auto& stream = call.value();
  for (;;) {
    auto item = co_await stream.message();
    // Reading stops at the end of the stream or at the first error item. The error status itself
    // is not logged; only the "ended" message is.
    if (!item || !item->ok()) break;
    const typename S::Update& update = item->value();
    // Each update only touches the fields its apply function sets. The GPS and telemetry loops can
    // therefore write the same snapshot without overwriting each other's fields.
    tx.modify([&](VehicleSnapshot& s) { S::apply(s, update); });
  }
  support::log::warn(kLogTarget, fmt::runtime(S::kEnded));
}

template <class S>
asio::awaitable<void> stream_loop(std::string url, SnapshotSender tx) {
  for (;;) {
    std::optional<grpc_h2::Channel> channel;
    try {
      // connect returns nullopt after logging a bad URL or a failed connection. An exception from
      // it is folded into the same 5 s retry path.
      channel = co_await connect(url);
    } catch (const std::exception&) {
      channel.reset();  // treated as a failed connect
    }
    if (!channel) {
      co_await sleep_for(kConnectRetryDelay);
      continue;
    }
    {
      // The client takes over the channel, and the optional is emptied so that nothing refers to
      // the moved-from channel.
      typename S::Client client(std::move(*channel));
      channel.reset();
      try {
        co_await call_and_read<S>(url, client, tx);
      } catch (const std::exception&) {
        // Only resource exhaustion gets here; the pass ends like a broken stream.
        support::log::warn(kLogTarget, fmt::runtime(S::kEnded));
      }
      co_await sleep_for(kStreamRetryDelay);
    }
  }
}

}  // namespace

// Latitude and longitude change only when the update carries a position. The speed, direction,
// altitude and timestamp are copied every time.
void apply_gps_update(VehicleSnapshot& s, const nav_proto::GpsUpdate& u) {
  if (u.position) {
    s.latitude = u.position->latitude;
    s.longitude = u.position->longitude;
  }
  s.gps_speed_kmh = u.speed_kmh;
  s.direction_degrees = u.direction_degrees;
  s.altitude_meters = u.altitude_meters;
  s.gps_timestamp = u.timestamp;
}

// Copies every telemetry field unconditionally; no field is merged with its previous value.
void apply_telemetry_update(VehicleSnapshot& s, const nav_proto::VehicleTelemetryUpdate& u) {
  s.soc_percent = u.soc_percent;
  s.pack_voltage_v = u.pack_voltage_v;
  s.pack_current_a = u.pack_current_a;
  s.vehicle_speed_kmh = u.vehicle_speed_kmh;
  s.range_km = u.range_km;
  s.odometer_fused_km = u.odometer_fused_km;
  s.trip_energy_kwh = u.trip_energy_kwh;
  s.received_at_unix_ms = u.received_at_unix_ms;
  s.ambient_outdoor_c = u.ambient_outdoor_c;
  s.is_charging = u.is_charging;
  s.ignition_on = u.ignition_on;
  s.source_ok = u.source_ok;
}

// Both failure paths log the URL with the error message and return nullopt. Only success returns a
// channel.
asio::awaitable<std::optional<grpc_h2::Channel>> connect(std::string url) {
  auto endpoint = grpc_h2::parse_endpoint(url);
  if (!endpoint.ok()) {
    support::log::warn(kLogTarget, "telemetry invalid URI {}: {}", url, endpoint.error().message());
    co_return std::nullopt;
  }
  auto channel = co_await grpc_h2::Channel::connect(co_await asio::this_coro::executor, std::move(*endpoint));
  if (!channel.ok()) {
    support::log::warn(kLogTarget, "telemetry connect to {}: {}", url, channel.error().message());
    co_return std::nullopt;
  }
  co_return std::move(*channel);
}

asio::awaitable<void> gps_loop(std::string url, SnapshotSender tx) {
  return stream_loop<GpsStream>(std::move(url), std::move(tx));
}

asio::awaitable<void> telemetry_loop(std::string url, SnapshotSender tx) {
  return stream_loop<TelemetryStream>(std::move(url), std::move(tx));
}

TelemetryHandle start_telemetry_subscriber(const asio::any_io_executor& ex, std::string url) {
  // The URL is copied into the GPS loop before it is moved into the telemetry loop, so this order
  // must be kept. Both loops hold senders from this one make_watch call, so they feed the same
  // snapshot.
  auto [tx, rx] = support::make_watch(VehicleSnapshot{});
  asio::co_spawn(ex, gps_loop(url, tx), asio::detached);
  asio::co_spawn(ex, telemetry_loop(std::move(url), std::move(tx)), asio::detached);
  return TelemetryHandle{std::move(rx)};
}

}  // namespace torvo_router::telemetry_sub

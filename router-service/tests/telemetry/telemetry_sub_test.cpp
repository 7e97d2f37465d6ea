// The telemetry subscriber end to end: the real loops with their fixed 5 s and 3 s
// waits, against the fake compute node (Python grpcio) on 127.0.0.1, with this
// process's log output captured.
#include "torvo_router/telemetry/telemetry_sub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "telemetry/compute_node_harness.hpp"

using namespace compute_node_test;
using torvo_router::telemetry_sub::start_telemetry_subscriber;
using torvo_router::telemetry_sub::TelemetryHandle;
using torvo_router::telemetry_sub::VehicleSnapshot;

namespace {

constexpr const char* kTarget = " torvo_router::telemetry_sub: ";
// rate_hz = 1.0
constexpr const char* kRequestHex = "09000000000000f03f";

// Lower bounds only: a wait may take longer on a busy machine, never shorter. A span
// starts at the stamp the logger wrote into its first line and ends at the next event's
// written stamp or arrival, so a reader thread that is late to a line can only lengthen
// it. The slack is a margin between the system clock and the waits' steady clock.
constexpr auto kSlack = 100ms;
using Wall = std::chrono::system_clock;

template <class Duration>
double seconds(Duration d) {
  return std::chrono::duration<double>(d).count();
}

// When a log line was written: its leading UTC stamp, "YYYY-MM-DDTHH:MM:SS.ffffffZ".
Wall::time_point written_at(const LineCollector::Line& l) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  long us = 0;
  if (std::sscanf(l.text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &y, &mo, &d, &h, &mi, &s, &us) != 7) {
    ADD_FAILURE() << "no time stamp at the start of: " << l.text;
    return {};
  }
  const std::chrono::sys_days day = std::chrono::year(y) / mo / d;
  return day + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
         std::chrono::microseconds(us);
}

// With two tasks each logging at most once per `wait`, any three consecutive lines
// include two from the same task, so they span at least `wait`.
void expect_spaced(const std::vector<LineCollector::Line>& lines, Clock::duration wait) {
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    const auto span = written_at(lines[i + 2]) - written_at(lines[i]);
    EXPECT_GE(span, wait - kSlack) << "lines " << i << " and " << i + 2 << " are " << seconds(span) << " s apart";
  }
}

// Connects both streams of a fresh subscriber and checks the INFO events.
void expect_connected(FakeComputeNode& node, LogCapture& log) {
  EXPECT_EQ(node.take_call("gps"), kRequestHex);
  EXPECT_EQ(node.take_call("telemetry"), kRequestHex);
  log.lines().take(std::string(" INFO") + kTarget + "GPS stream connected to " + node.url());
  log.lines().take(std::string(" INFO") + kTarget + "Vehicle telemetry stream connected to " + node.url());
}

}  // namespace

TEST(TelemetrySubscriber, SnapshotTakesEachUpdateIntoItsFieldGroup) {
  LogCapture log;
  FakeComputeNode node;
  Runtime rt;
  TelemetryHandle handle = start_telemetry_subscriber(rt.executor(), node.url());
  const TelemetryHandle copy = handle;
  // Nothing has been sent yet.
  EXPECT_EQ(handle.snapshot(), VehicleSnapshot{});
  expect_connected(node, log);

  node.send("gps", R"({"position": {"latitude": 52.52, "longitude": 13.405}, "speed_kmh": 48.5,
      "direction_degrees": 271.25, "altitude_meters": 35.5, "timestamp": "1700000000123",
      "satellite_count": 9, "accuracy_meters": 2.5, "distance_driven_km": 7.0})");
  eventually([&] { return handle.snapshot().gps_timestamp == 1700000000123; }, "first GPS update");
  VehicleSnapshot want;
  want.latitude = 52.52;
  want.longitude = 13.405;
  want.gps_speed_kmh = 48.5;
  want.direction_degrees = 271.25;
  want.altitude_meters = 35.5;
  want.gps_timestamp = 1700000000123;
  EXPECT_EQ(handle.snapshot(), want);

  // Without a position the previous one stays; every other GPS field is written,
  // left-out ones as 0.
  node.send("gps", R"({"speed_kmh": 12.0, "timestamp": "-5"})");
  eventually([&] { return handle.snapshot().gps_timestamp == -5; }, "second GPS update");
  want.gps_speed_kmh = 12.0;
  want.direction_degrees = 0.0;
  want.altitude_meters = 0.0;
  want.gps_timestamp = -5;
  EXPECT_EQ(handle.snapshot(), want);

  node.send("telemetry", R"({"source_ok": true, "received_at_unix_ms": "1700000000456", "can_status": 3,
      "soc_percent": 76.5, "soc_internal_percent": 75.0, "pack_voltage_v": 398.5, "pack_current_a": -12.25,
      "range_km": 310.0, "trip_energy_kwh": 4.5, "odometer_km": 999.0, "odometer_fused_km": 12345.5,
      "vehicle_speed_kmh": 47.0, "is_charging": true, "can_timestamp_ms": "18446744073709551615",
      "ignition_on": true, "ambient_outdoor_c": -3.5, "instant_power_kw": 20.0,
      "esp32_trip_meters": [{"is_set": true, "distance_km": 1.5}]})");
  eventually([&] { return handle.snapshot().received_at_unix_ms == 1700000000456; }, "telemetry update");
  want.soc_percent = 76.5;
  want.pack_voltage_v = 398.5;
  want.pack_current_a = -12.25;
  want.vehicle_speed_kmh = 47.0;
  want.range_km = 310.0;
  want.odometer_fused_km = 12345.5;
  want.trip_energy_kwh = 4.5;
  want.received_at_unix_ms = 1700000000456;
  want.ambient_outdoor_c = -3.5;
  want.is_charging = true;
  want.ignition_on = true;
  want.source_ok = true;
  EXPECT_EQ(handle.snapshot(), want);

  // A telemetry update that leaves fields out writes them as 0 and false: the state
  // of charge drops to 0. The GPS group is untouched. Unknown fields (field 51 with
  // each wire type, one of them a group) are skipped; ignition_on as the varint 2 is
  // true.
  node.send_raw("telemetry",
                "1007"                    // received_at_unix_ms = 7
                "310000000000007940"      // pack_voltage_v = 400.0
                "980305"                  // 51, varint
                "99030102030405060708"    // 51, 64-bit
                "9a0302abcd"              // 51, length-delimited
                "9b0308019c03"            // 51, group holding field 1
                "9d0301020304"            // 51, 32-bit
                "b00202");                // ignition_on = varint 2
  eventually([&] { return handle.snapshot().received_at_unix_ms == 7; }, "sparse telemetry update");
  VehicleSnapshot sparse = want;
  sparse.soc_percent = 0.0;
  sparse.pack_voltage_v = 400.0;
  sparse.pack_current_a = 0.0;
  sparse.vehicle_speed_kmh = 0.0;
  sparse.range_km = 0.0;
  sparse.odometer_fused_km = 0.0;
  sparse.trip_energy_kwh = 0.0;
  sparse.received_at_unix_ms = 7;
  sparse.ambient_outdoor_c = 0.0;
  sparse.is_charging = false;
  sparse.ignition_on = true;
  sparse.source_ok = false;
  EXPECT_EQ(handle.snapshot(), sparse);
  EXPECT_EQ(copy.snapshot(), handle.snapshot());

  // Nothing went wrong, so nothing was logged but the two INFO events.
  EXPECT_TRUE(log.lines().matching(" WARN").empty());
}

TEST(TelemetrySubscriber, EndedOrUndecodableGpsStreamReconnectsAfterThreeSeconds) {
  LogCapture log;
  FakeComputeNode node;
  Runtime rt;
  TelemetryHandle handle = start_telemetry_subscriber(rt.executor(), node.url());
  expect_connected(node, log);
  const std::string ended = std::string(" WARN") + kTarget + "GPS stream ended, reconnecting\u2026";
  const std::string connected = std::string(" INFO") + kTarget + "GPS stream connected to " + node.url();

  node.send("gps", R"({"position": {"latitude": 48.1, "longitude": 11.5}, "timestamp": "1"})");
  eventually([&] { return handle.snapshot().gps_timestamp == 1; }, "GPS update");

  // The compute node ends the stream: WARN, 3 s, a new call on a new connection.
  node.end("gps");
  auto warn = log.lines().take(ended);
  auto call = node.events().take("call gps ");
  ASSERT_TRUE(warn && call);
  EXPECT_GE(call->wall - written_at(*warn), 3s - kSlack);
  log.lines().take(connected);

  // An update that does not decode (speed_kmh with wire type 0) ends the stream the
  // same way; what was written before stays.
  node.send_raw("gps", "1001");
  warn = log.lines().take(ended);
  call = node.events().take("call gps ");
  ASSERT_TRUE(warn && call);
  EXPECT_GE(call->wall - written_at(*warn), 3s - kSlack);
  log.lines().take(connected);
  EXPECT_EQ(handle.snapshot().latitude, 48.1);
  EXPECT_EQ(handle.snapshot().gps_timestamp, 1);

  // The telemetry stream went on undisturbed: still its first call, no WARN of its
  // own, and it still delivers.
  node.send("telemetry", R"({"soc_percent": 55.5})");
  eventually([&] { return handle.snapshot().soc_percent == 55.5; }, "telemetry update");
  EXPECT_EQ(node.events().matching("call telemetry ").size(), 1u);
  EXPECT_TRUE(log.lines().matching("Vehicle telemetry stream ended").empty());
  EXPECT_TRUE(log.lines().matching("RPC failed").empty());

  node.send("gps", R"({"position": {"latitude": 48.2, "longitude": 11.6}, "timestamp": "2"})");
  eventually([&] { return handle.snapshot().gps_timestamp == 2; }, "GPS update after reconnect");
  EXPECT_EQ(handle.snapshot().latitude, 48.2);
  EXPECT_EQ(log.lines().matching(ended).size(), 2u);
}

TEST(TelemetrySubscriber, RefusedCallIsLoggedAndRetriedAfterThreeSeconds) {
  LogCapture log;
  FakeComputeNode node;
  node.refuse("telemetry", "UNAVAILABLE", "compute node warming up");
  Runtime rt;
  TelemetryHandle handle = start_telemetry_subscriber(rt.executor(), node.url());
  const std::string failed = std::string(" WARN") + kTarget +
                             "Vehicle telemetry stream RPC failed: status: UNAVAILABLE (14), message: "
                             "\"compute node warming up\"";

  EXPECT_EQ(node.take_call("telemetry"), kRequestHex);
  auto warn = log.lines().take(failed);
  node.accept("telemetry");
  auto call = node.events().take("call telemetry ");
  ASSERT_TRUE(warn && call);
  EXPECT_GE(call->wall - written_at(*warn), 3s - kSlack);
  log.lines().take(std::string(" INFO") + kTarget + "Vehicle telemetry stream connected to " + node.url());
  EXPECT_TRUE(log.lines().matching("Vehicle telemetry stream ended").empty());

  // GPS connected once and was never disturbed.
  log.lines().take(std::string(" INFO") + kTarget + "GPS stream connected to " + node.url());
  EXPECT_EQ(node.events().matching("call gps ").size(), 1u);
  EXPECT_TRUE(log.lines().matching("GPS stream RPC failed").empty());
  node.send("telemetry", R"({"soc_percent": 12.5})");
  eventually([&] { return handle.snapshot().soc_percent == 12.5; }, "telemetry update");
}

TEST(TelemetrySubscriber, ComputeNodeDownIsRetriedEveryFiveSecondsAndRejoined) {
  LogCapture log;
  FakeComputeNode node;
  Runtime rt;
  TelemetryHandle handle = start_telemetry_subscriber(rt.executor(), node.url());
  expect_connected(node, log);
  node.send("gps", R"({"position": {"latitude": 1.5, "longitude": 2.5}, "timestamp": "3"})");
  node.send("telemetry", R"({"soc_percent": 66.0, "received_at_unix_ms": "4"})");
  eventually([&] { return handle.snapshot().gps_timestamp == 3 && handle.snapshot().received_at_unix_ms == 4; },
             "both updates");
  const VehicleSnapshot before = handle.snapshot();

  node.stop();
  log.lines().take("GPS stream ended, reconnecting\u2026");
  log.lines().take("Vehicle telemetry stream ended, reconnecting\u2026");
  const std::string refused = std::string(" WARN") + kTarget + "telemetry connect to " + node.url() +
                              ": tcp connect error: Connection refused (os error 111)";
  // Two rounds of both tasks.
  auto lines = log.lines().wait_count(refused, 4);
  expect_spaced(lines, 5s);
  EXPECT_EQ(handle.snapshot(), before);

  node.start();
  log.lines().wait_count("GPS stream connected to " + node.url(), 2);
  log.lines().wait_count("Vehicle telemetry stream connected to " + node.url(), 2);
  node.send("gps", R"({"timestamp": "5"})");
  eventually([&] { return handle.snapshot().gps_timestamp == 5; }, "GPS update after the restart");
  EXPECT_EQ(handle.snapshot().latitude, 1.5);
  EXPECT_EQ(handle.snapshot().soc_percent, 66.0);
}

TEST(TelemetrySubscriber, InvalidUrlIsLoggedEveryFiveSecondsAndNothingStops) {
  LogCapture log;
  Runtime rt;
  TelemetryHandle empty = start_telemetry_subscriber(rt.executor(), "");
  TelemetryHandle spaced = start_telemetry_subscriber(rt.executor(), "http://exa mple:50051");
  auto lines = log.lines().wait_count(std::string(" WARN") + kTarget + "telemetry invalid URI : empty string", 4);
  expect_spaced(lines, 5s);
  log.lines().wait_count(
      std::string(" WARN") + kTarget + "telemetry invalid URI http://exa mple:50051: invalid uri character", 2);
  EXPECT_EQ(empty.snapshot(), VehicleSnapshot{});
  EXPECT_EQ(spaced.snapshot(), VehicleSnapshot{});
}

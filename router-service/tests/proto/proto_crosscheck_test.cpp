// Cross-check with a real Protocol Buffers implementation (Debian's
// python3-protobuf, stubs generated from proto/ by protoc): messages it
// encodes decode here and re-encode byte for byte; messages encoded here parse
// there without unknown fields and re-encode byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "torvo_router/proto/nav_proto.hpp"
#include "torvo_router/proto/proto.hpp"

namespace {

namespace fs = std::filesystem;
namespace pb = torvo_router::proto;
namespace nav = torvo_router::nav_proto;

// Result of one decode-then-encode round: on a decode failure ok is false, bytes stay empty and
// error holds the decoder's message.
struct Reencoded {
  bool ok;
  std::vector<std::uint8_t> bytes;
  std::string error;
};
using Codec = std::function<Reencoded(const std::vector<std::uint8_t>&)>;

// Builds a type-erased round trip for message type M, so the Python file name alone can pick the
// decoder at run time.
template <class M>
Codec codec() {
  // The lambda captures nothing, so every codec<M>() call yields an equivalent, freely copyable
  // function.
  return [](const std::vector<std::uint8_t>& in) {
    auto r = pb::decode<M>(in);
    if (!r.ok()) return Reencoded{false, {}, r.error().display()};
    return Reencoded{true, pb::encode(*r), {}};
  };
}

// Maps the type name that starts each Python-written file name to its codec. The function-local
// static is built once, on the first call.
const std::map<std::string, Codec>& codecs() {
  static const std::map<std::string, Codec> table = {
      {"PlanRouteRequest", codec<pb::PlanRouteRequest>()},
      {"TorvoEvRouteRequest", codec<pb::TorvoEvRouteRequest>()},
      {"StartNavigationRequest", codec<pb::StartNavigationRequest>()},
      {"StopNavigationRequest", codec<pb::StopNavigationRequest>()},
      {"UpdateWaypointsRequest", codec<pb::UpdateWaypointsRequest>()},
      {"PlanRouteResponse", codec<pb::PlanRouteResponse>()},
      {"TorvoEvRouteResponse", codec<pb::TorvoEvRouteResponse>()},
      {"NavigationUpdate", codec<pb::NavigationUpdate>()},
      {"TollAvoidance", codec<pb::TollAvoidance>()},
      {"TorvoCurrentPosition", codec<pb::TorvoCurrentPosition>()},
      {"RouteLeg", codec<pb::RouteLeg>()},
      {"ChargeStop", codec<pb::ChargeStop>()},
      {"Empty", codec<pb::Empty>()},
      {"StreamGpsRequest", codec<nav::StreamGpsRequest>()},
      {"StreamVehicleTelemetryRequest", codec<nav::StreamVehicleTelemetryRequest>()},
      {"GpsUpdate", codec<nav::GpsUpdate>()},
      {"VehicleTelemetryUpdate", codec<nav::VehicleTelemetryUpdate>()},
  };
  return table;
}

// Reads the whole file as raw bytes. If the file cannot be opened, the stream buffer reports end
// at once and the vector comes back empty.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Binary mode keeps the bytes exactly as encoded, with no newline translation.
void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// std::system returns a wait status rather than the exit code. WEXITSTATUS extracts the code; a
// child ended by a signal maps to -1, which no caller's check for 0 accepts.
int run(const std::string& command) {
  int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Each test gets its own temporary directory holding Python stubs that protoc generates from both
// proto files. python_ is the command prefix that the tests extend with a subcommand and
// directories.
class ProtoCrossCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the writable templ.data() buffer
    // is passed and templ then holds the created path.
    std::string templ = (fs::temp_directory_path() / "proto_crosscheck_XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    fs::create_directories(dir_ / "stubs");
    const std::string src = TORVO_SOURCE_DIR;
    // Both proto files are compiled into the stubs directory. /usr/include is on the import path
    // as well, so imports found there resolve. A nonzero exit fails the setup with the hint below.
    ASSERT_EQ(run("protoc -I" + src + "/proto -I/usr/include --python_out=" + (dir_ / "stubs").string() + " " + src +
                  "/proto/torvo_router.proto " + src + "/proto/navigation.proto"),
              0)
        << "protoc (protobuf-compiler) must be installed";
    // PYTHONPATH points at the fresh stubs, so the script imports the classes generated from this
    // checkout's proto files.
    python_ = "PYTHONPATH=" + (dir_ / "stubs").string() + " /usr/bin/python3 " + src +
              "/router-service/tests/proto/proto_crosscheck.py";
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  std::string python_;
};

TEST_F(ProtoCrossCheck, PythonEncodedMessagesDecodeAndReencodeIdentically) {
  // The script's write mode fills py/ with files named "<Type>__<case>.bin".
  fs::create_directories(dir_ / "py");
  ASSERT_EQ(run(python_ + " write " + (dir_ / "py").string()), 0);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir_ / "py")) {
    std::string name = entry.path().filename().string();
    // Takes the text before the first "__". A name without "__" yields find == npos, so the whole
    // name is looked up and the assertion below names the offending file.
    std::string type = name.substr(0, name.find("__"));
    ASSERT_TRUE(codecs().count(type)) << name;
    auto bytes = read_file(entry.path());
    Reencoded r = codecs().at(type)(bytes);
    ASSERT_TRUE(r.ok) << name << ": " << r.error;
    // Python writes map entries with default keys and values; we leave them out.
    if (name.find("_map.") == std::string::npos) {
      // Ordinary files must come back byte for byte, which pins field order, varint lengths and
      // packing.
      EXPECT_EQ(r.bytes, bytes) << name;
    } else {
      // For map files only stability is checked: re-encoding our own output must reproduce it
      // exactly.
      EXPECT_EQ(codecs().at(type)(r.bytes).bytes, r.bytes) << name;
    }
    ++files;
  }
  // A lower bound, so a script that writes few or no files cannot pass by vacuity.
  EXPECT_GE(files, 40);

  // And the values land in the right members.
  auto full = pb::decode<pb::PlanRouteRequest>(read_file(dir_ / "py" / "PlanRouteRequest__full.bin"));
  ASSERT_TRUE(full.ok());
  pb::PlanRouteRequest expected;
  expected.current_position = pb::TorvoCurrentPosition{52.52, 13.405, 1765700000123, 0.0};
  expected.destination = pb::PlanRouteWaypoint{47.3769, 8.5417, "Zürich HB ✓", 1};
  // The second waypoint is default-constructed: a repeated message element stays in the list even
  // when all its fields are defaults.
  expected.waypoints = {{50.1, 8.6, "", -5}, {}};
  expected.vehicle_config = pb::VehicleConfig{77.0, 0.0, 0.0, "ev"};
  expected.profile = -2;
  // Map fields decode into a vector of key/value pairs, here a single entry.
  expected.toll_avoidance = pb::TollAvoidance{{{"CH", true}}};
  expected.initial_soc_percent = 81.5;
  expected.plan_max_speed_kmh = 120.0;
  expected.learned_energy_scale = 1.05;
  expected.learned_uphill_energy_factor = 0.9;
  expected.learned_downhill_energy_factor = 0.7;
  EXPECT_EQ(*full, expected);

  auto defaults = pb::decode<pb::PlanRouteRequest>(read_file(dir_ / "py" / "PlanRouteRequest__toll_entry_defaults_map.bin"));
  ASSERT_TRUE(defaults.ok());
  ASSERT_TRUE(defaults->toll_avoidance.has_value());
  // The map entry Python wrote with an empty key and false value survives decoding as an explicit
  // pair, although our encoder later leaves it out.
  EXPECT_EQ(defaults->toll_avoidance->avoid_tolls, (std::vector<std::pair<std::string, bool>>{{"", false}}));

  auto ev = pb::decode<pb::TorvoEvRouteRequest>(read_file(dir_ / "py" / "TorvoEvRouteRequest__presence.bin"));
  ASSERT_TRUE(ev.ok());
  ASSERT_EQ(ev->waypoints.size(), 3u);
  // label is optional, so an explicitly empty string, an absent label and a real value decode to
  // three distinct states.
  EXPECT_EQ(ev->waypoints[0].label, std::optional<std::string>(""));
  EXPECT_EQ(ev->waypoints[1].label, std::nullopt);
  EXPECT_EQ(ev->waypoints[2].label, std::optional<std::string>("Ziel"));
  // A present zero stays distinguishable from an absent timestamp.
  EXPECT_EQ(ev->vehicle_can_snapshot_unix_ms, std::optional<std::int64_t>(0));

  auto tel = pb::decode<nav::VehicleTelemetryUpdate>(read_file(dir_ / "py" / "VehicleTelemetryUpdate__all_fields.bin"));
  ASSERT_TRUE(tel.ok());
  // Values near the uint64 maximum and negative signed values check that large and negative
  // varints decode into the right integer types.
  EXPECT_EQ(tel->can_timestamp_ms, std::numeric_limits<std::uint64_t>::max() - 25);
  EXPECT_EQ(tel->doors_open, -43);
  EXPECT_EQ(tel->estimated_charge_complete_unix_ms, -33);
  EXPECT_TRUE(tel->ignition_on);
  ASSERT_EQ(tel->esp32_trip_meters.size(), 2u);
  EXPECT_EQ(tel->esp32_trip_meters[0].consumption_wh_per_km, 150.0);
}

// Reverse direction: messages built here with edge values are written to ours/, the script's
// reencode mode writes its own encoding of each to back/, and both byte streams must match
// exactly.
TEST_F(ProtoCrossCheck, OurEncodingsParseInPythonWithoutUnknownFields) {
  std::map<std::string, std::vector<std::uint8_t>> ours;
  // A fixed seed keeps the random coordinates and node ids identical across runs.
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> coord(-180.0, 180.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();

  pb::PlanRouteResponse big;
  big.success = true;
  big.message = "ok ✓";
  // The enum field is set through a cast from the integer 7 rather than a named enumerator.
  big.precheck_failure = static_cast<pb::TorvoRoutePrecheckFailure>(7);
  big.route_mode = -1;
  for (int i = 0; i < 2000; ++i) big.route_polyline.push_back({coord(rng), coord(rng)});
  big.route_polyline.push_back({});
  // -0.0, NaN and infinity check that the bit patterns of doubles pass through both encoders
  // unchanged.
  big.total_distance_m = -0.0;
  big.total_time_s = nan;
  big.total_energy_wh = std::numeric_limits<double>::infinity();
  big.arrival_soc_percent = 12.5;
  big.legs = {{1, 2, 3, 4, 5, "Start", "Ende"}, {-0.0, -0.0, -0.0, -0.0, -0.0, "", ""}};
  pb::ChargeStop stop{47.1, 8.2, "Ionity", -9, 10, 80, 1200, 45.5, true, 1e5, 150, "CCS2 150 kW"};
  big.charge_stops = {stop, {}};
  big.soc_profile = {{0, 80}, {1e5, 10}};
  // Shifting a random 64-bit value right by a random 0–63 bits spreads the magnitudes: a shift of
  // 0 keeps all 64 bits, a shift of 63 leaves 0 or 1. The varints therefore take many different
  // lengths, and the cast can also produce negative ids.
  for (int i = 0; i < 2000; ++i) big.osm_node_ids.push_back(static_cast<std::int64_t>(rng() >> (rng() % 64)));
  big.osm_node_ids.push_back(std::numeric_limits<std::int64_t>::min());
  big.warnings = {"", "low charge"};
  big.elevation_profile = {{0, 400}, {10, -3}};
  ours["PlanRouteResponse__big"] = pb::encode(big);
  ours["PlanRouteResponse__defaults"] = pb::encode(pb::PlanRouteResponse{});

  pb::StartNavigationRequest start;
  start.initial_route = big;
  ours["StartNavigationRequest__route"] = pb::encode(start);
  pb::StartNavigationRequest start_empty;
  // emplace() makes the nested route present but empty, so what has to round-trip is the presence
  // itself.
  start_empty.initial_route.emplace();
  ours["StartNavigationRequest__empty_route"] = pb::encode(start_empty);

  pb::PlanRouteRequest req;
  req.current_position = pb::TorvoCurrentPosition{1, 2, -3, 0.0};
  req.destination.emplace();
  req.waypoints = {{1, 2, "ä", 1}, {}};
  req.vehicle_config.emplace();
  req.profile = std::numeric_limits<std::int32_t>::min();
  req.toll_avoidance = pb::TollAvoidance{{{"FR", true}}};
  req.learned_energy_scale = 1.1;
  ours["PlanRouteRequest__some"] = pb::encode(req);
  pb::PlanRouteRequest empty_toll;
  // The same idea for the map wrapper: a TollAvoidance with no entries.
  empty_toll.toll_avoidance.emplace();
  ours["PlanRouteRequest__empty_toll"] = pb::encode(empty_toll);

  pb::TorvoEvRouteRequest ev;
  ev.current_position.emplace();
  // Covers all three label states in one message: absent, empty and set.
  ev.waypoints = {{1, 2, std::nullopt}, {3, 4, std::string()}, {5, 6, std::string("x")}};
  ev.vehicle_can_snapshot_unix_ms = 0;
  ours["TorvoEvRouteRequest__presence"] = pb::encode(ev);

  pb::TorvoEvRouteResponse evr;
  evr.success = true;
  evr.message = "precheck: TorvoRoutePrecheckGpsMissingOrStale";
  evr.precheck_failure = pb::TorvoRoutePrecheckFailure::TorvoRoutePrecheckGpsMissingOrStale;
  evr.total_distance_m = 1.5;
  evr.osm_node_ids = {-1, 0, 1};
  evr.route_mode = -7;
  evr.route_cost = nan;
  evr.total_energy_wh = 3;
  ours["TorvoEvRouteResponse__some"] = pb::encode(evr);

  pb::NavigationUpdate nu;
  nu.status = -2;
  nu.remaining_distance_m = 100;
  nu.remaining_time_s = 5;
  nu.remaining_energy_wh = -0.0;
  nu.current_soc_percent = 50;
  nu.predicted_arrival_soc_percent = 30;
  nu.message = "Re-routing";
  ours["NavigationUpdate__some"] = pb::encode(nu);
  ours["UpdateWaypointsRequest__some"] = pb::encode(pb::UpdateWaypointsRequest{{{1, 2, "a", 0}}, pb::PlanRouteWaypoint{}});
  ours["Empty__empty"] = pb::encode(pb::Empty{});

  nav::GpsUpdate gps;
  gps.position = nav::Point{};
  gps.timestamp = std::numeric_limits<std::int64_t>::max();
  gps.satellite_count = -1;
  ours["GpsUpdate__some"] = pb::encode(gps);
  nav::VehicleTelemetryUpdate tel;
  tel.source_ok = true;
  tel.can_timestamp_ms = std::numeric_limits<std::uint64_t>::max();
  // Only the top bit is set, which gives the longest unsigned varint.
  tel.last_speed_ms = 1ULL << 63;
  tel.doors_open = -4;
  tel.instant_power_kw = -12.5;
  tel.esp32_trip_meters = {{}, {true, 1, 2, 3, 4}};
  ours["VehicleTelemetryUpdate__some"] = pb::encode(tel);
  ours["StreamGpsRequest__one_hz"] = pb::encode(nav::StreamGpsRequest{1.0});

  fs::create_directories(dir_ / "ours");
  fs::create_directories(dir_ / "back");
  // std::map iterates in name order; the file names come from the map keys, so each back/ file
  // pairs with its source.
  for (const auto& [name, bytes] : ours) write_file(dir_ / "ours" / (name + ".bin"), bytes);
  ASSERT_EQ(run(python_ + " reencode " + (dir_ / "ours").string() + " " + (dir_ / "back").string()), 0);
  for (const auto& [name, bytes] : ours) {
    EXPECT_EQ(read_file(dir_ / "back" / (name + ".bin")), bytes) << name;
  }
}

}  // namespace

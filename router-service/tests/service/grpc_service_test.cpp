/*
 * Exercises the gRPC routing service in four groups: the GPS and CAN freshness precheck, the
 * elevation profile built from route nodes, the response assembled from a route and a SOC
 * forecast, and do_plan_route_v2 end to end. The first three groups build their own inputs; the
 * graph tests write a small graph file with testdata::GraphBuilder and map it back with
 * MappedGraph::open. The PlanRouteV2 group shares one generated demo dataset, written once per
 * suite and loaded into two routing contexts, one with chargers and one without. Each of those
 * tests picks a context, a profile and optional vehicle charge info through the fixture's service
 * helper.
 */
#include "torvo_router/service/grpc_service.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "testdata/charger_file.hpp"
#include "testdata/demo_dataset.hpp"
#include "testdata/graph_writer.hpp"

using namespace torvo_router;
using grpc_service::FreshnessLimits;
using grpc_service::TorvoRouterGrpc;
using proto::TorvoRoutePrecheckFailure;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;

namespace {

// A fixed "now" in milliseconds keeps every freshness case deterministic.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Builds a request whose position carries the given fix time only when fix is set; the CAN
// snapshot time is copied as is, absent included.
proto::TorvoEvRouteRequest request(std::optional<std::int64_t> fix, std::optional<std::int64_t> can) {
  proto::TorvoEvRouteRequest r;
  if (fix) r.current_position = proto::TorvoCurrentPosition{47.1, 8.1, *fix, std::nullopt};
  r.vehicle_can_snapshot_unix_ms = can;
  return r;
}

std::string temp_dir() {
  // The directory name includes the process id and is created once on first use; all tests in the
  // process share it.
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("torvo_service_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

}  // namespace

TEST(Precheck, FreshnessTable) {
  // By the cases below, the first limit is the maximum GPS fix age, the second the maximum CAN
  // age, and the flag says whether a CAN snapshot is required.
  const FreshnessLimits strict{120'000, 300'000, true};
  const FreshnessLimits relaxed{120'000, std::nullopt, false};
  using F = TorvoRoutePrecheckFailure;
  struct Case {
    const char* what;
    FreshnessLimits limits;
    std::optional<std::int64_t> fix, can;
    F expected;
  };
  // Worked edges: a fix at kNow - 120000 passes and one 1 ms older fails, so the age limit is
  // inclusive. A fix up to 60000 ms ahead passes. kNow minus (int64 min + 1) would overflow, and
  // the expected stale result shows the age saturates instead. When CAN is optional, a time of 0
  // counts as absent and passes, but a stale nonzero time still fails.
  const Case cases[] = {
      {"no position", strict, std::nullopt, kNow, F::TorvoRoutePrecheckGpsMissingOrStale},
      {"fix time 0", strict, 0, kNow, F::TorvoRoutePrecheckGpsMissingOrStale},
      {"fix 60 s ahead", strict, kNow + 60'000, kNow, F::TorvoRoutePrecheckNone},
      {"fix 60.001 s ahead", strict, kNow + 60'001, kNow, F::TorvoRoutePrecheckGpsMissingOrStale},
      {"fix exactly at the limit", strict, kNow - 120'000, kNow, F::TorvoRoutePrecheckNone},
      {"fix 1 ms too old", strict, kNow - 120'001, kNow, F::TorvoRoutePrecheckGpsMissingOrStale},
      {"fix far in the past saturates", strict, std::numeric_limits<std::int64_t>::min() + 1, kNow,
       F::TorvoRoutePrecheckGpsMissingOrStale},
      {"CAN missing", strict, kNow, std::nullopt, F::TorvoRoutePrecheckCanStaleOrMissing},
      {"CAN 0", strict, kNow, 0, F::TorvoRoutePrecheckCanStaleOrMissing},
      {"CAN too old", strict, kNow, kNow - 300'001, F::TorvoRoutePrecheckCanStaleOrMissing},
      {"CAN at the limit", strict, kNow, kNow - 300'000, F::TorvoRoutePrecheckNone},
      {"GPS checked before CAN", strict, 0, std::nullopt, F::TorvoRoutePrecheckGpsMissingOrStale},
      {"relaxed: CAN missing", relaxed, kNow, std::nullopt, F::TorvoRoutePrecheckNone},
      {"relaxed: CAN ancient", relaxed, kNow, 1, F::TorvoRoutePrecheckNone},
      {"required CAN without limit", FreshnessLimits{120'000, std::nullopt, true}, kNow, 5,
       F::TorvoRoutePrecheckNone},
      {"optional CAN with limit, stale", FreshnessLimits{120'000, 300'000, false}, kNow, kNow - 300'001,
       F::TorvoRoutePrecheckCanStaleOrMissing},
      {"optional CAN with limit, 0", FreshnessLimits{120'000, 300'000, false}, kNow, 0, F::TorvoRoutePrecheckNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grpc_service::precheck(c.limits, request(c.fix, c.can), kNow), c.expected) << c.what;
  }
}

// Elevation is stored per edge in decimetres, so 1000 becomes 100.0 m. Samples come from edge
// ends, and distance keeps accumulating over edges that have no elevation data.
TEST(ElevationProfile, SamplesEdgeEndsAndStartsAfterGaps) {
  testdata::GraphBuilder b;
  std::vector<std::uint32_t> n;
  for (int i = 0; i < 6; ++i) n.push_back(b.add_node(47.0 + i * 0.001, 8.0, 100 + i));
  // Adds a directed edge with a set length; elev_dm, when given, sets the elevation flag and both
  // end elevations.
  auto edge = [&](int from, int to, double metres, std::optional<std::pair<int, int>> elev_dm) {
    testdata::EdgeSpec e{.source = n[from], .target = n[to]};
    if (elev_dm) {
      e.flags = testdata::kFlagElevation;
      e.elev_from_dm = static_cast<std::uint16_t>(elev_dm->first);
      e.elev_to_dm = static_cast<std::uint16_t>(elev_dm->second);
    }
    auto id = b.add_edge(e);
    b.set_length_m(id, metres);
  };
  edge(0, 1, 50, std::pair{1000, 1010});   // 100.0 m -> 101.0 m
  edge(1, 2, 50, std::pair{1010, 1030});
  edge(2, 3, 300, std::nullopt);           // no elevation data
  edge(3, 4, 40, std::pair{1100, 1090});
  const std::string path = temp_dir() + "/elev.bin";
  ASSERT_TRUE(b.write(path).ok());
  auto g = brevane_routing::graph::MappedGraph::open(path);
  ASSERT_TRUE(g.ok());
  const std::vector<std::uint32_t> route{n[0], n[1], n[2], n[3], n[5], n[4]};
  // n[3] -> n[5] has no edge: it adds nothing; n[5] -> n[4] neither.
  auto samples = TorvoRouterGrpc::build_elevation_profile(std::vector<std::uint32_t>{n[0], n[1], n[2], n[3], n[4]}, &*g);
  const std::vector<std::pair<double, double>> expected{{0, 100}, {50, 101}, {100, 103}, {400, 110}, {440, 109}};
  ASSERT_EQ(samples.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(samples[i].distance_m, expected[i].first, 1e-3) << i;
    EXPECT_NEAR(samples[i].elevation_m, expected[i].second, 1e-3) << i;
  }
  // Edges run only 3→4, so neither 3→5 nor 5→4 exists; after (100,103) nothing else is sampled.
  EXPECT_EQ(TorvoRouterGrpc::build_elevation_profile(route, &*g).size(), 3u);  // pairs without an edge add nothing
  // One node forms no pair; a null graph also yields no samples.
  EXPECT_TRUE(TorvoRouterGrpc::build_elevation_profile(std::vector<std::uint32_t>{n[0]}, &*g).empty());
  EXPECT_TRUE(TorvoRouterGrpc::build_elevation_profile(route, nullptr).empty());
}

TEST(ForecastResponse, TakesGeometryFromRouteAndNumbersFromForecast) {
  testdata::GraphBuilder b;
  auto a = b.add_node(47.0, 8.0, 11), c = b.add_node(47.01, 8.0, 12);
  // length_dm 11120 is 1112.0 m.
  b.add_edge({.source = a, .target = c, .length_dm = 11120});
  const std::string path = temp_dir() + "/fr.bin";
  ASSERT_TRUE(b.write(path).ok());
  auto g = brevane_routing::graph::MappedGraph::open(path);
  ASSERT_TRUE(g.ok());
  grpc_service::MultiLegRoute route;
  route.node_ids = {a, c};
  route.osm_node_ids = {11, 12};
  soc_forecast::SocForecastResult f;
  // Three forecast segments become three legs; the fourth and fifth numbers of each segment
  // reappear as the leg's departure and arrival SOC.
  f.segments = {{100, 10, 20, 80, 70}, {200, 20, 40, 80, 60}, {300, 30, 50, 60, 50}};
  f.stops.resize(2);
  f.stops[0].name = "Ionity";
  f.stops[0].id = 7;
  f.stops[0].is_user_requested = true;
  f.stops[0].plug_display = "CCS 150 kW × 2";
  f.stops[1].name = "Station #9";
  f.soc_points = {{0, 80}, {600, 50}};
  f.warnings = {"w1", "w2"};
  f.arrival_soc_percent = 50;
  f.total_distance_m = 600;
  const auto r = TorvoRouterGrpc::build_forecast_response(route, *g, f);
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.message, "ok");
  EXPECT_EQ(r.route_mode, 3);
  ASSERT_EQ(r.route_polyline.size(), 2u);
  // Node coordinates come back from the graph as floats, so the polyline latitude equals 47.01f
  // widened to double, not 47.01.
  EXPECT_EQ(r.route_polyline[1].latitude, static_cast<double>(47.01f));
  EXPECT_EQ(r.legs.size(), 3u);
  EXPECT_EQ(r.legs[1].departure_soc_percent, 80);
  EXPECT_EQ(r.legs[1].arrival_soc_percent, 60);
  ASSERT_EQ(r.charge_stops.size(), 2u);
  EXPECT_EQ(r.charge_stops[0].station_label, "Ionity");
  EXPECT_EQ(r.charge_stops[0].station_plug_display, "CCS 150 kW × 2");
  EXPECT_TRUE(r.charge_stops[0].is_user_requested);
  EXPECT_EQ(r.charge_stops[1].station_label, "Station #9");
  EXPECT_EQ(r.warnings, f.warnings);
  EXPECT_EQ(r.osm_node_ids, route.osm_node_ids);
  EXPECT_EQ(r.soc_profile.size(), 2u);
  EXPECT_EQ(r.total_distance_m, 600);
}

class PlanRouteV2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // 100 by 100 grid with 120 chargers, written once for the whole suite.
    auto files = testdata::write_demo_dataset(temp_dir() + "/demo", {.rows = 100, .cols = 100, .chargers = 120});
    ASSERT_TRUE(files.ok());
    // The dataset and both contexts are allocated once and kept in static pointers, so every test
    // in the suite reuses them.
    files_ = new testdata::DemoFiles(*files);
    auto ctx = spine::SpineRoutingContext::load_with_chargers(files->graph, files->overlay, files->chargers);
    ASSERT_TRUE(ctx.ok());
    ctx_ = new std::shared_ptr<const spine::SpineRoutingContext>(
        std::make_shared<const spine::SpineRoutingContext>(std::move(ctx).value()));
    // Same graph and overlay with no charger file: the context for tests that must not plan charge
    // stops.
    auto bare = spine::SpineRoutingContext::load_with_chargers(files->graph, files->overlay, std::nullopt);
    ASSERT_TRUE(bare.ok());
    bare_ = new std::shared_ptr<const spine::SpineRoutingContext>(
        std::make_shared<const spine::SpineRoutingContext>(std::move(bare).value()));
  }
  // Picks the charger or bare context and an EV or car profile, with default freshness limits.
  // Through the 80.0, a request without a start SOC begins at 80 %, as the car-profile test shows.
  static TorvoRouterGrpc service(bool with_chargers, bool ev, std::optional<grpc_service::VehicleChargeInfo> info) {
    auto profile = ev ? std::make_shared<const RoutingProfile>(
                            EvProfile::from_config(brevane_routing::config::EvConfig::defaults()))
                      : std::make_shared<const RoutingProfile>(CarProfile::car_short());
    return TorvoRouterGrpc::spine_only(with_chargers ? *ctx_ : *bare_, FreshnessLimits{}, profile, std::nullopt,
                                       std::move(info), 80.0);
  }
  // Maps fractions of the dataset bounds to coordinates, e.g. fy = 0.5 is the middle latitude. The
  // fix time is 1 and the destination is labelled "Home".
  static proto::PlanRouteRequest trip(double fy0, double fx0, double fy1, double fx1) {
    proto::PlanRouteRequest r;
    auto at = [](double fy, double fx) {
      return std::pair{files_->lat_min + fy * (files_->lat_max - files_->lat_min),
                       files_->lon_min + fx * (files_->lon_max - files_->lon_min)};
    };
    auto [a, b] = at(fy0, fx0);
    auto [c, d] = at(fy1, fx1);
    r.current_position = proto::TorvoCurrentPosition{a, b, 1, std::nullopt};
    r.destination = proto::PlanRouteWaypoint{c, d, "Home", 0};
    return r;
  }
  static inline testdata::DemoFiles* files_ = nullptr;
  static inline std::shared_ptr<const spine::SpineRoutingContext>* ctx_ = nullptr;
  static inline std::shared_ptr<const spine::SpineRoutingContext>* bare_ = nullptr;
};

// Missing position is reported as a GPS precheck failure; missing destination has no precheck
// failure. A destination at latitude 10 lies outside the dataset, so snapping finds no node within
// 5000 m.
TEST_F(PlanRouteV2, ValidationAnswers) {
  auto s = service(true, true, std::nullopt);
  proto::PlanRouteRequest empty;
  auto r = s.do_plan_route_v2(empty);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "missing current_position");
  EXPECT_EQ(r.precheck_failure, TorvoRoutePrecheckFailure::TorvoRoutePrecheckGpsMissingOrStale);
  auto no_dest = trip(0.1, 0.1, 0.2, 0.2);
  no_dest.destination.reset();
  r = s.do_plan_route_v2(no_dest);
  EXPECT_EQ(r.message, "missing destination");
  EXPECT_EQ(r.precheck_failure, TorvoRoutePrecheckFailure::TorvoRoutePrecheckNone);
  auto far = trip(0.1, 0.1, 0.2, 0.2);
  far.destination->latitude = 10.0;
  r = s.do_plan_route_v2(far);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.message, "spine-first: no routable global-graph node within 5000 m of end");
  EXPECT_EQ(r.route_mode, 0);
  EXPECT_TRUE(r.route_polyline.empty());
}

// Every leg costs a search per pass: more than 100 waypoints, forced stops included,
// are refused before any routing.
TEST_F(PlanRouteV2, WaypointCountIsBounded) {
  auto s = service(true, true, std::nullopt);
  struct Case {
    std::size_t plain, forced;
    const char* message;
  };
  // Forced stops count toward the limit: 1499 + 1 = 1500 is refused, while 99 + 1 = 100 passes, so
  // the bound of 100 is inclusive.
  for (const Case& c : {Case{101, 0, "too many waypoints: 101 (at most 100)"},
                        Case{1499, 1, "too many waypoints: 1500 (at most 100)"},
                        Case{99, 1, nullptr}}) {
    auto req = trip(0.2, 0.2, 0.6, 0.7);
    for (std::size_t i = 0; i < c.plain + c.forced; ++i) {
      // Waypoints sit on the destination; the last field is 0 for plain waypoints and 1 for the
      // forced ones.
      req.waypoints.push_back({req.destination->latitude, req.destination->longitude, "w", i < c.plain ? 0 : 1});
    }
    const auto r = s.do_plan_route_v2(req);
    if (c.message) {
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.message, c.message);
      EXPECT_EQ(r.precheck_failure, TorvoRoutePrecheckFailure::TorvoRoutePrecheckNone);
      EXPECT_EQ(r.route_mode, 0);
      EXPECT_TRUE(r.route_polyline.empty());
      EXPECT_TRUE(r.legs.empty());
    } else {
      EXPECT_TRUE(r.success) << r.message;
    }
  }
}

TEST_F(PlanRouteV2, SimpleResponseForTheCarProfile) {
  // Car profile with chargers available and no charge info.
  auto s = service(true, false, std::nullopt);
  auto req = trip(0.2, 0.2, 0.6, 0.7);
  auto r = s.do_plan_route_v2(req);
  ASSERT_TRUE(r.success) << r.message;
  // No simulated edges for the car: two SOC samples, nothing used, 80 % without telemetry.
  ASSERT_EQ(r.soc_profile.size(), 2u);
  EXPECT_EQ(r.soc_profile[0].soc_percent, 80.0);
  EXPECT_EQ(r.arrival_soc_percent, 80.0);
  EXPECT_EQ(r.total_energy_wh, 0.0);
  ASSERT_EQ(r.legs.size(), 1u);
  EXPECT_EQ(r.legs[0].end_label, "Home");
  EXPECT_TRUE(r.charge_stops.empty());
  EXPECT_EQ(r.route_polyline.size(), r.osm_node_ids.size());
  EXPECT_GT(r.total_distance_m, 0.0);
}

TEST_F(PlanRouteV2, SimpleResponseWithoutChargersFollowsTheSimulatedEdges) {
  // EV profile on the bare context, so no charge stop can be planned.
  auto s = service(false, true, std::nullopt);
  auto req = trip(0.2, 0.2, 0.6, 0.7);
  req.initial_soc_percent = 90;
  auto r = s.do_plan_route_v2(req);
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_EQ(r.soc_profile.size(), r.route_polyline.size());  // start + one per edge
  EXPECT_EQ(r.soc_profile.front().soc_percent, 90.0);
  // Capacity 17.6 kWh without charging settings or vehicle_config.
  EXPECT_NEAR(r.arrival_soc_percent, 90.0 - r.total_energy_wh / 17600.0 * 100.0, 1e-9);
  EXPECT_NEAR(r.soc_profile.back().soc_percent, r.arrival_soc_percent, 1e-6);
  EXPECT_NEAR(r.soc_profile.back().distance_m, r.total_distance_m, 1.0);
}

TEST_F(PlanRouteV2, LowBatteryGetsChargeStopsAndASecondPass) {
  grpc_service::VehicleChargeInfo info;
  info.battery_capacity_kwh = 20.0f;
  info.charge_target_pct = 0.8f;
  info.plug_types = {"ccs", "type2"};
  // A long trip at 60 % with a 20 kWh battery needs charging, so stops are expected and the legs
  // split at them.
  auto s = service(true, true, info);
  auto req = trip(0.05, 0.05, 0.95, 0.95);
  req.initial_soc_percent = 60;
  auto r = s.do_plan_route_v2(req);
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_FALSE(r.charge_stops.empty()) << (r.warnings.empty() ? std::string("no warnings") : r.warnings[0]);
  EXPECT_EQ(r.legs.size(), r.charge_stops.size() + 1);
  for (const auto& stop : r.charge_stops) {
    EXPECT_FALSE(stop.is_user_requested);
    // charge_target_pct is the float 0.8f; widened to double it is 0.800000011920929, and times
    // 100 this gives the departure SOC checked here.
    EXPECT_NEAR(stop.departure_soc_percent, 80.0000011920929, 1e-9);
  }
  EXPECT_FALSE(r.elevation_profile.empty());
}

TEST_F(PlanRouteV2, SpeedCapBeyondTheFloatRangeMeansNoCap) {
  auto s = service(false, true, std::nullopt);
  const auto uncapped = s.do_plan_route_v2(trip(0.2, 0.2, 0.6, 0.7));
  ASSERT_TRUE(uncapped.success) << uncapped.message;
  // 3.4028236e38 lies just above the largest float. These caps, and infinity, must give the same
  // time and energy as no cap at all.
  for (const double cap : {1e300, 1e39, 3.4028236e38, std::numeric_limits<double>::infinity()}) {
    auto req = trip(0.2, 0.2, 0.6, 0.7);
    req.plan_max_speed_kmh = cap;
    const auto r = s.do_plan_route_v2(req);
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.total_time_s, uncapped.total_time_s) << cap;
    EXPECT_EQ(r.total_energy_wh, uncapped.total_energy_wh) << cap;
  }
  auto slow = trip(0.2, 0.2, 0.6, 0.7);
  slow.plan_max_speed_kmh = 20.0;
  const auto r = s.do_plan_route_v2(slow);
  ASSERT_TRUE(r.success) << r.message;
  EXPECT_GT(r.total_time_s, uncapped.total_time_s);
  // A 20 km/h cap raises the time but leaves the node sequence alone.
  EXPECT_EQ(r.osm_node_ids, uncapped.osm_node_ids);  // the cap changes the forecast, not the route
}

TEST_F(PlanRouteV2, ForcedStopLabelLosesUnicodeWhiteSpaceAtBothEnds) {
  grpc_service::VehicleChargeInfo info;
  info.battery_capacity_kwh = 20.0f;
  info.charge_target_pct = 0.8f;
  info.plug_types = {"ccs", "type2"};
  auto s = service(true, true, info);
  auto req = trip(0.05, 0.05, 0.95, 0.95);
  req.initial_soc_percent = 60;
  // The usable charger nearest to the middle of the trip.
  const double mid_lat = (req.current_position->latitude + req.destination->latitude) / 2;
  const double mid_lon = (req.current_position->longitude + req.destination->longitude) / 2;
  const spine::ChargerRecord* pick = nullptr;
  double best = 0.0;
  for (const auto& c : (*ctx_)->chargers) {
    if (!soc_forecast::charger_effective_kw_and_display(c, info.plug_types, std::nullopt)) continue;
    const double d = std::hypot(c.lat - mid_lat, c.lon - mid_lon);
    // The comma operator sets both pick and best in the single if.
    if (!pick || d < best) pick = &c, best = d;
  }
  ASSERT_NE(pick, nullptr);
  // NBSP, ideographic space, em space and a line feed around an inner NBSP that stays.
  req.waypoints.push_back({pick->lat, pick->lon, "\u00A0\u3000 Depot\u00A0Nord\u2003\n", 1});
  const auto r = s.do_plan_route_v2(req);
  ASSERT_TRUE(r.success) << r.message;
  std::vector<std::string> user_labels;
  for (const auto& stop : r.charge_stops) {
    if (stop.is_user_requested) user_labels.push_back(stop.station_label);
  }
  // Exactly one user-requested stop is expected, carrying the trimmed label.
  EXPECT_EQ(user_labels, std::vector<std::string>{"Depot\u00A0Nord"});
}

// A forced stop at a 22 kW charger 60 m from a 150 kW one: the merge of near stations
// keeps the forced stop's charger, so the stop falls due in both passes and the
// answer agrees with itself (one leg more than stops, each stop in the SOC profile).
TEST_F(PlanRouteV2, ForcedStopNextToAStrongerChargerIsApplied) {
  grpc_service::VehicleChargeInfo info;
  info.battery_capacity_kwh = 10.0f;
  // 10 kWh at a 30 % target: a charge adds 3 kWh.
  info.charge_target_pct = 0.3f;
  info.plug_types = {"ccs", "type2"};
  auto req = trip(0.05, 0.05, 0.4, 0.2);  // about 25 km: one charge of 3 kWh takes the car about 10 km
  req.initial_soc_percent = 60;
  const auto plain = service(true, true, info).do_plan_route_v2(req);
  ASSERT_TRUE(plain.success) << plain.message;
  // A third of the way: within reach of the first charge.
  const auto mid = plain.route_polyline[plain.route_polyline.size() / 3];

  testdata::ChargerSpec strong;
  strong.id = 9000000001;
  strong.lat = mid.latitude;
  strong.lon = mid.longitude;
  strong.connector_offers = std::vector<testdata::ChargerOfferSpec>{{"ccs", 1, 150.0, false}};
  strong.is_fast_dc = true;
  strong.operator_name = "Strong";
  testdata::ChargerSpec weak = strong;
  weak.id = 9000000002;
  // A degree of latitude spans about 111195 m, so this puts the weak charger about 60 m north of
  // the strong one.
  weak.lat = mid.latitude + 60.0 / 111195.0;
  weak.connector_offers = std::vector<testdata::ChargerOfferSpec>{{"type2", 1, 22.0, false}};
  weak.is_fast_dc = false;
  weak.operator_name = "Weak";
  std::ifstream in(files_->chargers, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The JSON array must end in "\n]\n"; those 3 characters are cut off, the two records appended,
  // and the array closed again.
  ASSERT_TRUE(text.ends_with("\n]\n"));
  text.resize(text.size() - 3);
  text += ",\n" + testdata::charger_record_json(strong) + ",\n" + testdata::charger_record_json(weak) + "\n]\n";
  const std::string path = temp_dir() + "/forced-chargers.json";
  std::ofstream(path, std::ios::binary) << text;
  // A fresh context holds the extended charger list; the shared suite contexts stay unchanged.
  auto ctx = spine::SpineRoutingContext::load_with_chargers(files_->graph, files_->overlay, path);
  ASSERT_TRUE(ctx.ok()) << ctx.error().joined();
  auto s = TorvoRouterGrpc::spine_only(
      std::make_shared<const spine::SpineRoutingContext>(std::move(ctx).value()), FreshnessLimits{},
      std::make_shared<const RoutingProfile>(EvProfile::from_config(brevane_routing::config::EvConfig::defaults())),
      std::nullopt, info, 80.0);

  req.waypoints.push_back({weak.lat, weak.lon, "Depot", 1});
  const auto r = s.do_plan_route_v2(req);
  ASSERT_TRUE(r.success) << r.message;
  std::vector<std::int64_t> user_stations;
  for (const auto& stop : r.charge_stops) {
    if (stop.is_user_requested) user_stations.push_back(stop.station_id);
  }
  // Only the weak charger, where the forced waypoint lies, may appear as a user-requested stop.
  EXPECT_EQ(user_stations, std::vector<std::int64_t>{weak.id});
  ASSERT_EQ(r.legs.size(), r.charge_stops.size() + 1);
  for (std::size_t i = 0; i < r.charge_stops.size(); ++i) {
    const auto& stop = r.charge_stops[i];
    SCOPED_TRACE(stop.station_label);
    // Each stop joins its legs: the leg before arrives at the stop's arrival SOC, the leg after
    // departs at its departure SOC, and that value also appears in the SOC profile.
    EXPECT_NEAR(r.legs[i].arrival_soc_percent, stop.arrival_soc_percent, 1e-9);
    EXPECT_EQ(r.legs[i + 1].departure_soc_percent, stop.departure_soc_percent);
    EXPECT_TRUE(std::any_of(r.soc_profile.begin(), r.soc_profile.end(),
                            [&](const auto& p) { return p.soc_percent == stop.departure_soc_percent; }));
  }
  EXPECT_EQ(r.arrival_soc_percent, r.legs.back().arrival_soc_percent);
  EXPECT_NEAR(r.soc_profile.back().soc_percent, r.arrival_soc_percent, 1e-9);
}

TEST_F(PlanRouteV2, TollKeysAreUpperCasedBeyondAscii) {
  auto s = service(false, true, std::nullopt);
  auto route_with = [&](std::optional<std::pair<std::string, bool>> entry) {
    // A trip that, going by the assertion message, takes an Italian toll motorway unless tolls
    // there are avoided.
    auto req = trip(0.3, 0.72, 0.55, 0.97);
    if (entry) req.toll_avoidance = proto::TollAvoidance{{{entry->first, entry->second}}};
    auto r = s.do_plan_route_v2(req);
    EXPECT_TRUE(r.success) << r.message;
    return r.osm_node_ids;
  };
  const auto free_choice = route_with(std::nullopt);
  const auto avoid_it = route_with(std::pair{std::string("it"), true});
  ASSERT_NE(free_choice, avoid_it) << "the trip should use an Italian toll motorway";
  // "it" and "IT" must avoid the same tolls; false leaves the route as with no toll setting.
  EXPECT_EQ(route_with(std::pair{std::string("IT"), true}), avoid_it);
  EXPECT_EQ(route_with(std::pair{std::string("it"), false}), free_choice);
  // Dotless i (U+0131) upper-cases to I.
  EXPECT_EQ(route_with(std::pair{std::string("\u0131t"), true}), avoid_it);
  // Dotted capital I (U+0130) stays what it is and matches no country.
  EXPECT_EQ(route_with(std::pair{std::string("\u0130T"), true}), free_choice);
}

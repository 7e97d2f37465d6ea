// The planning and profile passes of the state-of-charge forecast on hand-made
// edge lists, with a 17.6 kWh battery: reserve 5 % = 880 Wh, target 95 % =
// 16,720 Wh, start 50 % = 8,800 Wh unless a test says otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gcc_warnings.hpp"
#include "torvo_router/charging/soc_forecast.hpp"

namespace torvo_router::soc_forecast {
namespace {

constexpr double kCapKwh = 17.6;
constexpr double kCapWh = 17600.0;

ForecastParams params(double initial = 50.0, double min = 5.0, double target = 95.0) {
  return ForecastParams{kCapKwh, initial, min, target};
}

// n edges of 1 km, `wh` each, 60 s each.
std::vector<SimEdge> km_edges(std::size_t n, double wh) { return std::vector<SimEdge>(n, SimEdge{1000.0, 60.0, wh}); }

// GCC 12 sees an overlapping copy inside "literal" + std::string where there is none.
TORVO_GCC_IGNORE_BEGIN("-Wrestrict")
RouteStation station(std::int64_t id, double along_m, double power_kw, double offset_m = 0.0, double lat = 48.0) {
  return RouteStation{"S" + std::to_string(id), "CCS 50 kW", along_m, lat, 11.0, id, power_kw, offset_m};
}
TORVO_GCC_IGNORE_END

double soc(double wh) { return wh / kCapWh * 100.0; }

TEST(ForecastSoc, ReserveAndTargetThresholds) {
  // 7,920 Wh from 8,800 leaves exactly the 880 Wh reserve: no stop, no warning.
  auto r = forecast_soc(params(), std::vector<SimEdge>{{1000.0, 60.0, 7920.0}}, {}, {});
  EXPECT_TRUE(r.stops.empty());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.arrival_soc_percent, soc(880.0));

  // One watt-hour more dips below it on edge 0, and nothing can serve the stop.
  r = forecast_soc(params(), std::vector<SimEdge>{{1000.0, 60.0, 7921.0}}, {}, {});
  EXPECT_TRUE(r.stops.empty());
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"No compatible charger between 0 km and 0 km; cannot plan charge stop",
                                                  "Arrival SOC 5.0% is below threshold 5.0%"}));
}

TEST(ForecastSoc, AutomaticStopInTheWindowAndTheProfile) {
  // 100 Wh per km from 8,800 Wh: the 80th edge (index 79, starting at 79 km)
  // would end at 800 Wh, below the reserve; the window is 59 to 79 km.
  const auto edges = km_edges(100, 100.0);
  const std::vector<RouteStation> candidates = {station(1, 40000.0, 300.0), station(2, 70000.0, 50.0, 30.0),
                                                station(3, 75000.0, 22.0), station(4, 80000.0, 350.0)};
  const auto r = forecast_soc(params(), edges, candidates, {});

  ASSERT_EQ(r.stops.size(), 1u);
  const PlannedChargeStop& s = r.stops[0];
  EXPECT_EQ(s.id, 2);
  EXPECT_FALSE(s.is_user_requested);
  EXPECT_EQ(s.name, "S2");
  EXPECT_EQ(s.plug_display, "CCS 50 kW");
  EXPECT_EQ(s.distance_along_m, 70000.0);
  EXPECT_EQ(s.arrival_soc_percent, soc(1800.0));
  EXPECT_EQ(s.charge_energy_kwh, (16720.0 - 1800.0) / 1000.0);
  EXPECT_EQ(s.power_kw, 50.0);
  EXPECT_EQ(s.charge_time_s, s.charge_energy_kwh / 50.0 * 3600.0 + 120.0 + 240.0);
  EXPECT_EQ(s.departure_soc_percent, 95.0);
  EXPECT_TRUE(r.warnings.empty());

  // Profile: start, one point per edge, two at the stop (arrival, departure).
  ASSERT_EQ(r.soc_points.size(), 1u + 100u + 2u);
  EXPECT_EQ(r.soc_points[0], std::make_pair(0.0, 50.0));
  EXPECT_EQ(r.soc_points[71], std::make_pair(70000.0, soc(1800.0)));
  EXPECT_EQ(r.soc_points[72], std::make_pair(70000.0, 95.0));
  EXPECT_EQ(r.soc_points.back().first, 100000.0);

  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].distance_m, 70000.0);
  EXPECT_EQ(r.segments[0].time_s, 70 * 60.0);
  EXPECT_EQ(r.segments[0].energy_wh, 7000.0);
  EXPECT_EQ(r.segments[0].start_soc_percent, 50.0);
  EXPECT_EQ(r.segments[0].end_soc_percent, soc(1800.0));
  EXPECT_EQ(r.segments[1].distance_m, 30000.0);
  EXPECT_EQ(r.segments[1].energy_wh, 3000.0);
  EXPECT_EQ(r.segments[1].start_soc_percent, 95.0);
  EXPECT_EQ(r.segments[1].end_soc_percent, soc(16720.0 - 3000.0));

  EXPECT_EQ(r.arrival_soc_percent, soc(16720.0 - 3000.0));
  EXPECT_EQ(r.total_energy_wh, 10000.0);
  EXPECT_EQ(r.total_distance_m, 100000.0);
  EXPECT_EQ(r.total_time_s, 100 * 60.0 + s.charge_time_s);
}

TEST(ForecastSoc, WindowChoiceRules) {
  const auto edges = km_edges(100, 100.0);  // dip at 79 km, window 59..79 km
  struct Case {
    const char* name;
    std::vector<RouteStation> candidates;
    std::int64_t chosen;
  };
  const std::vector<Case> cases = {
      {"highest power", {station(1, 60000.0, 50.0), station(2, 65000.0, 150.0), station(3, 78000.0, 100.0)}, 2},
      {"equal power and offset: the later one", {station(1, 60000.0, 50.0, 10.0), station(2, 70000.0, 50.0, 10.0)}, 2},
      {"equal power: the later one only when not further off",
       {station(1, 60000.0, 50.0, 10.0), station(2, 70000.0, 50.0, 10.5)},
       1},
      {"window ends at the start of the dip edge",
       {station(1, 60000.0, 50.0), station(2, 79000.0, 60.0), station(3, 79001.0, 500.0)},
       2},
      {"window starts 20 km before", {station(1, 58999.0, 500.0), station(2, 59000.0, 11.0)}, 2},
      // Nothing inside the window: the furthest one since the start (last of equals).
      {"20 km fallback",
       {station(1, 30000.0, 150.0), station(2, 55000.0, 22.0), station(3, 55000.0, 11.0), station(4, 50000.0, 300.0)},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = forecast_soc(params(), edges, c.candidates, {});
    ASSERT_FALSE(r.stops.empty());
    EXPECT_EQ(r.stops[0].id, c.chosen);
  }
}

TEST(ForecastSoc, StopDurationAndPowerFloor) {
  // A user stop at 2 km after 2,080 Wh: arrives with 6,720 Wh, charges 10 kWh.
  const std::vector<SimEdge> edges = {{1000.0, 50.0, 1040.0}, {1000.0, 50.0, 1040.0}, {1000.0, 50.0, 10.0}};
  for (const auto& [power, seconds] : std::vector<std::pair<double, double>>{{50.0, 1080.0}, {0.0, 720360.0}}) {
    SCOPED_TRACE(power);
    const RouteStation fixed = station(5, 2000.0, power);
    const auto r = forecast_soc(params(), edges, std::vector<RouteStation>{fixed}, std::vector<RouteStation>{fixed});
    ASSERT_EQ(r.stops.size(), 1u);
    EXPECT_TRUE(r.stops[0].is_user_requested);
    EXPECT_EQ(r.stops[0].charge_energy_kwh, 10.0);
    EXPECT_EQ(r.stops[0].power_kw, power == 0.0 ? 0.05 : power);
    EXPECT_EQ(r.stops[0].charge_time_s, seconds);
    EXPECT_EQ(r.total_time_s, 150.0 + seconds);
  }
}

TEST(ForecastSoc, UserStopAboveTargetDepartsAtTarget) {
  const RouteStation fixed = station(7, 1000.0, 150.0);
  const auto r = forecast_soc(params(100.0), km_edges(3, 100.0), std::vector<RouteStation>{fixed},
                              std::vector<RouteStation>{fixed});
  ASSERT_EQ(r.stops.size(), 1u);
  const PlannedChargeStop& s = r.stops[0];
  EXPECT_EQ(s.arrival_soc_percent, soc(17500.0));
  EXPECT_EQ(s.charge_energy_kwh, 0.0);
  EXPECT_EQ(s.charge_time_s, 360.0);
  EXPECT_EQ(s.departure_soc_percent, 95.0);
  // The profile drops from the arrival to the target at the stop.
  EXPECT_EQ(r.soc_points[2], std::make_pair(1000.0, soc(17500.0)));
  EXPECT_EQ(r.soc_points[3], std::make_pair(1000.0, 95.0));
  EXPECT_EQ(r.arrival_soc_percent, soc(16720.0 - 200.0));
}

TEST(ForecastSoc, NoChargerEndsPlanningAndSkipsLaterFixedStations) {
  // Heading for a fixed station at 90 km, the battery dips at 79 km with no
  // candidate anywhere before it.
  const std::vector<RouteStation> candidates = {station(9, 85000.0, 150.0), station(8, 90000.0, 150.0)};
  const std::vector<RouteStation> fixed = {station(8, 90000.0, 150.0)};
  const auto r = forecast_soc(params(), km_edges(100, 100.0), candidates, fixed);
  EXPECT_TRUE(r.stops.empty());
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"No compatible charger between 0 km and 79 km; cannot plan charge stop",
                                                  "Arrival SOC -6.8% is below threshold 5.0%"}));
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.arrival_soc_percent, soc(8800.0 - 10000.0));
}

TEST(ForecastSoc, WarningNamesTheLastStopAsTheStartOfTheGap) {
  // First stop at 70 km (95 % = 16,720 Wh), then 1,000 Wh per km: dip again on
  // the edge starting at 85 km, and the only later candidate is beyond it.
  std::vector<SimEdge> edges = km_edges(70, 100.0);
  const auto heavy = km_edges(30, 1000.0);
  edges.insert(edges.end(), heavy.begin(), heavy.end());
  const std::vector<RouteStation> candidates = {station(1, 70000.0, 50.0), station(2, 95500.0, 50.0)};
  const auto r = forecast_soc(params(), edges, candidates, {});
  ASSERT_EQ(r.stops.size(), 1u);
  EXPECT_EQ(r.stops[0].id, 1);
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_EQ(r.warnings[0], "No compatible charger between 70 km and 85 km; cannot plan charge stop");
}

TEST(ForecastSoc, FixedStationBeyondTheLastEdgeStartConsumesEverything) {
  // The station lies past the start of the last edge: all three edges are
  // driven to reach it; the stop is planned but, as no edge follows it, never
  // applied in the profile.
  const RouteStation fixed = station(4, 2500.0, 50.0);
  const auto r = forecast_soc(params(), km_edges(3, 100.0), std::vector<RouteStation>{fixed},
                              std::vector<RouteStation>{fixed});
  ASSERT_EQ(r.stops.size(), 1u);
  EXPECT_EQ(r.stops[0].arrival_soc_percent, soc(8500.0));
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.arrival_soc_percent, soc(8500.0));
  EXPECT_EQ(r.total_time_s, 180.0);
}

TEST(ForecastSoc, StopsThatAreNeverDueHoldBackTheRest) {
  // The fixed station's id is not among the candidates (or it lies at latitude
  // 0.0): it is listed but never applied, and neither is the automatic stop after it.
  for (const bool equator : {false, true}) {
    SCOPED_TRACE(equator);
    const RouteStation fixed = equator ? station(1, 10000.0, 50.0, 0.0, 0.0) : station(999, 10000.0, 50.0);
    const std::vector<RouteStation> candidates = {station(1, 10000.0, 50.0), station(2, 90000.0, 50.0)};
    const auto r = forecast_soc(params(), km_edges(200, 100.0), candidates, std::vector<RouteStation>{fixed});
    ASSERT_EQ(r.stops.size(), 2u);
    EXPECT_TRUE(r.stops[0].is_user_requested);
    EXPECT_EQ(r.stops[1].id, 2);
    EXPECT_FALSE(r.stops[1].is_user_requested);
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.soc_points.size(), 201u);
    EXPECT_EQ(r.total_time_s, 200 * 60.0);
    EXPECT_EQ(r.arrival_soc_percent, soc(8800.0 - 20000.0));
  }
}

TEST(ForecastSoc, NoEdges) {
  const auto r = forecast_soc(params(3.0), {}, {}, {});
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].distance_m, 0.0);
  EXPECT_EQ(r.segments[0].time_s, 0.0);
  EXPECT_EQ(r.segments[0].energy_wh, 0.0);
  EXPECT_EQ(r.segments[0].start_soc_percent, 3.0);
  EXPECT_EQ(r.segments[0].end_soc_percent, soc(kCapWh * 3.0 / 100.0));
  EXPECT_EQ(r.soc_points, (std::vector<std::pair<double, double>>{{0.0, 3.0}}));
  EXPECT_EQ(r.warnings, std::vector<std::string>{"Arrival SOC 3.0% is below threshold 5.0%"});
  EXPECT_TRUE(r.stops.empty());
  EXPECT_EQ(r.total_distance_m, 0.0);
}

TEST(ForecastSoc, FixedThenAutomaticStops) {
  // A user stop at 10 km, then the energy from 95 % runs short again.
  const std::vector<RouteStation> candidates = {station(10, 10000.0, 22.0), station(11, 150000.0, 150.0),
                                                station(12, 160000.0, 50.0)};
  const std::vector<RouteStation> fixed = {candidates[0]};
  const auto r = forecast_soc(params(), km_edges(200, 100.0), candidates, fixed);
  // From 16,720 Wh at 10 km: the dip edge starts at 10 + 158 = 168 km; window 148..168.
  ASSERT_EQ(r.stops.size(), 2u);
  EXPECT_TRUE(r.stops[0].is_user_requested);
  EXPECT_EQ(r.stops[0].arrival_soc_percent, soc(7800.0));
  EXPECT_EQ(r.stops[1].id, 11);
  EXPECT_EQ(r.stops[1].arrival_soc_percent, soc(16720.0 - 14000.0));
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(r.segments.size(), 3u);
  EXPECT_EQ(r.segments[1].distance_m, 140000.0);
  EXPECT_EQ(r.segments[2].distance_m, 50000.0);
  EXPECT_EQ(r.arrival_soc_percent, soc(16720.0 - 5000.0));
}

}  // namespace
}  // namespace torvo_router::soc_forecast

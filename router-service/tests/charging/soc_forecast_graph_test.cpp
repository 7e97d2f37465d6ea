// The forecast's graph side on real graph files: simulated edges from edge
// records and profiles, and chargers from a real charger file placed on a
// routed node path.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "brevane_routing/config.hpp"
#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "routing_store/charger_overlay.hpp"
#include "testdata/charger_file.hpp"
#include "testdata/graph_writer.hpp"
#include "torvo_router/charging/soc_forecast.hpp"

namespace torvo_router::soc_forecast {
namespace {

using brevane_routing::graph::MappedGraph;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;

std::string temp_dir() {
  std::string dir = ::testing::TempDir() + "soc_forecast_graph_XXXXXX";
  EXPECT_NE(mkdtemp(dir.data()), nullptr);
  return dir;
}

MappedGraph open_graph(const testdata::GraphBuilder& b, const std::string& path) {
  EXPECT_TRUE(b.write(path).ok());
  auto g = MappedGraph::open(path);
  EXPECT_TRUE(g.ok()) << g.error().joined();
  return std::move(g).value();
}

// The forecast time of one edge, transcribed step by step in 32-bit floats.
double expected_time(const EvProfile& ev, float length, float class_speed, std::uint8_t limit, bool delayed) {
  const float l = limit != 0 ? std::max(static_cast<float>(limit), class_speed) : class_speed;
  const float band = l >= 100.0f ? 1.0f : l >= 80.0f ? 0.95f : l >= 60.0f ? 0.9f : l >= 50.0f ? 0.78f : l >= 30.0f ? 0.72f : 0.6f;
  float v = ev.drive_speed_factor * l * band;
  if (ev.plan_max_speed_kmh && *ev.plan_max_speed_kmh > 0.0f && v > *ev.plan_max_speed_kmh) v = *ev.plan_max_speed_kmh;
  const float t = length / (v / 3.6f);
  const float delay = delayed ? ev.intersection_delay_s * (l >= 80.0f ? 0.5f : l >= 50.0f ? 1.0f : 1.8f) : 0.0f;
  return static_cast<double>(t) + static_cast<double>(delay);
}

class SimEdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // a -> b motorway 1 km (and a residential duplicate after it), b -> c primary
    // 2 km with a 130 limit, c -> d residential 500 m, no edge d -> a.
    // b and d have three outgoing edges each: junctions with a delay.
    a_ = b_.add_node(48.000, 11.0, 1);
    bb_ = b_.add_node(48.009, 11.0, 2);
    c_ = b_.add_node(48.027, 11.0, 3);
    d_ = b_.add_node(48.0315, 11.0, 4);
    const auto e = b_.add_node(48.05, 11.1, 5);
    b_.add_edge({.source = a_, .target = bb_, .length_dm = 10000, .road_class = testdata::kMotorway});
    b_.add_edge({.source = a_, .target = bb_, .length_dm = 10000, .road_class = testdata::kResidential});
    b_.add_edge({.source = bb_, .target = c_, .length_dm = 20000, .road_class = testdata::kPrimary, .maxspeed_kmh = 130});
    b_.add_edge({.source = bb_, .target = a_, .length_dm = 10000, .road_class = testdata::kMotorway});
    b_.add_edge({.source = bb_, .target = e, .length_dm = 10000});
    b_.add_edge({.source = c_, .target = d_, .length_dm = 5000, .road_class = testdata::kResidential});
    b_.add_edge({.source = d_, .target = c_, .length_dm = 5000});
    b_.add_edge({.source = d_, .target = bb_, .length_dm = 5000});
    b_.add_edge({.source = d_, .target = e, .length_dm = 5000});
    graph_.emplace(open_graph(b_, temp_dir() + "/graph.bin"));
  }

  testdata::GraphBuilder b_;
  std::uint32_t a_ = 0, bb_ = 0, c_ = 0, d_ = 0;
  std::optional<MappedGraph> graph_;
};

TEST_F(SimEdgesTest, EdgesTimesAndEnergies) {
  const RoutingProfile profile = EvProfile::from_config(brevane_routing::config::EvConfig::defaults());
  const EvProfile& ev = *profile.ev();
  const std::vector<std::uint32_t> path = {a_, bb_, c_, d_, a_};
  const auto sim = build_sim_edges(*graph_, path, profile);
  ASSERT_EQ(sim.size(), 4u);

  // Motorway 1 km: 0.88 × 120 km/h, then the junction at b (3 out-edges) adds 3 s × 0.5.
  EXPECT_EQ(sim[0].length_m, 1000.0);
  EXPECT_EQ(sim[0].time_s, expected_time(ev, 1000.0f, 120.0f, 0, true));
  EXPECT_NEAR(sim[0].time_s, 1000.0 / (0.88 * 120.0 / 3.6) + 1.5, 1e-4);
  EXPECT_EQ(sim[0].energy_wh, static_cast<double>(ev.compute_energy_inline("motorway", false, 0.0f, 1000.0f, 0, 0, false)));
  EXPECT_NEAR(sim[0].energy_wh, 365.19, 0.01);
  // Primary with a 130 limit: the larger speed counts, c has one out-edge.
  EXPECT_EQ(sim[1].time_s, expected_time(ev, 2000.0f, 80.0f, 130, false));
  EXPECT_NEAR(sim[1].time_s, 2000.0 / (0.88 * 130.0 / 3.6), 1e-4);
  EXPECT_EQ(sim[1].energy_wh, static_cast<double>(ev.compute_energy_inline("primary", true, 130.0f, 2000.0f, 0, 0, false)));
  // Residential 500 m at 30 km/h × 0.72, junction at d: 3 s × 1.8.
  EXPECT_EQ(sim[2].time_s, expected_time(ev, 500.0f, 30.0f, 0, true));
  EXPECT_NEAR(sim[2].time_s, 500.0 / (0.88 * 30.0 * 0.72 / 3.6) + 5.4, 1e-4);
  // No edge from d to a: nothing at all.
  EXPECT_EQ(sim[3].length_m, 0.0);
  EXPECT_EQ(sim[3].time_s, 0.0);
  EXPECT_EQ(sim[3].energy_wh, 0.0);
}

TEST_F(SimEdgesTest, PlanningSpeedCapAndCarProfile) {
  EvProfile ev = EvProfile::from_config(brevane_routing::config::EvConfig::defaults());
  ev.plan_max_speed_kmh = 80.0f;
  const RoutingProfile capped(ev.clone());
  const std::vector<std::uint32_t> path = {a_, bb_};
  const auto sim = build_sim_edges(*graph_, path, capped);
  ASSERT_EQ(sim.size(), 1u);
  EXPECT_EQ(sim[0].time_s, expected_time(ev, 1000.0f, 120.0f, 0, true));
  EXPECT_NEAR(sim[0].time_s, 45.0 + 1.5, 1e-4);

  EXPECT_TRUE(build_sim_edges(*graph_, path, RoutingProfile(CarProfile::car_short())).empty());
  EXPECT_TRUE(build_sim_edges(*graph_, std::vector<std::uint32_t>{a_}, capped).empty());
}

TEST(SocForecastOnGraph, ChargerFileToPlannedStop) {
  // A straight motorway of 61 nodes about 1 km apart (60 km) and a charger file.
  testdata::GraphBuilder b;
  std::vector<std::uint32_t> path;
  for (int i = 0; i <= 60; ++i) path.push_back(b.add_node(48.0 + i * 0.009, 11.0, 100 + i));
  for (int i = 0; i < 60; ++i) {
    b.add_edge({.source = path[i], .target = path[i + 1], .length_dm = 10000, .road_class = testdata::kMotorway});
  }
  const std::string dir = temp_dir();
  const MappedGraph graph = open_graph(b, dir + "/line.bin");

  std::vector<testdata::ChargerSpec> specs(4);
  specs[0].id = 1;  // near km 20, CCS 50 kW
  specs[0].lat = 48.18;
  specs[0].lon = 11.001;
  specs[0].connector_offers = std::vector<testdata::ChargerOfferSpec>{{"ccs", 2, 50.0}};
  specs[0].operator_name = "Alpha";
  specs[1].id = 2;  // near km 35, CCS 150 kW
  specs[1].lat = 48.315;
  specs[1].lon = 10.999;
  specs[1].connector_offers = std::vector<testdata::ChargerOfferSpec>{{"ccs", 1, 150.0}};
  specs[2].id = 3;  // near km 36: merged away by the stronger station 1 km before it
  specs[2].lat = 48.324;
  specs[2].lon = 11.0;
  specs[2].connector_offers = std::vector<testdata::ChargerOfferSpec>{{"ccs", 4, 50.0}};
  specs[3].id = 4;  // type2 only: not for this car
  specs[3].lat = 48.27;
  specs[3].lon = 11.0;
  specs[3].plug_types = "type2";
  specs[3].power_kw = 22.0;
  const std::string charger_path = dir + "/chargers.json";
  ASSERT_TRUE(testdata::write_charger_file(charger_path, specs).ok());
  auto records = routing_store::load_charger_overlay_records(charger_path);
  ASSERT_TRUE(records.ok()) << records.error().joined();
  std::vector<spine::ChargerRecord> chargers;
  for (auto& r : *records) chargers.push_back(spine::ChargerRecord::from_overlay(std::move(r)));

  const std::vector<std::string> plugs = {"ccs"};
  const auto stations = project_chargers_onto_route(graph, path, chargers, plugs, 100.0f, 5000.0);
  ASSERT_EQ(stations.size(), 2u);
  EXPECT_EQ(stations[0].id, 1);
  EXPECT_EQ(stations[0].name, "Alpha");
  EXPECT_EQ(stations[0].plug_display, "CCS 50 kW \u00D7 2");
  EXPECT_EQ(stations[1].id, 2);
  EXPECT_EQ(stations[1].power_kw, 100.0);  // capped
  EXPECT_EQ(stations[1].name, "Station #2");

  // The same placement from the widened node coordinates.
  std::vector<detail::LatLon> coords;
  for (auto n : path) coords.push_back({static_cast<double>(graph.node_lat(n)), static_cast<double>(graph.node_lon(n))});
  const auto polyline = detail::make_polyline(coords);
  EXPECT_EQ(stations[0].distance_along_m, polyline.cum[20]);
  EXPECT_EQ(stations[1].distance_along_m, polyline.cum[35]);

  // 60 km of motorway at ~365 Wh/km from 30 % of 40 kWh (12 kWh, reserve 4 kWh)
  // runs short after about 22 km; the window holds only station 1.
  const RoutingProfile profile = EvProfile::from_config(brevane_routing::config::EvConfig::defaults());
  const auto sim = build_sim_edges(graph, path, profile);
  ASSERT_EQ(sim.size(), 60u);
  const ForecastParams params{40.0, 30.0, 10.0, 80.0};
  const auto forecast = forecast_soc(params, sim, stations, {});
  ASSERT_EQ(forecast.stops.size(), 1u);
  EXPECT_EQ(forecast.stops[0].id, 1);
  EXPECT_EQ(forecast.stops[0].power_kw, 50.0);
  EXPECT_TRUE(forecast.warnings.empty());
  EXPECT_EQ(forecast.segments.size(), 2u);
  EXPECT_GT(forecast.arrival_soc_percent, 10.0);

  // Reprojection onto the same route puts the stop back where it was found.
  const auto again = reproject_charge_stops_onto_route(graph, path, forecast.stops);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].distance_along_m, stations[0].distance_along_m);
  EXPECT_EQ(again[0].offset_m, stations[0].offset_m);
}

}  // namespace
}  // namespace torvo_router::soc_forecast

#include "spine_overlay/spine_route.hpp"

#include <gtest/gtest.h>

#include <random>

#include "brevane_routing/config.hpp"
#include "brevane_routing/profile.hpp"
#include "brevane_routing/router.hpp"
#include "road_sketch.hpp"
#include "spine_overlay/snapping.hpp"
#include "spine_overlay/stitch.hpp"

namespace {

using brevane_routing::config::EvConfig;
using brevane_routing::graph::MappedGraph;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
using brevane_routing::router::RouteFindError;
using road_sketch::Sketch;
using road_sketch::TempDir;
using spine_overlay::try_spine_global_route;
namespace stitch = spine_overlay::stitch;

constexpr std::uint64_t kBudget = 3'000'000;
const std::string kNoRoute = RouteFindError::no_route().to_string();

RoutingProfile car_short() { return CarProfile::car_short(); }
RoutingProfile ev() { return EvProfile::from_config(EvConfig::defaults()); }

testdata::WriteOptions all_in_main_component(const Sketch& s) {
  testdata::WriteOptions o;
  o.main_component = std::vector<std::uint8_t>(s.b.node_count(), 1);
  return o;
}

void expect_error(const support::Result<spine_overlay::SpineRoute>& r, const std::string& want) {
  ASSERT_FALSE(r.ok()) << want;
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{want});
}

// ---------------------------------------------------------------------------
// Snapping

TEST(Snapping, LocalRoadFilter) {
  TempDir dir;
  Sketch s;
  const auto hub = s.node(0, 0);
  const auto fast_only = s.node(100, 0);
  const auto fast_and_local = s.node(200, 0);
  const auto links_only = s.node(300, 0);
  const auto unnamed_class = s.node(400, 0);
  const auto dead_end = s.node(500, 0);
  const auto outside_main = s.node(600, 0);
  s.edge(fast_only, hub, 100, testdata::kMotorway);
  s.edge(fast_only, hub, 100, testdata::kTrunk);
  s.edge(fast_and_local, hub, 200, testdata::kMotorway);
  s.edge(fast_and_local, hub, 200, testdata::kTrunk);
  s.edge(fast_and_local, hub, 200, testdata::kResidential);
  s.edge(links_only, hub, 300, testdata::kMotorwayLink);
  s.edge(links_only, hub, 300, testdata::kTrunkLink);
  s.edge(unnamed_class, hub, 400, 14);
  s.edge(hub, dead_end, 500, testdata::kResidential);
  s.edge(outside_main, hub, 600, testdata::kResidential);
  s.edge(hub, fast_only, 100, testdata::kPrimary);
  auto options = all_in_main_component(s);
  options.main_component->at(outside_main) = 0;
  const auto g = s.open(dir, options);

  const std::vector<std::pair<std::uint32_t, bool>> cases = {
      {hub, true},           {fast_only, false},    {fast_and_local, true},       {links_only, false},
      {unnamed_class, true}, {dead_end, false},     {outside_main, false},        {g->node_count(), false},
  };
  for (const auto& [node, local] : cases) EXPECT_EQ(spine_overlay::is_local_node(*g, node), local) << node;
}

// A query point marked by a node without edges (routable by no filter), a motorway
// node 100 m east of it and a local-road node `local_m` north of it.
struct SnapNetwork {
  Sketch s;
  std::uint32_t anchor, motorway, local;
  std::unique_ptr<MappedGraph> g;
  double lat = 0, lon = 0;

  SnapNetwork(const TempDir& dir, double local_m) {
    anchor = s.node(0, 0);
    motorway = s.node(100, 0);
    const auto motorway_far = s.node(9000, 0);
    s.edge(motorway, motorway_far, 8900, testdata::kMotorway);
    s.edge(motorway_far, motorway, 8900, testdata::kMotorway);
    local = s.node(0, local_m);
    const auto local_far = s.node(0, local_m + 3000);
    s.two_way(local, local_far, 3000, testdata::kResidential);
    g = s.open(dir, all_in_main_component(s));
    lat = g->node_lat(anchor);
    lon = g->node_lon(anchor);
  }
};

TEST(Snapping, ChargerSnapPrefersLocalRoadsWithinTheMaximum) {
  struct Case {
    double local_m;
    double max_m;
    bool want_local;  // else the motorway node
  };
  const std::vector<Case> cases = {
      {1800, 5000, true},   // the third radius beats a motorway node at 100 m
      {400, 5000, true},    // the first radius
      {900, 5000, true},
      {4500, 5000, true},   // the maximum distance
      {6000, 5000, false},  // no local road within the maximum: any routable node
      {450, 300, true},     // the fixed radii are searched even beyond a smaller maximum
  };
  for (const Case& c : cases) {
    TempDir dir;
    SnapNetwork n(dir, c.local_m);
    ASSERT_TRUE(n.g);
    const auto snapped = spine_overlay::snap_charger_local(*n.g, n.lat, n.lon, c.max_m);
    ASSERT_TRUE(snapped.has_value()) << c.local_m;
    EXPECT_EQ(*snapped, c.want_local ? n.local : n.motorway) << c.local_m << " " << c.max_m;
  }
  // Nothing local within the fixed radii and nothing at all within the maximum.
  TempDir dir;
  SnapNetwork n(dir, 2500);
  ASSERT_TRUE(n.g);
  EXPECT_EQ(spine_overlay::snap_charger_local(*n.g, n.lat, n.lon, 50), std::nullopt);
  EXPECT_EQ(spine_overlay::snap_charger_local(*n.g, n.lat, n.lon, 150), n.motorway);
}

TEST(Snapping, GlobalSnapTakesTheNearestRoutableNode) {
  TempDir dir;
  SnapNetwork n(dir, 1800);
  ASSERT_TRUE(n.g);
  // The anchor lies at distance 0 but has no edge.
  EXPECT_EQ(spine_overlay::snap_global_routable(*n.g, n.lat, n.lon, 5000), n.motorway);
  EXPECT_EQ(spine_overlay::snap_global_routable(*n.g, n.lat, n.lon, 99), std::nullopt);

  // Outside the main component a node does not count, however close.
  TempDir dir2;
  Sketch s;
  const auto a = s.node(0, 0);
  const auto b = s.node(10, 0);
  const auto c = s.node(300, 0);
  s.two_way(a, b, 10);
  s.two_way(b, c, 290);
  auto options = all_in_main_component(s);
  options.main_component->at(a) = 0;
  options.main_component->at(b) = 0;
  const auto g = s.open(dir2, options);
  EXPECT_EQ(spine_overlay::snap_global_routable(*g, g->node_lat(a), g->node_lon(a), 1000), c);
  EXPECT_EQ(spine_overlay::snap_charger_local(*g, g->node_lat(a), g->node_lon(a), 1000), c);
}

// ---------------------------------------------------------------------------
// Spine route

// A line of two-way residential roads 1 km apart: S K0 E X K1 T. Skeleton clusters
// {K0, E} and {X, K1}, linked by a candidate from E to X.
struct LineNetwork {
  Sketch s;
  std::uint32_t S, K0, E, X, K1, T;
  std::unique_ptr<MappedGraph> g;

  explicit LineNetwork(const TempDir& dir) {
    S = s.node(0, 0);
    K0 = s.node(1000, 0);
    E = s.node(2000, 0);
    X = s.node(3000, 0);
    K1 = s.node(4000, 0);
    T = s.node(5000, 0);
    for (std::uint32_t v = S; v < T; ++v) s.two_way(v, v + 1, 1000);
    g = s.open(dir);
  }
  testdata::SpineOverlaySpec linked_spec() const {
    auto spec = road_sketch::overlay_spec(*g, {{K0, E}, {X, K1}});
    road_sketch::link(spec, 0, 1, E, X);
    return spec;
  }
};

TEST(SpineRoute, SameClusterIsOneRoadSearch) {
  TempDir dir;
  LineNetwork n(dir);
  const auto overlay = road_sketch::open_overlay(dir, *n.g, n.linked_spec());
  ASSERT_TRUE(overlay);
  for (const RoutingProfile& profile : {car_short(), ev()}) {
    auto route = try_spine_global_route(*n.g, *overlay, profile, n.K0, n.E, kBudget);
    ASSERT_TRUE(route.ok()) << route.error().joined();
    const auto direct =
        brevane_routing::router::find_route_with_approach(*n.g, n.K0, n.E, profile, kBudget, std::nullopt);
    ASSERT_TRUE(direct.ok());
    EXPECT_EQ(route->node_ids, direct.value().nodes);
    EXPECT_EQ(route->cost, direct.value().cost);
    EXPECT_EQ(route->osm_node_ids, (std::vector<std::int64_t>{n.s.osm(n.K0), n.s.osm(n.E)}));
    EXPECT_EQ(route->distance_m, stitch::graph_path_length_m_pub(*n.g, route->node_ids));
    EXPECT_EQ(route->energy_wh, stitch::leg_energy(*n.g, route->node_ids, profile));
    EXPECT_EQ(route->time_s, stitch::graph_path_travel_time_s(*n.g, route->node_ids, profile));
  }
}

TEST(SpineRoute, PrefixLinkChainAndSuffixAreJoined) {
  TempDir dir;
  LineNetwork n(dir);
  const auto overlay = road_sketch::open_overlay(dir, *n.g, n.linked_spec());
  ASSERT_TRUE(overlay);

  auto route = try_spine_global_route(*n.g, *overlay, car_short(), n.S, n.T, kBudget);
  ASSERT_TRUE(route.ok()) << route.error().joined();
  const std::vector<std::uint32_t> want{n.S, n.K0, n.E, n.X, n.K1, n.T};
  EXPECT_EQ(route->node_ids, want);
  std::vector<std::int64_t> want_osm;
  for (auto v : want) want_osm.push_back(n.s.osm(v));
  EXPECT_EQ(route->osm_node_ids, want_osm);
  EXPECT_EQ(route->cost, 5000.0);
  EXPECT_EQ(route->distance_m, 5000.0);

  // The electric vehicle: the cost is what the pieces' searches cost; the metrics
  // measure the joined path.
  const RoutingProfile p = ev();
  auto ev_route = try_spine_global_route(*n.g, *overlay, p, n.S, n.T, kBudget);
  ASSERT_TRUE(ev_route.ok()) << ev_route.error().joined();
  EXPECT_EQ(ev_route->node_ids, want);
  const auto piece = [&](std::uint32_t a, std::uint32_t b) {
    return brevane_routing::router::find_route_with_approach(*n.g, a, b, p, kBudget, std::nullopt).value().cost;
  };
  auto middle = stitch::stitch_spine_route(*n.g, *overlay, p, n.K0, n.K1, std::vector<std::uint32_t>{0, 1},
                                           std::vector<std::uint32_t>{0}, kBudget);
  ASSERT_TRUE(middle.ok());
  EXPECT_EQ(ev_route->cost, (piece(n.S, n.K0) + middle->cost) + piece(n.K1, n.T));
  EXPECT_EQ(ev_route->distance_m, stitch::graph_path_length_m_pub(*n.g, want));
  EXPECT_EQ(ev_route->energy_wh, stitch::leg_energy(*n.g, want, p));
  EXPECT_EQ(ev_route->time_s, stitch::graph_path_travel_time_s(*n.g, want, p));
  EXPECT_GT(ev_route->energy_wh, 0.0);
}

TEST(SpineRoute, RemovedLoopsStayInTheCost) {
  // S is no skeleton node; its nearest one is K, 200 m west. The end T (same cluster
  // as K) lies 1 km east of S, reachable from K only back through A and S.
  TempDir dir;
  Sketch s;
  const auto S = s.node(0, 0);
  const auto A = s.node(-100, 0);
  const auto K = s.node(-200, 0);
  const auto T = s.node(1000, 0);
  s.two_way(S, A, 100);
  s.two_way(A, K, 100);
  s.edge(S, T, 1000);
  const auto g = s.open(dir);
  const auto overlay = road_sketch::open_overlay(dir, *g, road_sketch::overlay_spec(*g, {{K, T}}));
  ASSERT_TRUE(overlay);

  auto route = try_spine_global_route(*g, *overlay, car_short(), S, T, kBudget);
  ASSERT_TRUE(route.ok()) << route.error().joined();
  // S A K + K A S T = S A K A S T; S recurs four positions on: cut to S S T.
  EXPECT_EQ(route->node_ids, (std::vector<std::uint32_t>{S, S, T}));
  EXPECT_EQ(route->osm_node_ids, (std::vector<std::int64_t>{s.osm(S), s.osm(S), s.osm(T)}));
  EXPECT_EQ(route->cost, 200.0 + 1200.0);
  EXPECT_EQ(route->distance_m, 1000.0);
  EXPECT_EQ(route->time_s, stitch::graph_path_travel_time_s(*g, std::vector<std::uint32_t>{S, T}, car_short()));
}

TEST(SpineRoute, SkeletonNodesAreSearchedUpTo150Km) {
  // K is the only skeleton node; N120 and N160 lie 120 km and 160 km north of it.
  TempDir dir;
  Sketch s;
  s.b.set_auto_grid_cell_size(0.1f);
  const auto K = s.node(0, 0);
  const auto N120 = s.node(0, 120000);
  const auto N160 = s.node(0, 160000);
  s.edge(N120, K, 120000);
  s.edge(K, N120, 120000);
  s.edge(N160, K, 160000);
  s.edge(K, N160, 160000);
  const auto g = s.open(dir);
  const auto overlay = road_sketch::open_overlay(dir, *g, road_sketch::overlay_spec(*g, {{K}}));
  ASSERT_TRUE(overlay);

  EXPECT_EQ(spine_overlay::nearest_skeleton_node(*g, *overlay, N120), K);
  EXPECT_EQ(spine_overlay::nearest_skeleton_node(*g, *overlay, N160), std::nullopt);
  EXPECT_EQ(spine_overlay::nearest_skeleton_node(*g, *overlay, K), K);
  EXPECT_EQ(spine_overlay::nearest_skeleton_node(*g, *overlay, g->node_count()), std::nullopt);

  auto there = try_spine_global_route(*g, *overlay, car_short(), N120, K, kBudget);
  ASSERT_TRUE(there.ok()) << there.error().joined();
  EXPECT_EQ(there->node_ids, (std::vector<std::uint32_t>{N120, K}));
  EXPECT_EQ(there->cost, 120000.0);
  auto back = try_spine_global_route(*g, *overlay, car_short(), K, N120, kBudget);
  ASSERT_TRUE(back.ok()) << back.error().joined();
  EXPECT_EQ(back->node_ids, (std::vector<std::uint32_t>{K, N120}));

  expect_error(try_spine_global_route(*g, *overlay, car_short(), N160, K, kBudget),
               "no skeleton node near start (searched up to 150 km)");
  expect_error(try_spine_global_route(*g, *overlay, car_short(), K, N160, kBudget),
               "no skeleton node near end (searched up to 150 km)");
  // The start side is settled before the end side is looked at.
  expect_error(try_spine_global_route(*g, *overlay, car_short(), N160, N160, kBudget),
               "no skeleton node near start (searched up to 150 km)");
}

TEST(SpineRoute, ClustersWithoutMembersFindNoSkeleton) {
  TempDir dir;
  LineNetwork n(dir);
  const auto overlay = road_sketch::open_overlay(dir, *n.g, road_sketch::overlay_spec(*n.g, {{}, {}}));
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(overlay->node_cluster.empty());
  for (const auto& [a, b] : {std::pair{n.S, n.T}, std::pair{n.K0, n.K0}, std::pair{n.T, n.S}}) {
    expect_error(try_spine_global_route(*n.g, *overlay, car_short(), a, b, kBudget),
                 "no skeleton node near start (searched up to 150 km)");
  }
}

TEST(SpineRoute, FailuresCarryTheirMessages) {
  // Skeleton: K0 and K0b in cluster 0, K1 in cluster 1, K2 in cluster 2 (linked from
  // cluster 0 by a candidate whose entry is outside the graph). U reaches nothing,
  // W is reached by nothing; K0b is unreachable from K0.
  TempDir dir;
  Sketch s;
  const auto K0 = s.node(0, 0);
  const auto K0b = s.node(0, 3000);
  const auto K1 = s.node(20000, 0);
  const auto K2 = s.node(-20000, 0);
  const auto U = s.node(500, 0);
  const auto W = s.node(-500, 0);
  const auto V = s.node(20500, 0);
  s.two_way(K0, K1, 20000);
  s.two_way(K0, K2, 20000);
  s.edge(K0, U, 500);
  s.edge(W, K0, 500);
  s.edge(K0b, K0, 3000);
  s.two_way(K1, V, 500);
  const auto g = s.open(dir);
  auto spec = road_sketch::overlay_spec(*g, {{K0, K0b}, {K1}, {K2}});
  road_sketch::link(spec, 0, 2, g->node_count() + 1, K2);
  const auto overlay = road_sketch::open_overlay(dir, *g, spec);
  ASSERT_TRUE(overlay);
  const RoutingProfile car = car_short();

  expect_error(try_spine_global_route(*g, *overlay, car, U, K0, kBudget), "A* start\u2192skeleton: " + kNoRoute);
  expect_error(try_spine_global_route(*g, *overlay, car, K0, W, kBudget), "A* skeleton\u2192end: " + kNoRoute);
  expect_error(try_spine_global_route(*g, *overlay, car, K0, K0b, kBudget), "A* same-cluster: " + kNoRoute);
  expect_error(try_spine_global_route(*g, *overlay, car, K0b, K0, 0),
               "A* same-cluster: " + RouteFindError::step_limit(0).to_string());
  expect_error(try_spine_global_route(*g, *overlay, car, V, K0, 0),
               "A* start\u2192skeleton: " + RouteFindError::step_limit(0).to_string());
  expect_error(try_spine_global_route(*g, *overlay, car, K1, V, 0),
               "A* skeleton\u2192end: " + RouteFindError::step_limit(0).to_string());
  // From V (snapped to K1 in cluster 1) to K0 (cluster 0): no links leave cluster 1.
  expect_error(try_spine_global_route(*g, *overlay, car, V, K0, kBudget),
               "macro spine search could not connect clusters 1 -> 0");
  expect_error(try_spine_global_route(*g, *overlay, car, K0, K1, kBudget),
               "macro spine search could not connect clusters 0 -> 1");
  // The stitching's own failure, unchanged: its first leg ends outside the graph.
  expect_error(try_spine_global_route(*g, *overlay, car, K0, K2, kBudget), kNoRoute);
}

// On a synthetic network with its synthetic overlay, routes between random routable
// nodes run from start to end along edges (or a node repeated by a cut loop), and
// their metrics measure exactly the returned path.
TEST(SpineRoute, RoutesOnASyntheticNetworkAreWellFormed) {
  TempDir dir;
  testdata::GraphBuilder b = testdata::synthetic_network({.rows = 30, .cols = 40, .seed = 3});
  ASSERT_TRUE(b.write(dir.file("graph.bin")).ok());
  auto opened = MappedGraph::open(dir.file("graph.bin"));
  ASSERT_TRUE(opened.ok()) << opened.error().joined();
  const MappedGraph& g = *opened;
  // The synthetic overlay takes members from every node with an edge; links whose ends
  // lie outside the main component (which a real overlay never has) are unlinked.
  testdata::SpineOverlaySpec spec = testdata::synthetic_overlay(b, {.cluster_size_deg = 0.03});
  for (auto& links : spec.adjacency) {
    std::erase_if(links, [&](const testdata::SpineLinkSpec& l) {
      const auto& c = spec.candidates[l.candidate];
      return !g.in_main_component(c.entry_node) || !g.in_main_component(c.exit_node);
    });
  }
  const auto overlay = road_sketch::open_overlay(dir, g, spec);
  ASSERT_TRUE(overlay);

  float lat_min = 90, lat_max = -90, lon_min = 180, lon_max = -180;
  for (std::uint32_t v = 0; v < g.node_count(); ++v) {
    lat_min = std::min(lat_min, g.node_lat(v));
    lat_max = std::max(lat_max, g.node_lat(v));
    lon_min = std::min(lon_min, g.node_lon(v));
    lon_max = std::max(lon_max, g.node_lon(v));
  }
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> lat(lat_min, lat_max), lon(lon_min, lon_max);
  const RoutingProfile profiles[] = {car_short(), ev()};
  int ok = 0, tried = 0;
  for (int round = 0; round < 60; ++round) {
    const auto a = spine_overlay::snap_global_routable(g, lat(rng), lon(rng), 5000);
    const auto z = spine_overlay::snap_global_routable(g, lat(rng), lon(rng), 5000);
    ASSERT_TRUE(a && z);
    const RoutingProfile& profile = profiles[round % 2];
    ++tried;
    auto route = try_spine_global_route(g, *overlay, profile, *a, *z, kBudget);
    if (!route.ok()) {
      // The synthetic cluster graph need not be connected.
      EXPECT_TRUE(route.error().message().starts_with("macro spine search could not connect clusters "))
          << route.error().joined();
      continue;
    }
    ++ok;
    const auto& nodes = route->node_ids;
    ASSERT_FALSE(nodes.empty());
    EXPECT_EQ(nodes.front(), *a);
    EXPECT_EQ(nodes.back(), *z);
    ASSERT_EQ(route->osm_node_ids.size(), nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) EXPECT_EQ(route->osm_node_ids[i], g.osm_id(nodes[i]));
    for (std::size_t i = 1; i < nodes.size(); ++i) {
      if (nodes[i - 1] == nodes[i]) continue;
      bool joined = false;
      for (const std::uint32_t e : g.out_edges(nodes[i - 1])) joined = joined || g.edge_target(e) == nodes[i];
      EXPECT_TRUE(joined) << "no edge " << nodes[i - 1] << " -> " << nodes[i];
    }
    EXPECT_EQ(route->distance_m, stitch::graph_path_length_m_pub(g, nodes));
    EXPECT_EQ(route->energy_wh, stitch::leg_energy(g, nodes, profile));
    EXPECT_EQ(route->time_s, stitch::graph_path_travel_time_s(g, nodes, profile));
    EXPECT_GE(route->cost, 0.0);
    // Never cheaper than the direct search under the same profile.
    const auto direct = brevane_routing::router::find_route_with_approach(g, *a, *z, profile, kBudget, std::nullopt);
    ASSERT_TRUE(direct.ok());
    EXPECT_GE(route->cost, direct.value().cost * (1.0 - 1e-9));
  }
  EXPECT_GE(ok * 2, tried) << ok << " of " << tried;
}

}  // namespace

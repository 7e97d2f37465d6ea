/*
 * Exercises the stitching helpers end to end: the per-path metrics (length, energy, travel time),
 * joining node and OSM id lists, loop removal, single legs from route_leg, and stitch_spine_route,
 * which chains legs along a cluster path and its candidate links. Each test sketches a small road
 * graph in a temporary directory, opens it, and opens an overlay where one is needed. The test
 * then compares the stitch results with values recomputed from the graph, the profile or a direct
 * router search. Expected numbers repeat the code's float-then-double arithmetic and summation
 * order, so most checks can use exact equality. Loop removal is also checked against a slow
 * rescanning reference on thousands of random paths.
 */
#include "spine_overlay/stitch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <unordered_map>

#include "brevane_routing/config.hpp"
#include "brevane_routing/profile.hpp"
#include "brevane_routing/router.hpp"
#include "road_sketch.hpp"

namespace {

using brevane_routing::config::EvConfig;
using brevane_routing::graph::MappedGraph;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
using brevane_routing::router::RouteFindError;
using road_sketch::Sketch;
using road_sketch::TempDir;
namespace stitch = spine_overlay::stitch;

RoutingProfile car_short() { return CarProfile::car_short(); }
// Only the speed table varies between uses; the remaining constructor arguments stay empty and
// false in every call here.
RoutingProfile car_fast(std::map<std::string, float, std::less<>> speeds) {
  return CarProfile("car-fast", std::move(speeds), {}, {}, false);
}
// Starts from the default EV configuration and replaces only the speed table, so
// drive_speed_factor, the intersection delay and its out-degree threshold keep their defaults,
// which later tests assert and rely on.
RoutingProfile ev_with_speeds(const std::map<std::string, float>& speeds) {
  EvConfig cfg = EvConfig::defaults();
  cfg.speed_table = speeds;
  return EvProfile::from_config(cfg);
}

// The router's display text for "no route", which stitch failures are expected to carry unchanged
// as the single entry of their error chain.
const std::string kNoRoute = RouteFindError::no_route().to_string();

// ---------------------------------------------------------------------------
// Path metrics

TEST(PathMetrics, ShortPathsMeasureZero) {
  TempDir dir;
  Sketch s;
  const auto a = s.node(0, 0);
  const auto b = s.node(100, 0);
  s.edge(a, b, 100.0);
  const auto g = s.open(dir);
  const RoutingProfile ev = ev_with_speeds({});
  // Neither an empty path nor a one-node path has a pair of consecutive nodes, so every metric
  // sums nothing and must be exactly 0 under both profiles.
  for (const std::vector<std::uint32_t>& path : {std::vector<std::uint32_t>{}, std::vector<std::uint32_t>{a}}) {
    EXPECT_EQ(stitch::graph_path_length_m_pub(*g, path), 0.0);
    EXPECT_EQ(stitch::leg_energy_pub(*g, path, ev), 0.0);
    EXPECT_EQ(stitch::leg_travel_time_pub(*g, path, ev), 0.0);
    EXPECT_EQ(stitch::leg_travel_time_pub(*g, path, car_short()), 0.0);
  }
  // A car drives on no battery.
  EXPECT_EQ(stitch::leg_energy(*g, std::vector<std::uint32_t>{a, b}, car_short()), 0.0);
  // The same two-node path gives positive energy under the EV profile, so the zero on the line
  // above comes from the car profile and not from the path.
  EXPECT_GT(stitch::leg_energy(*g, std::vector<std::uint32_t>{a, b}, ev), 0.0);
}

TEST(PathMetrics, PairsWithoutAnEdgeAddNothingAndTheFirstEdgeInTheRowCounts) {
  TempDir dir;
  Sketch s;
  const auto a = s.node(0, 0);
  const auto b = s.node(100, 0);
  const auto c = s.node(200, 0);
  const auto d = s.node(300, 0);
  s.edge(a, b, 100.0);
  s.edge(b, c, 123.4, testdata::kPrimary);  // first of two parallel edges: the one measured
  s.edge(b, c, 50.0, testdata::kResidential);
  s.edge(c, d, 80.0);
  const auto g = s.open(dir);
  const RoutingProfile ev = ev_with_speeds({});

  // b → a and d → a have no edge; the sum goes on past them.
  const std::vector<std::uint32_t> path{a, b, a, b, c, d, a, 9999};
  // Takes u's first out-edge; for b this is the primary edge added first, the same edge the
  // metrics pick when parallel edges join a pair.
  const auto edge_of = [&](std::uint32_t u) { return g->edge(*g->out_edges(u).begin()); };
  const float ab = edge_of(a).length_m;
  const float bc = edge_of(b).length_m;
  const float cd = edge_of(c).length_m;
  // Pairs a→b, b→a, a→b, b→c, c→d, d→a, a→9999 contribute ab, nothing, ab, bc, cd, nothing,
  // nothing; node 9999 lies beyond the four-node graph and adds nothing either. The expectation
  // widens each float length to double and adds from 0.0 in path order, so the sum matches bit for
  // bit.
  EXPECT_EQ(stitch::graph_path_length_m_pub(*g, path),
            ((0.0 + static_cast<double>(ab)) + static_cast<double>(ab)) + static_cast<double>(bc) +
                static_cast<double>(cd));
  // Checks against the nominal lengths, 403.4 m in all, with a tolerance because 123.4 is stored
  // as a float.
  EXPECT_NEAR(stitch::graph_path_length_m_pub(*g, path), 100.0 + 100.0 + 123.4 + 80.0, 1e-3);

  const EvProfile& p = *ev.ev();
  // The energy sum follows the same pairs: the a→b edge twice, then b's first edge and c's edge
  // once each.
  const double energy = static_cast<double>(p.edge_energy(edge_of(a))) * 2 +
                        static_cast<double>(p.edge_energy(edge_of(b))) + static_cast<double>(p.edge_energy(edge_of(c)));
  EXPECT_DOUBLE_EQ(stitch::leg_energy_pub(*g, path, ev), energy);
}

TEST(PathMetrics, TravelTimeTakesTheLargerOfLimitAndClassSpeed) {
  TempDir dir;
  Sketch s;
  const auto a = s.node(0, 0);
  const auto b = s.node(1000, 0);
  const auto c = s.node(2000, 0);
  const auto d = s.node(3000, 0);
  const auto e = s.node(4000, 0);
  const auto f = s.node(5000, 0);
  s.edge(a, b, 1000.0, testdata::kPrimary, 50);   // class 80, limit 50: 80
  s.edge(b, c, 1000.0, testdata::kPrimary, 130);  // class 80, limit 130: 130
  s.edge(c, d, 1000.0, testdata::kPrimary);       // no limit: class speed
  s.edge(d, e, 1000.0, testdata::kResidential);   // class missing from the table: 30
  s.edge(e, f, 1000.0, 14);                       // no class: the "unclassified" entry
  const auto g = s.open(dir);
  const RoutingProfile car = car_fast({{"primary", 80.0f}, {"unclassified", 45.0f}});

  const auto time_of = [&](std::uint32_t u, std::uint32_t w) {
    return stitch::leg_travel_time_pub(*g, std::vector<std::uint32_t>{u, w}, car);
  };
  // Worked example: 80 km/h is 80/3.6 ≈ 22.22 m/s, and 1000 m at that speed is 45 s; the speed
  // limit of 50 loses to the larger class speed. The division is done in float and then widened.
  EXPECT_EQ(time_of(a, b), static_cast<double>(1000.0f / (80.0f / 3.6f)));
  EXPECT_NEAR(time_of(a, b), 45.0, 1e-4);
  EXPECT_EQ(time_of(b, c), static_cast<double>(1000.0f / (130.0f / 3.6f)));
  EXPECT_EQ(time_of(c, d), static_cast<double>(1000.0f / (80.0f / 3.6f)));
  EXPECT_EQ(time_of(d, e), static_cast<double>(1000.0f / (30.0f / 3.6f)));
  EXPECT_EQ(time_of(e, f), static_cast<double>(1000.0f / (45.0f / 3.6f)));

  // Edge times are summed in 64 bits.
  const std::vector<std::uint32_t> all{a, b, c, d, e, f};
  // The path total is the five single-edge times added in path order in double precision.
  EXPECT_EQ(stitch::graph_path_travel_time_s(*g, all, car),
            (((time_of(a, b) + time_of(b, c)) + time_of(c, d)) + time_of(d, e)) + time_of(e, f));

  // The electric vehicle takes the larger speed too.
  const RoutingProfile ev = ev_with_speeds({{"primary", 80.0f}});
  const EvProfile& p = *ev.ev();
  // For the EV the larger speed, 80, is scaled by drive_speed_factor and by 0.95, the band that 80
  // km/h falls into in the band cases below.
  EXPECT_EQ(stitch::leg_travel_time_pub(*g, std::vector<std::uint32_t>{a, b}, ev),
            static_cast<double>(1000.0f / (p.drive_speed_factor * 80.0f * 0.95f / 3.6f)));
}

// speed_kmh is the residential entry of the EV speed table, band is the speed multiplier expected
// for that speed, and delay_factor scales intersection_delay_s.
struct BandCase {
  float speed_kmh;
  float band;
  float delay_factor;
};

class TravelTimeBands : public ::testing::TestWithParam<BandCase> {};

TEST_P(TravelTimeBands, ElectricVehicleBandAndIntersectionDelay) {
  const BandCase bc = GetParam();
  TempDir dir;
  Sketch s;
  const auto u = s.node(0, 0);
  const auto junction = s.node(1000, 0);  // out-degree 3: an intersection
  const auto bend = s.node(0, 1000);      // out-degree 2: no delay
  s.edge(u, junction, 1234.5);
  s.edge(u, bend, 1234.5);
  for (int k = 0; k < 3; ++k) s.edge(junction, s.node(2000, 100.0 * k), 10.0);
  for (int k = 0; k < 2; ++k) s.edge(bend, s.node(100.0 * k, 2000), 10.0);
  const auto g = s.open(dir);
  const RoutingProfile ev = ev_with_speeds({{"residential", bc.speed_kmh}});
  const EvProfile& p = *ev.ev();
  // The expected values below rest on these defaults: a node with out-degree 3 or more counts as
  // an intersection and costs 3 s before scaling.
  ASSERT_EQ(p.intersection_min_out_degree, 3u);
  ASSERT_EQ(p.intersection_delay_s, 3.0f);

  // Expected drive time for 1234.5 m at speed × drive_speed_factor × band, computed in float like
  // the code under test.
  const float t = 1234.5f / (p.drive_speed_factor * bc.speed_kmh * bc.band / 3.6f);
  const float delay = p.intersection_delay_s * bc.delay_factor;
  // Both edges are the same length and class; only the leg ending at junction, whose out-degree is
  // 3, adds the scaled delay. The delay therefore depends on the out-degree of the edge's target
  // node.
  EXPECT_EQ(stitch::leg_travel_time_pub(*g, std::vector<std::uint32_t>{u, junction}, ev),
            static_cast<double>(t) + static_cast<double>(delay));
  EXPECT_EQ(stitch::leg_travel_time_pub(*g, std::vector<std::uint32_t>{u, bend}, ev), static_cast<double>(t));
}

// Each pair of cases sits on either side of a boundary. The band is 1.0 at 100 km/h and above,
// 0.95 from 80, 0.9 from 60, 0.78 from 50, 0.72 from 30 and 0.6 below that. The delay factor is
// 0.5 from 80 km/h up, 1.0 from 50 to 79, and 1.8 below 50.
INSTANTIATE_TEST_SUITE_P(Bands, TravelTimeBands,
                         ::testing::Values(BandCase{130, 1.0f, 0.5f}, BandCase{100, 1.0f, 0.5f},
                                           BandCase{99, 0.95f, 0.5f}, BandCase{90, 0.95f, 0.5f},
                                           BandCase{80, 0.95f, 0.5f}, BandCase{79, 0.9f, 1.0f},
                                           BandCase{60, 0.9f, 1.0f}, BandCase{59, 0.78f, 1.0f},
                                           BandCase{50, 0.78f, 1.0f}, BandCase{49, 0.72f, 1.8f},
                                           BandCase{40, 0.72f, 1.8f}, BandCase{30, 0.72f, 1.8f},
                                           BandCase{29, 0.6f, 1.8f}, BandCase{5, 0.6f, 1.8f}));

TEST(PathMetrics, IntersectionDelaysAtNinetyAndFortyKmh) {
  TempDir dir;
  Sketch s;
  const auto u = s.node(0, 0);
  const auto junction = s.node(1000, 0);
  const auto bend = s.node(0, 1000);
  s.edge(u, junction, 1000.0);
  s.edge(u, bend, 1000.0);
  for (int k = 0; k < 3; ++k) s.edge(junction, s.node(2000, 100.0 * k), 10.0);
  // These two out-edges give bend an out-degree of 2, below the intersection threshold.
  s.edge(bend, u, 1000.0);
  s.edge(bend, junction, 1000.0);
  const auto g = s.open(dir);
  // 90 km/h uses delay factor 0.5, so 3 s × 0.5 = 1.5 s; 40 km/h uses 1.8, so 3 s × 1.8 = 5.4 s.
  for (const auto& [speed, delay] : {std::pair{90.0f, 1.5}, std::pair{40.0f, 5.4}}) {
    const RoutingProfile ev = ev_with_speeds({{"residential", speed}});
    const double into_junction = stitch::leg_travel_time_pub(*g, std::vector<std::uint32_t>{u, junction}, ev);
    const double into_bend = stitch::leg_travel_time_pub(*g, std::vector<std::uint32_t>{u, bend}, ev);
    // Both legs drive 1000 m of the same class, so the difference cancels the drive time and
    // leaves only the intersection delay.
    EXPECT_NEAR(into_junction - into_bend, delay, 1e-6) << speed;
  }
}

// ---------------------------------------------------------------------------
// Joining and loop removal

TEST(Joining, DropsTheSharedNodeOnly) {
  using V = std::vector<std::uint32_t>;
  // The first element of the second list is dropped only when it equals the last element of the
  // first list; otherwise the lists are simply appended, and an empty side passes the other
  // through.
  EXPECT_EQ(stitch::concat_indices(V{1, 2, 3}, V{3, 4}), (V{1, 2, 3, 4}));
  EXPECT_EQ(stitch::concat_indices(V{1, 2}, V{3, 4}), (V{1, 2, 3, 4}));
  EXPECT_EQ(stitch::concat_indices(V{}, V{5}), (V{5}));
  EXPECT_EQ(stitch::concat_indices(V{5}, V{}), (V{5}));
  EXPECT_EQ(stitch::concat_indices(V{}, V{}), (V{}));
  EXPECT_EQ(stitch::concat_indices(V{7}, V{7}), (V{7}));
  EXPECT_EQ(stitch::concat_indices(V{1, 2}, V{2, 2, 3}), (V{1, 2, 2, 3}));  // only one copy is dropped
  EXPECT_EQ(spine_overlay::concat_u32(V{1, 2, 3}, V{3, 4}), (V{1, 2, 3, 4}));

  using O = std::vector<std::int64_t>;
  // The OSM variant follows the same rule on signed ids; -1 and 1 differ, so both are kept.
  EXPECT_EQ(stitch::concat_osm(O{-1, 2, 3}, O{3, -4}), (O{-1, 2, 3, -4}));
  EXPECT_EQ(stitch::concat_osm(O{-1}, O{1}), (O{-1, 1}));
  EXPECT_EQ(spine_overlay::concat_osm(O{}, O{5}), (O{5}));
}

// The rule as stated: cut at the first recurrence three or more positions on, then
// scan again from the start.
void remove_loops_by_rescanning(std::vector<std::uint32_t>& path) {
  // With three or fewer nodes no two positions are three or more apart, so nothing can be cut.
  if (path.size() <= 3) return;
  bool cut = true;
  while (cut) {
    cut = false;
    // Holds the most recent position of each node in the current scan, so the gap is measured from
    // the nearest earlier copy.
    std::unordered_map<std::uint32_t, std::size_t> latest;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const auto it = latest.find(path[i]);
      // A gap of 3 or more means at least two nodes lie between the copies; only those are erased,
      // so both copies stay and the node appears twice in a row.
      if (it != latest.end() && i - it->second >= 3) {
        path.erase(path.begin() + static_cast<std::ptrdiff_t>(it->second) + 1,
                   path.begin() + static_cast<std::ptrdiff_t>(i));
        // Erasing shifts every later position, so the scan restarts from the beginning after each
        // cut.
        cut = true;
        break;
      }
      latest[path[i]] = i;
    }
  }
}

TEST(LoopRemoval, WorkedExamples) {
  using V = std::vector<std::uint32_t>;
  // Trace of the eighth case: 3 recurs at positions 2 and 5, so 4 and 5 are cut, giving 1 2 3 3 6
  // 1 7. Then 1 recurs at positions 0 and 5, so everything between is cut, giving 1 1 7.
  const std::vector<std::pair<V, V>> cases = {
      {{1, 2, 3, 4, 2, 5}, {1, 2, 2, 5}},
      {{1, 2, 1, 3}, {1, 2, 1, 3}},          // recurs two positions later: kept
      {{1, 2, 1}, {1, 2, 1}},                // three nodes: untouched
      {{4, 5, 4}, {4, 5, 4}},
      {{1, 2, 3, 1}, {1, 1}},                // the whole path was a loop
      {{1, 1, 1, 1}, {1, 1, 1, 1}},
      {{9, 1, 2, 3, 1, 4, 5, 6, 4, 7}, {9, 1, 1, 4, 4, 7}},
      {{1, 2, 3, 4, 5, 3, 6, 1, 7}, {1, 1, 7}},  // a later cut reaches back past an earlier one
      {{}, {}},
  };
  // Each case must give the same result from the code under test and from the reference, which
  // pins the reference to the stated rule as well.
  for (const auto& [in, want] : cases) {
    V path = in;
    stitch::remove_path_loops(path);
    EXPECT_EQ(path, want);
    V reference = in;
    remove_loops_by_rescanning(reference);
    EXPECT_EQ(reference, want);
  }
}

TEST(LoopRemoval, AgreesWithRescanningOnRandomPaths) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    // Paths of 0 to 39 nodes drawn from 2 to 13 distinct values, so recurrences at every gap are
    // frequent.
    const std::size_t n = rng() % 40;
    const std::uint32_t alphabet = 2 + rng() % 12;
    std::vector<std::uint32_t> path(n);
    for (auto& v : path) v = rng() % alphabet;
    std::vector<std::uint32_t> fast = path;
    std::vector<std::uint32_t> reference = path;
    stitch::remove_path_loops(fast);
    remove_loops_by_rescanning(reference);
    // Stops at the first disagreement and reports the round; the fixed seed 7 reproduces it.
    ASSERT_EQ(fast, reference) << "round " << round;
  }
}

// ---------------------------------------------------------------------------
// Legs and stitching

TEST(RouteLeg, MeasuresTheSearchedPath) {
  TempDir dir;
  Sketch s;
  const auto a = s.node(0, 0);
  const auto b = s.node(500, 0);
  const auto c = s.node(1000, 0);
  const auto lonely = s.node(0, 3000);
  s.two_way(a, b, 500.0, testdata::kPrimary);
  s.two_way(b, c, 500.0, testdata::kSecondary);
  const auto g = s.open(dir);
  const RoutingProfile ev = ev_with_speeds({});

  // A leg searched with a 1000-step budget and no approach node.
  auto leg = stitch::route_leg(*g, ev, a, c, 1000, std::nullopt);
  ASSERT_TRUE(leg.ok()) << leg.error().joined();
  const auto direct = brevane_routing::router::find_route_with_approach(*g, a, c, ev, 1000, std::nullopt);
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(leg->node_ids, (std::vector<std::uint32_t>{a, b, c}));
  // The leg's cost is the router's own cost, while its metrics are recomputed over the returned
  // path.
  EXPECT_EQ(leg->cost, direct.value().cost);
  EXPECT_EQ(leg->distance_m, stitch::graph_path_length_m_pub(*g, leg->node_ids));
  EXPECT_EQ(leg->energy_wh, stitch::leg_energy(*g, leg->node_ids, ev));
  EXPECT_EQ(leg->time_s, stitch::graph_path_travel_time_s(*g, leg->node_ids, ev));
  EXPECT_NEAR(leg->distance_m, 1000.0, 1e-3);

  // Failures carry the search's display text and nothing else.
  struct Case {
    std::uint32_t from, to;
    std::uint64_t budget;
    std::string want;
  };
  // A node without edges, the first index past the graph, an index far outside it, and a one-step
  // budget, whose step-limit text includes the budget.
  const std::vector<Case> failures = {
      {a, lonely, 1000, kNoRoute},
      {g->node_count(), c, 1000, kNoRoute},
      {a, 0xFFFFFFFFu, 1000, kNoRoute},
      {a, c, 1, RouteFindError::step_limit(1).to_string()},
  };
  for (const Case& f : failures) {
    auto failed = stitch::route_leg(*g, ev, f.from, f.to, f.budget, std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().chain(), std::vector<std::string>{f.want});
  }
  // route_err turns a router error into an error whose chain holds just that error's display text.
  EXPECT_EQ(stitch::route_err(RouteFindError::step_limit(42)).chain(),
            std::vector<std::string>{RouteFindError::step_limit(42).to_string()});
}

// S → P → E, then the link E → X, then X → T. Two turn restrictions (as OSM triples)
// forbid P → E → X and Q → X → T, so legs that approach their start from P and Q
// detour through Q and R; legs searched without approach would not.
struct ApproachNetwork {
  Sketch s;
  std::uint32_t S, P, E, X, Q, T, R;
  std::unique_ptr<MappedGraph> g;
  std::unique_ptr<spine_overlay::SpineOverlay> overlay;

  explicit ApproachNetwork(const TempDir& dir) {
    S = s.node(0, 0);
    P = s.node(100, 0);
    E = s.node(200, 0);
    X = s.node(300, 0);
    Q = s.node(250, 100);
    T = s.node(400, 0);
    R = s.node(350, -100);
    s.edge(S, P, 100);
    s.edge(P, E, 100);
    s.edge(E, X, 100);
    // The detour E→Q→X is 300 m, against 100 m for the direct edge.
    s.edge(E, Q, 150);
    s.edge(Q, X, 150);
    s.edge(X, T, 100);
    s.edge(X, R, 150);
    s.edge(R, T, 150);
    // Forbids turning from P through E onto X, so any leg that starts at E approached from P must
    // go round through Q.
    s.b.add_restriction_triple(s.osm(P), s.osm(E), s.osm(X));
    // Forbids Q→X→T, so a leg starting at X approached from Q must take X→R→T.
    s.b.add_restriction_triple(s.osm(Q), s.osm(X), s.osm(T));
    g = s.open(dir);
    // Two clusters, {S, P, E} and {X, T}, joined by candidate 0, which runs from E to X.
    auto spec = road_sketch::overlay_spec(*g, {{S, P, E}, {X, T}});
    road_sketch::link(spec, 0, 1, E, X);
    overlay = road_sketch::open_overlay(dir, *g, spec);
  }
};

TEST(StitchSpineRoute, ThreeLegsEachApproachingFromThePreviousLeg) {
  TempDir dir;
  ApproachNetwork n(dir);
  ASSERT_TRUE(n.g && n.overlay);
  const auto& g = *n.g;
  const RoutingProfile car = car_short();

  const std::vector<std::uint32_t> clusters{0, 1};
  const std::vector<std::uint32_t> candidates{0};
  // Cluster path {0, 1} with candidate 0 gives three legs: S→E, the link E→X, and X→T.
  auto route = stitch::stitch_spine_route(g, *n.overlay, car, n.S, n.T, clusters, candidates, 10000);
  ASSERT_TRUE(route.ok()) << route.error().joined();

  const std::vector<std::uint32_t> want{n.S, n.P, n.E, n.Q, n.X, n.R, n.T};
  EXPECT_EQ(route->node_ids, want);
  std::vector<std::int64_t> want_osm;
  for (auto v : want) want_osm.push_back(n.s.osm(v));
  EXPECT_EQ(route->osm_node_ids, want_osm);

  // The sums are those of the three legs, in order.
  auto a = stitch::route_leg(g, car, n.S, n.E, 10000, std::nullopt);
  // The link leg starts at E, and P is the node before E on the first leg, so the leg is
  // approached from P.
  auto b = stitch::route_leg(g, car, n.E, n.X, 10000, n.s.osm(n.P));
  // The last leg starts at X, and Q is the node before X on the link leg, so the leg is approached
  // from Q.
  auto c = stitch::route_leg(g, car, n.X, n.T, 10000, n.s.osm(n.Q));
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(b->node_ids, (std::vector<std::uint32_t>{n.E, n.Q, n.X}));
  EXPECT_EQ(route->distance_m, ((0.0 + a->distance_m) + b->distance_m) + c->distance_m);
  EXPECT_EQ(route->cost, ((0.0 + a->cost) + b->cost) + c->cost);
  EXPECT_EQ(route->time_s, ((0.0 + a->time_s) + b->time_s) + c->time_s);
  EXPECT_EQ(route->energy_wh, 0.0);
  // 200 m for S→P→E, 300 m for E→Q→X and 300 m for X→R→T make 800.
  EXPECT_NEAR(route->cost, 800.0, 1e-3);

  // Without the link in between, the same two ends are one leg and no approach.
  auto single = stitch::stitch_spine_route(g, *n.overlay, car, n.E, n.T, std::vector<std::uint32_t>{1}, {}, 10000);
  ASSERT_TRUE(single.ok()) << single.error().joined();
  EXPECT_EQ(single->node_ids, (std::vector<std::uint32_t>{n.E, n.X, n.T}));
  EXPECT_NEAR(single->distance_m, 200.0, 1e-3);
  EXPECT_EQ(single->osm_node_ids, (std::vector<std::int64_t>{n.s.osm(n.E), n.s.osm(n.X), n.s.osm(n.T)}));
}

TEST(StitchSpineRoute, ALinkEnteredWhereThePreviousOneLeftHasNoApproach) {
  // Two links in a row: E → X, then X → T (entered where the first one left).
  TempDir dir;
  ApproachNetwork n(dir);
  ASSERT_TRUE(n.g && n.overlay);
  // Three single-member clusters chained by two candidates, where the second link starts at X, the
  // node where the first one ends.
  auto spec = road_sketch::overlay_spec(*n.g, {{n.S}, {n.X}, {n.T}});
  road_sketch::link(spec, 0, 1, n.E, n.X);
  road_sketch::link(spec, 1, 2, n.X, n.T);
  const auto overlay = road_sketch::open_overlay(dir, *n.g, spec);
  ASSERT_TRUE(overlay);
  auto route = stitch::stitch_spine_route(*n.g, *overlay, car_short(), n.S, n.T, std::vector<std::uint32_t>{0, 1, 2},
                                          std::vector<std::uint32_t>{0, 1}, 10000);
  ASSERT_TRUE(route.ok()) << route.error().joined();
  // Between the links the leg X → X is the single node X, so the second link has no
  // approach and takes the turn Q → X → T that an approach from Q would forbid.
  EXPECT_EQ(route->node_ids, (std::vector<std::uint32_t>{n.S, n.P, n.E, n.Q, n.X, n.T}));
}

TEST(StitchSpineRoute, FailuresAndTheirTexts) {
  TempDir dir;
  ApproachNetwork n(dir);
  ASSERT_TRUE(n.g && n.overlay);
  const auto& g = *n.g;
  auto spec = road_sketch::overlay_spec(g, {{n.S}, {n.X}});
  road_sketch::link(spec, 0, 1, n.E, n.X);
  road_sketch::link(spec, 0, 1, g.node_count() + 3, n.X);  // entry outside the graph
  road_sketch::link(spec, 0, 1, n.T, n.X);                 // exit unreachable from the entry
  const auto overlay = road_sketch::open_overlay(dir, g, spec);
  ASSERT_TRUE(overlay);

  using V = std::vector<std::uint32_t>;
  struct Case {
    V clusters, candidates;
    std::uint32_t end;
    std::uint64_t budget;
    std::string want;
  };
  // There must be exactly one more cluster than there are candidates, and an empty cluster list
  // fails first even when candidates are given. Indices 7 and 3 lie beyond the three candidates.
  // Candidate 1 enters outside the graph, and candidate 2 leaves from T, which has no out-edge. A
  // budget of 2 steps reports the step limit with its budget.
  const std::vector<Case> cases = {
      {{}, {}, n.T, 10000, "empty cluster path"},
      {{}, {0}, n.T, 10000, "empty cluster path"},
      {{0, 1, 1}, {0}, n.T, 10000, "cluster path length 3 does not match 1 hops"},
      {{0}, {0}, n.T, 10000, "cluster path length 1 does not match 1 hops"},
      {{0, 1}, {7}, n.T, 10000, "invalid candidate index 7"},
      {{0, 1, 1}, {0, 3}, n.T, 10000, "invalid candidate index 3"},
      {{0, 1}, {1}, n.T, 10000, kNoRoute},
      {{0, 1}, {2}, n.T, 10000, kNoRoute},
      {{0, 1}, {0}, n.S, 10000, kNoRoute},  // the last leg cannot get back to S
      {{0, 1}, {0}, n.T, 2, RouteFindError::step_limit(2).to_string()},
  };
  for (const Case& c : cases) {
    auto route = stitch::stitch_spine_route(g, *overlay, car_short(), n.S, c.end, c.clusters, c.candidates, c.budget);
    ASSERT_FALSE(route.ok()) << c.want;
    // Each failure carries exactly one message, with no context added by the stitching.
    EXPECT_EQ(route.error().chain(), std::vector<std::string>{c.want});
  }
}

}  // namespace

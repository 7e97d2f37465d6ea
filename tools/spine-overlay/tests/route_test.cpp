/*
 * Tests for the spine overlay's macro router: `candidate_routing_cost`, which picks a candidate
 * link's cost column by profile and blocks it by toll mask, and `macro_dijkstra`, which chains
 * clusters from a start to a goal. Each test gets a fixture that writes a two-node graph into its
 * own temporary directory. Tests then build an overlay spec of clusters, candidates and adjacency
 * rows, write it with the test-data writer and open it against that graph, the way the server
 * opens overlays. The last test checks random overlays against a plain Dijkstra written here.
 */
#include "spine_overlay/route.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "brevane_routing/config.hpp"
#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "testdata/graph_writer.hpp"
#include "testdata/spine_writer.hpp"

namespace {

namespace fs = std::filesystem;
using brevane_routing::graph::MappedGraph;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
using spine_overlay::SpineOverlay;
using spine_overlay::route::candidate_routing_cost;
using spine_overlay::route::macro_dijkstra;
using spine_overlay::route::MacroPath;
using testdata::SpineCandidateSpec;
using testdata::SpineOverlaySpec;

// The value the tests expect for a candidate that cannot be used: an index past the candidate
// count or a toll-blocked link. `reference_cost` also uses it as its "not reached" distance.
constexpr double kUnusable = std::numeric_limits<double>::max();

RoutingProfile shortest_car() { return CarProfile::car_short(); }
// A travel-time car profile; its top speed is 30 km/h (empty speed table).
RoutingProfile fastest_car() { return CarProfile("car-fast", {}, {}, {}, false); }
// An electric-vehicle profile built from the default EV configuration.
RoutingProfile ev() { return EvProfile::from_config(brevane_routing::config::EvConfig::defaults()); }

using TollChoices = std::vector<std::pair<std::string, bool>>;

// Takes the profile by value, so each call sets the avoid flags on a copy and the base profile
// handed in stays untouched for the next case.
RoutingProfile with_tolls(RoutingProfile p, const TollChoices& avoid) {
  for (const auto& [code, flag] : avoid) p.set_avoid_toll(code, flag);
  return p;
}

// Entry node 0 and exit node 1 are the two nodes of the fixture graph. A toll mask of 0 sets no
// country bit, so no toll choice can block the link.
SpineCandidateSpec link(float shortest, float fastest, float ev_cost, std::uint64_t toll = 0) {
  return {.entry_node = 0, .exit_node = 1, .cost_shortest = shortest, .cost_fastest = fastest, .cost_ev = ev_cost,
          .toll_country_mask = toll};
}

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep directories apart when tests run in parallel. Inside it
    // sits a graph of two nodes 0.001° of latitude apart, about 111.2 m, joined by one 1112 dm
    // edge.
    dir_ = fs::temp_directory_path() / ("spine_route_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    testdata::GraphBuilder b;
    b.add_node(48.0, 11.0, 1);
    b.add_node(48.001, 11.0, 2);
    b.add_edge({.source = 0, .target = 1, .length_dm = 1112});
    ASSERT_TRUE(b.write((dir_ / "graph.bin").string()).ok());
    auto g = MappedGraph::open((dir_ / "graph.bin").string());
    ASSERT_TRUE(g.ok()) << g.error().joined();
    graph_ = std::make_unique<MappedGraph>(std::move(g).value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Clusters carry only a centroid and no members. There is one adjacency row per cluster, so
  // `connect` can index the row by its source cluster.
  SpineOverlaySpec spec_with_clusters(const std::vector<std::pair<float, float>>& centroids) const {
    SpineOverlaySpec s;
    s.node_count = graph_->node_count();
    s.edge_count = graph_->edge_count();
    for (auto [lat, lon] : centroids) s.clusters.push_back({lat, lon, {}, {}, {}});
    s.adjacency.resize(centroids.size());
    return s;
  }
  // Adds a candidate from a to b and returns its index.
  static std::uint32_t connect(SpineOverlaySpec& s, std::uint32_t a, std::uint32_t b, SpineCandidateSpec c) {
    s.candidates.push_back(c);
    const auto idx = static_cast<std::uint32_t>(s.candidates.size() - 1);
    s.adjacency[a].push_back({b, idx});
    return idx;
  }

  // Each call rewrites `overlay.bin`, so a test that loads twice sees only the last spec.
  SpineOverlay load(const SpineOverlaySpec& s) {
    const std::string p = (dir_ / "overlay.bin").string();
    EXPECT_TRUE(testdata::write_spine_overlay(p, s).ok());
    auto ov = SpineOverlay::open(p, *graph_);
    EXPECT_TRUE(ov.ok()) << ov.error().joined();
    return std::move(ov).value();
  }

  fs::path dir_;
  std::unique_ptr<MappedGraph> graph_;
};

// The costs are exact in float (1000.5, 61.25, 432.125), so comparing the widened double with
// `EXPECT_EQ` is exact.
TEST_F(RouteTest, CandidateCostTakesTheProfilesColumn) {
  SpineOverlaySpec s = spec_with_clusters({{48.0f, 11.0f}});
  s.candidates = {link(1000.5f, 61.25f, 432.125f), link(1.0f, 2.0f, std::nanf(""))};
  const SpineOverlay ov = load(s);
  EXPECT_EQ(candidate_routing_cost(shortest_car(), ov, 0), 1000.5);
  EXPECT_EQ(candidate_routing_cost(fastest_car(), ov, 0), 61.25);
  EXPECT_EQ(candidate_routing_cost(ev(), ov, 0), 432.125);
  // A NaN column comes back as NaN, not as `kUnusable`. The router has to reject it itself, which
  // `NanAndBlockedCostsNeverRelax` checks.
  EXPECT_TRUE(std::isnan(candidate_routing_cost(ev(), ov, 1)));
  // Indices not below the candidate count are unusable.
  EXPECT_EQ(candidate_routing_cost(ev(), ov, 2), kUnusable);
  EXPECT_EQ(candidate_routing_cost(shortest_car(), ov, 0xFFFFFFFFu), kUnusable);
}

TEST_F(RouteTest, TollMasksBlockOnlyAvoidedCountriesWithABit) {
  constexpr std::uint64_t kDe = 1ull << 4;
  constexpr std::uint64_t kTr = 1ull << 45;
  SpineOverlaySpec s = spec_with_clusters({{48.0f, 11.0f}});
  // Candidate 0 carries only the DE bit and candidate 1 only the TR bit. Candidate 2 is toll-free
  // and serves as the baseline; all three have the same columns.
  s.candidates = {link(10.0f, 20.0f, 30.0f, kDe), link(10.0f, 20.0f, 30.0f, kTr), link(10.0f, 20.0f, 30.0f, 0)};
  const SpineOverlay ov = load(s);

  struct Case {
    const char* name;
    TollChoices avoid;
    bool de_blocked;
    bool tr_blocked;
  };
  // Only an exact two-letter code with a bit blocks anything. Lowercase, unknown and three-letter
  // codes leave every link open.
  const Case cases[] = {
      {"empty map", {}, false, false},
      {"DE avoided", {{"DE", true}}, true, false},
      {"DE allowed", {{"DE", false}}, false, false},
      {"only other countries", {{"AT", true}, {"FR", true}}, false, false},
      {"TR, the highest bit", {{"TR", true}}, false, true},
      {"codes without a bit are ignored", {{"de", true}, {"XX", true}, {"DEU", true}}, false, false},
      {"several", {{"AT", true}, {"DE", true}, {"TR", true}}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const RoutingProfile& base : {shortest_car(), fastest_car(), ev()}) {
      const RoutingProfile p = with_tolls(base, c.avoid);
      // The toll-free link gives the unblocked cost for this profile. An unblocked toll link must
      // match it exactly, and a blocked one must be `kUnusable`.
      const double open_cost = candidate_routing_cost(p, ov, 2);
      EXPECT_NE(open_cost, kUnusable);
      EXPECT_EQ(candidate_routing_cost(p, ov, 0), c.de_blocked ? kUnusable : open_cost);
      EXPECT_EQ(candidate_routing_cost(p, ov, 1), c.tr_blocked ? kUnusable : open_cost);
    }
  }
}

// The overlay has two clusters, so 2 and 0xFFFFFFFF are out of range. Even so, start equal to goal
// yields the one-cluster chain with no candidates.
TEST_F(RouteTest, StartEqualToGoalIsASingleClusterEvenOutOfRange) {
  const SpineOverlay ov = load(spec_with_clusters({{48.0f, 11.0f}, {48.1f, 11.0f}}));
  for (std::uint32_t c : {0u, 1u, 2u, 0xFFFFFFFFu}) {
    auto path = macro_dijkstra(ov, ev(), c, c);
    ASSERT_TRUE(path.has_value()) << c;
    EXPECT_EQ(path->clusters, std::vector<std::uint32_t>{c});
    EXPECT_TRUE(path->candidates.empty());
  }
  // Once the start and goal differ, an out-of-range endpoint on either side gives no path.
  EXPECT_FALSE(macro_dijkstra(ov, ev(), 0, 2).has_value());
  EXPECT_FALSE(macro_dijkstra(ov, ev(), 2, 0).has_value());
  // No link between the two clusters.
  EXPECT_FALSE(macro_dijkstra(ov, ev(), 0, 1).has_value());
}

// Chain costs per column: shortest 200 against 800, fastest 1000 against 200, EV 600 against 500.
// So only the shortest car takes 0 → 1 → 3.
TEST_F(RouteTest, ReturnsTheCheapestChainForTheProfilesColumn) {
  // 0 → 1 → 3 is short but slow; 0 → 2 → 3 is long but fast. All centroids coincide,
  // so the heuristic is zero and only the costs decide.
  SpineOverlaySpec s = spec_with_clusters({{48.0f, 11.0f}, {48.0f, 11.0f}, {48.0f, 11.0f}, {48.0f, 11.0f}});
  const auto a1 = connect(s, 0, 1, link(100, 500, 300));
  const auto a2 = connect(s, 1, 3, link(100, 500, 300));
  const auto b1 = connect(s, 0, 2, link(400, 100, 250));
  const auto b2 = connect(s, 2, 3, link(400, 100, 250));
  const SpineOverlay ov = load(s);

  auto shortest = macro_dijkstra(ov, shortest_car(), 0, 3);
  ASSERT_TRUE(shortest.has_value());
  EXPECT_EQ(shortest->clusters, (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(shortest->candidates, (std::vector<std::uint32_t>{a1, a2}));

  for (const RoutingProfile& p : {fastest_car(), ev()}) {
    auto path = macro_dijkstra(ov, p, 0, 3);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->clusters, (std::vector<std::uint32_t>{0, 2, 3}));
    EXPECT_EQ(path->candidates, (std::vector<std::uint32_t>{b1, b2}));
  }
}

TEST_F(RouteTest, TollBlockedLinksAreRoutedAround) {
  constexpr std::uint64_t kAt = 1ull << 0;
  SpineOverlaySpec s = spec_with_clusters({{48.0f, 11.0f}, {48.0f, 11.1f}, {48.0f, 11.2f}, {48.1f, 11.1f}});
  // Cheap toll chain 0 → 1 → 2, dearer toll-free detour 0 → 3 → 2.
  connect(s, 0, 1, link(10, 10, 10, kAt));
  connect(s, 1, 2, link(10, 10, 10));
  const auto d1 = connect(s, 0, 3, link(50, 50, 50));
  const auto d2 = connect(s, 3, 2, link(50, 50, 50));
  const SpineOverlay ov = load(s);

  // Naming AT with `false` behaves like not naming it: the 20-cost toll chain beats the 100-cost
  // detour.
  auto free = macro_dijkstra(ov, with_tolls(ev(), {{"AT", false}}), 0, 2);
  ASSERT_TRUE(free.has_value());
  EXPECT_EQ(free->clusters, (std::vector<std::uint32_t>{0, 1, 2}));

  // Avoiding AT blocks the first link, leaving only the 0 → 3 → 2 detour.
  auto avoiding = macro_dijkstra(ov, with_tolls(ev(), {{"AT", true}}), 0, 2);
  ASSERT_TRUE(avoiding.has_value());
  EXPECT_EQ(avoiding->clusters, (std::vector<std::uint32_t>{0, 3, 2}));
  EXPECT_EQ(avoiding->candidates, (std::vector<std::uint32_t>{d1, d2}));
}

TEST_F(RouteTest, AGoalReachableOnlyThroughAvoidedTollsIsUnreachable) {
  constexpr std::uint64_t kCh = 1ull << 2;
  SpineOverlaySpec s = spec_with_clusters({{46.0f, 8.0f}, {46.1f, 8.0f}, {46.2f, 8.0f}});
  connect(s, 0, 1, link(10, 10, 10));
  // The only link into cluster 2 carries two bits. The test expects avoiding either CH or GB to
  // cut it, so a single avoided bit is enough to block a link.
  connect(s, 1, 2, link(10, 10, 10, kCh | (1ull << 9)));
  const SpineOverlay ov = load(s);
  EXPECT_TRUE(macro_dijkstra(ov, shortest_car(), 0, 2).has_value());
  EXPECT_FALSE(macro_dijkstra(ov, with_tolls(shortest_car(), {{"CH", true}}), 0, 2).has_value());
  EXPECT_FALSE(macro_dijkstra(ov, with_tolls(ev(), {{"GB", true}}), 0, 2).has_value());
}

TEST_F(RouteTest, OutOfRangeNeighboursAndCandidatesAreAbsorbed) {
  SpineOverlaySpec s = spec_with_clusters({{48.0f, 11.0f}, {48.1f, 11.0f}, {48.2f, 11.0f}});
  const auto good = connect(s, 0, 1, link(10, 10, 10));
  // The overlay has 3 clusters, so neighbours 7 and 0xFFFFFFFF do not exist. Inserting them before
  // the good link makes the search meet them first and skip them.
  s.adjacency[0].insert(s.adjacency[0].begin(), {{7, good}, {0xFFFFFFFFu, good}});  // no such cluster
  // There is only one candidate, so indices 99 and 0xFFFFFFFF are past the end. They leave cluster
  // 2 with no usable way in.
  s.adjacency[1].push_back({2, 99});                                                // no such candidate
  s.adjacency[1].push_back({2, 0xFFFFFFFFu});
  const SpineOverlay ov = load(s);

  auto path = macro_dijkstra(ov, ev(), 0, 1);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->clusters, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(path->candidates, (std::vector<std::uint32_t>{good}));
  EXPECT_FALSE(macro_dijkstra(ov, ev(), 0, 2).has_value());
}

TEST_F(RouteTest, NanAndBlockedCostsNeverRelax) {
  SpineOverlaySpec s = spec_with_clusters({{48.0f, 11.0f}, {48.1f, 11.0f}});
  // The shortest and EV columns are NaN and the fastest is +infinity. No profile may relax across
  // this link, so cluster 1 stays unreached.
  connect(s, 0, 1, link(std::nanf(""), std::numeric_limits<float>::infinity(), std::nanf("")));
  const SpineOverlay ov = load(s);
  EXPECT_FALSE(macro_dijkstra(ov, shortest_car(), 0, 1).has_value());
  EXPECT_FALSE(macro_dijkstra(ov, fastest_car(), 0, 1).has_value());
  EXPECT_FALSE(macro_dijkstra(ov, ev(), 0, 1).has_value());
}

TEST_F(RouteTest, HeuristicIsCentroidDistanceScaledByProfile) {
  // Goal 3 at the origin; the cheap way 0 → 1 → 3 leads through cluster 1, whose
  // centroid lies 1.1 km from the goal; the dear way 0 → 2 → 3 through cluster 2,
  // 111 m from it. In metres (shortest car, electric vehicle) cluster 1's estimate
  // is too high to expand before the goal is reached the dear way; divided by the
  // fastest car's 8.33 m/s it is low enough, and the cheap way wins.
  SpineOverlaySpec s = spec_with_clusters({{0.0f, 0.002f}, {0.0f, 0.01f}, {0.0f, 0.001f}, {0.0f, 0.0f}});
  // Cheap chain total 200, dear chain 300. At latitude 0, 0.01° of longitude is about 1112 m and
  // 0.001° about 111 m. In metres, cluster 1's key is 100 + 1112 = 1212, above 300, so the goal is
  // settled the dear way first. Divided by 8.33 m/s it is 100 + 133.5 = 233.5, below 300, so
  // cluster 1 is expanded and the goal settles at 200.
  const auto cheap1 = connect(s, 0, 1, link(100, 100, 100));
  const auto cheap2 = connect(s, 1, 3, link(100, 100, 100));
  const auto dear1 = connect(s, 0, 2, link(150, 150, 150));
  const auto dear2 = connect(s, 2, 3, link(150, 150, 150));
  const SpineOverlay ov = load(s);

  for (const RoutingProfile& p : {shortest_car(), ev()}) {
    auto path = macro_dijkstra(ov, p, 0, 3);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->candidates, (std::vector<std::uint32_t>{dear1, dear2}));
  }
  auto fast = macro_dijkstra(ov, fastest_car(), 0, 3);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(fast->clusters, (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(fast->candidates, (std::vector<std::uint32_t>{cheap1, cheap2}));
}

TEST_F(RouteTest, NegativeCostCycleEndsTheSearchWithoutAChain) {
  SpineOverlaySpec s = spec_with_clusters({{48.0f, 11.0f}, {48.0f, 11.0f}, {48.0f, 11.0f}, {48.0f, 11.0f}});
  connect(s, 0, 1, link(1, 1, 1));
  // The loop 1 → 2 → 1 lowers the cost by 4 on each turn. Cluster 3 has no incoming link, so the
  // search has to stop on its own and report no chain.
  connect(s, 1, 2, link(-5, -5, -5));
  connect(s, 2, 1, link(1, 1, 1));
  const SpineOverlay ov = load(s);
  EXPECT_FALSE(macro_dijkstra(ov, ev(), 0, 3).has_value());
}

TEST_F(RouteTest, CrossesASyntheticNetworkCornerToCorner) {
  // A 40 × 40 generated network whose overlay groups nodes into clusters 0.02° wide. The check is
  // structural: each chosen candidate must enter in the cluster before it and leave in the cluster
  // after it.
  testdata::GraphBuilder g = testdata::synthetic_network({.rows = 40, .cols = 40, .seed = 3});
  ASSERT_TRUE(g.write((dir_ / "synthetic.bin").string()).ok());
  auto graph = MappedGraph::open((dir_ / "synthetic.bin").string());
  ASSERT_TRUE(graph.ok()) << graph.error().joined();
  const SpineOverlaySpec s = testdata::synthetic_overlay(g, {.cluster_size_deg = 0.02});
  ASSERT_TRUE(testdata::write_spine_overlay((dir_ / "synthetic-overlay.bin").string(), s).ok());
  auto ov = SpineOverlay::open((dir_ / "synthetic-overlay.bin").string(), *graph);
  ASSERT_TRUE(ov.ok()) << ov.error().joined();

  const std::uint32_t last = ov->cluster_count - 1;
  for (const RoutingProfile& p : {shortest_car(), fastest_car(), ev()}) {
    auto path = macro_dijkstra(*ov, p, 0, last);
    ASSERT_TRUE(path.has_value());
    ASSERT_EQ(path->clusters.front(), 0u);
    ASSERT_EQ(path->clusters.back(), last);
    ASSERT_EQ(path->candidates.size() + 1, path->clusters.size());
    for (std::size_t i = 0; i < path->candidates.size(); ++i) {
      const auto& cand = ov->candidates[path->candidates[i]];
      EXPECT_EQ(ov->node_cluster.find(cand.entry_node), path->clusters[i]);
      EXPECT_EQ(ov->node_cluster.find(cand.exit_node), path->clusters[i + 1]);
    }
  }
}

// Plain Dijkstra over the clusters, for the cost of the cheapest chain.
double reference_cost(const SpineOverlaySpec& s, const RoutingProfile& p, const SpineOverlay& ov, std::uint32_t from,
                      std::uint32_t to) {
  // An O(n²) scan replaces the heap, and `kUnusable` plays infinity. Ties go to the lowest index,
  // and the search stops when the best unsettled distance is still `kUnusable`.
  std::vector<double> dist(s.clusters.size(), kUnusable);
  std::vector<bool> done(s.clusters.size(), false);
  dist[from] = 0.0;
  for (;;) {
    std::uint32_t u = 0;
    double du = kUnusable;
    for (std::uint32_t v = 0; v < dist.size(); ++v) {
      if (!done[v] && dist[v] < du) du = dist[u = v];
    }
    if (du == kUnusable) return kUnusable;
    if (u == to) return du;
    done[u] = true;
    // A NaN cost leaves the distance as it was, because `std::min` keeps its first argument when
    // the comparison is false. Adding `kUnusable` to a small distance rounds back to `kUnusable`.
    // Blocked and NaN links therefore never improve a distance here, just as the router is
    // expected to behave.
    for (const auto& l : s.adjacency[u]) dist[l.neighbour] = std::min(dist[l.neighbour], du + candidate_routing_cost(p, ov, l.candidate));
  }
}

TEST_F(RouteTest, ChainsAreOptimalWhenTheHeuristicIsZero) {
  // Identical centroids make A* a Dijkstra: random overlays with parallel links,
  // re-improved clusters and stale heap entries must still give the optimum.
  std::mt19937 rng(12345);
  for (int round = 0; round < 20; ++round) {
    // Between 5 and 34 clusters with three links per cluster. Random endpoints give self-loops,
    // parallel links and clusters that get improved more than once.
    const std::uint32_t c = 5 + rng() % 30;
    SpineOverlaySpec s = spec_with_clusters(std::vector<std::pair<float, float>>(c, {47.5f, 9.5f}));
    const std::uint32_t links = c * 3;
    for (std::uint32_t i = 0; i < links; ++i) {
      // Integer costs up to 100, times 2 and 3 in the other columns, sum exactly in double. That
      // lets `EXPECT_EQ` compare sums whatever order they are added in.
      const float cost = static_cast<float>(1 + rng() % 100);
      // About one link in five carries toll bit 8, and the second profile avoids FR tolls.
      connect(s, rng() % c, rng() % c, link(cost, cost * 2, cost * 3, (rng() % 5 == 0) ? 1ull << 8 : 0));
    }
    const SpineOverlay ov = load(s);
    for (const RoutingProfile& p : {shortest_car(), with_tolls(ev(), {{"FR", true}})}) {
      for (std::uint32_t q = 0; q < 10; ++q) {
        const std::uint32_t a = rng() % c, b = rng() % c;
        const double want = reference_cost(s, p, ov, a, b);
        auto path = macro_dijkstra(ov, p, a, b);
        // A chain must exist exactly when the reference search reaches the goal.
        ASSERT_EQ(path.has_value(), want != kUnusable) << round << ": " << a << " -> " << b;
        if (!path) continue;
        // The chain is connected through the adjacency and sums to the optimum.
        ASSERT_EQ(path->clusters.front(), a);
        ASSERT_EQ(path->clusters.back(), b);
        ASSERT_EQ(path->candidates.size() + 1, path->clusters.size());
        double sum = 0.0;
        for (std::size_t i = 0; i < path->candidates.size(); ++i) {
          bool linked = false;
          // Parallel links make matching the neighbour alone too weak. The chosen candidate must
          // be the one named in that exact adjacency entry.
          for (const auto& l : ov.macro_adjacency(path->clusters[i])) {
            linked |= l.neighbour == path->clusters[i + 1] && l.candidate == path->candidates[i];
          }
          ASSERT_TRUE(linked);
          sum += candidate_routing_cost(p, ov, path->candidates[i]);
        }
        EXPECT_EQ(sum, want);
      }
    }
  }
}

}  // namespace

#include "brevane_routing/router.hpp"

#include <gtest/gtest.h>

#include "support/cancel.hpp"

#include <bit>
#include <cstring>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <queue>
#include <iomanip>
#include <random>
#include <thread>

#include "brevane_routing/route_query.hpp"
#include "plain_search.hpp"
#include "../src/search_common.hpp"

#include "support/geo.hpp"
#include "testdata/graph_writer.hpp"

using brevane_routing::graph::MappedGraph;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
using brevane_routing::router::RouteFindError;
using brevane_routing::router::RouteOutcome;
namespace router = brevane_routing::router;

namespace {

std::string temp_path(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / "torvo_router_tests";
  std::filesystem::create_directories(dir);
  return (dir / (name + "_" + std::to_string(::getpid()) + ".bin")).string();
}

// A small hand-made network: nodes on a local plane (metres east/north of a
// reference point), edges with lengths in metres (car-short cost = length).
struct Sketch {
  testdata::GraphBuilder b;
  std::uint32_t node(double east_m, double north_m) {
    const double lat = 48.0 + north_m / 111195.0;
    const double lon = 11.0 + east_m / (111195.0 * std::cos(48.0 * support::geo::kDegToRad));
    return b.add_node(lat, lon, 9000 + b.node_count());
  }
  std::uint32_t edge(std::uint32_t from, std::uint32_t to, double length_m) {
    const auto id = b.add_edge({.source = from, .target = to});
    b.set_length_m(id, length_m);
    return id;
  }
  std::int64_t osm(std::uint32_t v) { return b.nodes()[v].osm_id; }
  // `damage`, when given, changes the file image before it is written.
  MappedGraph open(const std::string& name, const std::function<void(testdata::GraphImage&)>& damage = {}) {
    const std::string path = temp_path(name);
    support::Status st = support::Status{};
    if (damage) {
      testdata::GraphImage image = b.build();
      damage(image);
      st = image.write(path);
    } else {
      st = b.write(path);
    }
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().joined());
    auto g = MappedGraph::open(path);
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().joined());
    std::filesystem::remove(path);
    return std::move(g).value();
  }
};

const RoutingProfile& car_short() {
  static const RoutingProfile p{CarProfile::car_short()};
  return p;
}

std::vector<std::uint32_t> path_of(const RouteOutcome& r) { return r.ok() ? r.value().nodes : std::vector<std::uint32_t>{}; }

}  // namespace

TEST(RouteFindError, DisplayTexts) {
  EXPECT_EQ(RouteFindError::no_route().to_string(),
            "No drivable route found between these points on the loaded map (disconnected network or impassable "
            "roads).");
  EXPECT_EQ(RouteFindError::step_limit(3000000).to_string(),
            "Route search hit the step budget (3000000). The trip may be too long for this limit\u2014try "
            "increasing MaxSteps or splitting into shorter legs.");
}

// The same small network with no restrictions, with an unrelated pair, and with an
// unrelated triple, so each search variant runs on it.
class EveryVariant : public ::testing::TestWithParam<int> {
 protected:
  MappedGraph build(Sketch& s, const std::string& name) {
    if (GetParam() == 1) s.b.add_restriction_pair(0, 1);
    if (GetParam() == 2) s.b.add_restriction_triple(1, 2, 3);
    return s.open(name + std::to_string(GetParam()));
  }
};

TEST_P(EveryVariant, StartEqualsEndIsOneNodeOneStep) {
  Sketch s;
  auto a = s.node(0, 0), b = s.node(100, 0);
  s.edge(a, b, 100);
  s.edge(b, a, 100);
  auto g = build(s, "same");
  auto r = router::find_route_with_approach(g, a, a, car_short(), 10, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().nodes, std::vector<std::uint32_t>{a});
  EXPECT_EQ(r.value().cost, 0.0);
  EXPECT_EQ(r.value().steps, 1u);
}

TEST_P(EveryVariant, BudgetZero) {
  Sketch s;
  auto a = s.node(0, 0), b = s.node(100, 0);
  s.edge(a, b, 100);
  auto g = build(s, "budget0");
  auto other = router::find_route_with_approach(g, a, b, car_short(), 0, std::nullopt);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), RouteFindError::step_limit(0));
  auto same = router::find_route_with_approach(g, a, a, car_short(), 0, std::nullopt);
  if (GetParam() == 0) {
    // The bidirectional search stops on the budget, then finds the start labelled forward.
    ASSERT_TRUE(same.ok());
    EXPECT_EQ(same.value().nodes, std::vector<std::uint32_t>{a});
    EXPECT_EQ(same.value().steps, 0u);
  } else {
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error(), RouteFindError::step_limit(0));
  }
}

TEST_P(EveryVariant, CheapestPathAndImpassableToll) {
  Sketch s;
  auto a = s.node(0, 0), b = s.node(500, 300), c = s.node(500, -300), d = s.node(1000, 0);
  s.edge(a, b, 600);
  s.edge(b, d, 600);
  s.edge(a, c, 700);
  auto cd = s.edge(c, d, 700);
  s.b.edge(cd).country = testdata::country_byte("AT");
  auto g = build(s, "cheap");
  auto r = router::find_route_with_approach(g, a, d, car_short(), 1000, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().nodes, (std::vector<std::uint32_t>{a, b, d}));
  EXPECT_NEAR(r.value().cost, 1200.0, 1e-3);

  // Only the toll road reaches e; avoiding tolls in AT leaves no route at all.
  Sketch t;
  auto x = t.node(0, 0), y = t.node(800, 0);
  auto xy = t.edge(x, y, 800);
  t.b.edge(xy).country = testdata::country_byte("AT");
  t.b.edge(xy).flags = testdata::kFlagToll;
  auto g2 = build(t, "toll");
  RoutingProfile avoid{CarProfile::car_short()};
  avoid.set_avoid_toll("AT", true);
  auto blocked = router::find_route_with_approach(g2, x, y, avoid, 1000, std::nullopt);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), RouteFindError::no_route());
  EXPECT_TRUE(router::find_route_with_approach(g2, x, y, car_short(), 1000, std::nullopt).ok());
}

TEST_P(EveryVariant, UnreachableEndIsNoRoute) {
  Sketch s;
  auto a = s.node(0, 0), b = s.node(100, 0), c = s.node(200, 0), d = s.node(300, 0);
  s.edge(a, b, 100);
  s.edge(b, a, 100);
  s.edge(d, c, 100);
  auto g = build(s, "unreach");
  auto r = router::find_route_with_approach(g, a, c, car_short(), 1'000'000, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), RouteFindError::no_route());
}

INSTANTIATE_TEST_SUITE_P(Router, EveryVariant, ::testing::Values(0, 1, 2));

// b has a way back to a (a U-turn), on to c, and in the "busy" case a third way to d.
struct Junction {
  Sketch s;
  std::uint32_t a, b, c, d, z;
  std::uint32_t ab, ba, bc, bd, dc;
  explicit Junction(bool busy) {
    a = s.node(0, 0);
    b = s.node(100, 0);
    c = s.node(200, 0);
    d = s.node(150, 80);
    z = s.node(100, -300);  // never connected to b
    ab = s.edge(a, b, 100);
    ba = s.edge(b, a, 100);
    bc = s.edge(b, c, 100);
    bd = busy ? s.edge(b, d, 100) : s.edge(a, d, 190);
    dc = s.edge(d, c, 100);
  }
};

TEST(EdgeBasedSearch, UTurnPenaltyOnlyAtBusyJunctions) {
  for (bool busy : {true, false}) {
    Junction j(busy);
    j.s.b.add_restriction_pair(j.dc, j.ab);  // unrelated pair: selects the edge-based search
    auto g = j.s.open(busy ? "uturn3" : "uturn2");
    // Arriving at b from a and heading back to a is a full reversal.
    auto r = router::find_route_with_approach(g, j.b, j.a, car_short(), 100, j.s.osm(j.a));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().nodes, (std::vector<std::uint32_t>{j.b, j.a}));
    EXPECT_NEAR(r.value().cost, busy ? 600.0 : 100.0, 1e-3) << "busy=" << busy;
  }
  EXPECT_DOUBLE_EQ(router::turn_angle_deg(48.0, 11.0, 48.001, 11.0, 48.0, 11.0), 180.0);
  EXPECT_NEAR(router::turn_angle_deg(48.0, 11.0, 48.001, 11.0, 48.002, 11.0), 0.0, 1e-9);
}

TEST(EdgeBasedSearch, RestrictionsAtTheStartFollowTheApproach) {
  Junction j(true);
  j.s.b.add_restriction_pair(j.s.b.edge_index(j.ab), j.s.b.edge_index(j.bc));  // no a → b → c
  auto g = j.s.open("startpair");
  const auto direct = std::vector<std::uint32_t>{j.b, j.c};
  const auto around = std::vector<std::uint32_t>{j.b, j.d, j.c};
  // Coming from a, the pair forbids b → c.
  EXPECT_EQ(path_of(router::find_route_with_approach(g, j.b, j.c, car_short(), 100, j.s.osm(j.a))), around);
  // Without the approach, or with an approach that has no edge into b, the pair does not apply.
  EXPECT_EQ(path_of(router::find_route_with_approach(g, j.b, j.c, car_short(), 100, std::nullopt)), direct);
  EXPECT_EQ(path_of(router::find_route_with_approach(g, j.b, j.c, car_short(), 100, j.s.osm(j.z))), direct);
}

TEST(EdgeBasedSearch, TripleAtTheStartAppliesWithApproachEvenWithoutItsEdge) {
  Junction j(true);
  j.s.b.add_restriction_pair(j.s.b.edge_index(j.dc), j.s.b.edge_index(j.ab));  // unrelated
  j.s.b.add_restriction_triple(j.s.osm(j.z), j.s.osm(j.b), j.s.osm(j.c));
  auto g = j.s.open("starttriple");
  EXPECT_EQ(path_of(router::find_route_with_approach(g, j.b, j.c, car_short(), 100, j.s.osm(j.z))),
            (std::vector<std::uint32_t>{j.b, j.d, j.c}));
  EXPECT_EQ(path_of(router::find_route_with_approach(g, j.b, j.c, car_short(), 100, std::nullopt)),
            (std::vector<std::uint32_t>{j.b, j.c}));
}

TEST(EdgeBasedSearch, TripleOnTheWayIsRefused) {
  Junction j(true);
  j.s.b.add_restriction_pair(j.s.b.edge_index(j.dc), j.s.b.edge_index(j.ab));
  j.s.b.add_restriction_triple(j.s.osm(j.a), j.s.osm(j.b), j.s.osm(j.c));
  auto g = j.s.open("waytriple");
  EXPECT_EQ(path_of(router::find_route_with_approach(g, j.a, j.c, car_short(), 100, std::nullopt)),
            (std::vector<std::uint32_t>{j.a, j.b, j.d, j.c}));
}

TEST(TripleSearch, ApproachTripleRefusesOnlyTheFirstEdge) {
  Junction j(true);
  j.s.b.add_restriction_triple(j.s.osm(j.a), j.s.osm(j.b), j.s.osm(j.c));
  auto g = j.s.open("triples");
  ASSERT_TRUE(g.restriction_pairs().empty());
  EXPECT_EQ(path_of(router::find_route_with_approach(g, j.b, j.c, car_short(), 100, j.s.osm(j.a))),
            (std::vector<std::uint32_t>{j.b, j.d, j.c}));
  EXPECT_EQ(path_of(router::find_route_with_approach(g, j.b, j.c, car_short(), 100, std::nullopt)),
            (std::vector<std::uint32_t>{j.b, j.c}));
  // On the way a → b → c the triple holds as well; no turn penalty in this search.
  auto r = router::find_route_with_approach(g, j.a, j.c, car_short(), 100, std::nullopt);
  EXPECT_EQ(path_of(r), (std::vector<std::uint32_t>{j.a, j.b, j.d, j.c}));
  EXPECT_NEAR(r.value().cost, 300.0, 1e-3);
}

TEST(BidirectionalSearch, BudgetOutcomes) {
  Sketch s;
  auto a = s.node(0, 0), b = s.node(1000, 0);
  s.edge(a, b, 1200);
  auto g = s.open("bidibudget");
  // One step: the forward side labels b, there is no meeting yet: forward-only path.
  auto one = router::find_route_with_approach(g, a, b, car_short(), 1, std::nullopt);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value().nodes, (std::vector<std::uint32_t>{a, b}));
  EXPECT_NEAR(one.value().cost, 1200.0, 1e-3);
  EXPECT_EQ(one.value().steps, 1u);
  // Two steps: the backward side settles b, which the forward side labelled: a meeting.
  auto two = router::find_route_with_approach(g, a, b, car_short(), 2, std::nullopt);
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two.value().nodes, (std::vector<std::uint32_t>{a, b}));
  EXPECT_NEAR(two.value().cost, 1200.0, 1e-3);
  EXPECT_EQ(two.value().steps, 2u);
  // Nothing reached either way within the budget: the step-limit error carries the budget.
  Sketch t;
  auto p = t.node(0, 0), q = t.node(1000, 0), r = t.node(2000, 0), u = t.node(3000, 0);
  t.edge(p, q, 1000);
  t.edge(q, r, 1000);
  t.edge(r, u, 1000);
  auto g2 = t.open("bidibudget2");
  auto cut = router::find_route_with_approach(g2, p, u, car_short(), 2, std::nullopt);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), RouteFindError::step_limit(2));
}

// Plain Dijkstra over out-edges, for comparison.
double dijkstra(const MappedGraph& g, const RoutingProfile& profile, std::uint32_t s, std::uint32_t t) {
  std::vector<double> dist(g.node_count(), std::numeric_limits<double>::infinity());
  using E = std::pair<double, std::uint32_t>;
  std::priority_queue<E, std::vector<E>, std::greater<>> q;
  dist[s] = 0;
  q.push({0, s});
  while (!q.empty()) {
    auto [d, u] = q.top();
    q.pop();
    if (d > dist[u]) continue;
    if (u == t) return d;
    for (auto j : g.out_edges(u)) {
      const auto e = g.edge(j);
      const float c = profile.edge_cost(e);
      if (c >= std::numeric_limits<float>::max()) continue;
      if (d + c < dist[e.target]) {
        dist[e.target] = d + c;
        q.push({d + c, e.target});
      }
    }
  }
  return std::numeric_limits<double>::infinity();
}

TEST(BidirectionalSearch, ACancelledCallerStopsTheSearchWithinAFewThousandRemovals) {
  // A road of 20,000 nodes: the search from one end to the other removes every node.
  Sketch s;
  const int n = 20'000;
  for (int i = 0; i < n; ++i) s.node(i * 100.0, 0);
  for (int i = 0; i + 1 < n; ++i) {
    s.edge(i, i + 1, 100);
    s.edge(i + 1, i, 100);
  }
  auto g = s.open("long_road");
  const std::uint32_t last = n - 1;
  const auto plain = router::find_route_with_approach(g, 0, last, car_short(), 10'000'000, std::nullopt);
  ASSERT_TRUE(plain.ok());
  ASSERT_GT(plain.value().steps, 8192u);
  support::CancelSource source;
  {
    support::CancelScope scope(source.token());  // not cancelled: the same route, step for step
    const auto r = router::find_route_with_approach(g, 0, last, car_short(), 10'000'000, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().nodes, plain.value().nodes);
    EXPECT_EQ(r.value().steps, plain.value().steps);
  }
  source.cancel();
  support::CancelScope scope(source.token());
  const auto r = router::find_route_with_approach(g, 0, last, car_short(), 10'000'000, std::nullopt);
  EXPECT_FALSE(r.ok());
}

TEST(BidirectionalSearch, MatchesPlainDijkstraOnRandomGraphs) {
  const RoutingProfile ev{EvProfile::from_config(brevane_routing::config::EvConfig::defaults())};
  std::mt19937_64 rng(7);
  int compared = 0, unreachable = 0;
  for (int round = 0; round < 12; ++round) {
    Sketch s;
    const int n = 80;
    std::uniform_real_distribution<double> pos(0, 5000), stretch(1.0, 1.6);
    std::uniform_int_distribution<int> pick(0, n - 1), cls(0, 13);
    std::vector<std::pair<double, double>> xy;
    for (int i = 0; i < n; ++i) {
      xy.push_back({pos(rng), pos(rng)});
      s.node(xy.back().first, xy.back().second);
    }
    for (int k = 0; k < 3 * n; ++k) {
      const int u = pick(rng), v = pick(rng);
      if (u == v) continue;
      // Lengths never undercut the straight line, so the heuristic stays a lower bound.
      const double straight = std::hypot(xy[u].first - xy[v].first, xy[u].second - xy[v].second);
      const auto id = s.edge(u, v, std::ceil(straight * stretch(rng) + 5.0));
      s.b.edge(id).road_class = static_cast<std::uint8_t>(cls(rng));
    }
    auto g = s.open("random" + std::to_string(round));
    for (const RoutingProfile* profile : {&car_short(), &ev}) {
      for (int q = 0; q < 25; ++q) {
        const auto a = static_cast<std::uint32_t>(pick(rng)), b = static_cast<std::uint32_t>(pick(rng));
        const double expected = dijkstra(g, *profile, a, b);
        auto r = router::find_route_with_approach(g, a, b, *profile, 10'000'000, std::nullopt);
        if (std::isinf(expected)) {
          ASSERT_FALSE(r.ok());
          EXPECT_EQ(r.error(), RouteFindError::no_route());
          ++unreachable;
          continue;
        }
        ASSERT_TRUE(r.ok()) << a << "->" << b;
        EXPECT_NEAR(r.value().cost, expected, 1e-6 * std::max(1.0, expected));
        EXPECT_EQ(r.value().nodes.front(), a);
        EXPECT_EQ(r.value().nodes.back(), b);
        // The path's own cost adds up to the reported cost.
        double sum = 0;
        for (size_t i = 0; i + 1 < r.value().nodes.size(); ++i) {
          double best = std::numeric_limits<double>::infinity();
          for (auto j : g.out_edges(r.value().nodes[i])) {
            const auto e = g.edge(j);
            if (e.target == r.value().nodes[i + 1]) best = std::min<double>(best, profile->edge_cost(e));
          }
          sum += best;
        }
        EXPECT_NEAR(sum, r.value().cost, 1e-6 * std::max(1.0, expected));
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 300);
  EXPECT_GT(unreachable + compared, 500);
}

// ---------------------------------------------------------------------------
// The query objects against the searches as first written.

namespace {

// A random network: nodes over 5 km × 5 km, edges never shorter than the straight line,
// some of them two-way (U-turns), random classes, elevations and limits, toll roads in
// AT, and turn restrictions between consecutive edges: `pairs` and/or `triples`.
struct RandomNetwork {
  MappedGraph g;
  std::vector<std::vector<std::uint32_t>> in_neighbours;
};

RandomNetwork random_network(std::mt19937_64& rng, const std::string& name, bool pairs, bool triples,
                             const std::function<void(testdata::GraphImage&)>& damage = {}) {
  Sketch s;
  const int n = 80;
  std::uniform_real_distribution<double> pos(0, 5000), stretch(1.0, 1.6);
  std::uniform_int_distribution<int> pick(0, n - 1), cls(0, 13), pct(0, 99);
  std::vector<std::pair<double, double>> xy;
  for (int i = 0; i < n; ++i) {
    xy.push_back({pos(rng), pos(rng)});
    s.node(xy.back().first, xy.back().second);
  }
  struct Added {
    std::uint32_t u, v, id;
  };
  std::vector<Added> added;
  std::vector<std::vector<std::uint32_t>> in(n);
  auto add = [&](int u, int v, double length, std::uint8_t road_class) {
    const auto id = s.edge(u, v, length);
    auto& e = s.b.edge(id);
    e.road_class = road_class;
    if (pct(rng) < 30) e.maxspeed_kmh = static_cast<std::uint8_t>(20 + 10 * (pct(rng) % 11));
    if (pct(rng) < 15) {
      e.country = testdata::country_byte("AT");
      if (pct(rng) < 50) e.flags |= testdata::kFlagToll;
    }
    if (pct(rng) < 70) {
      e.flags |= testdata::kFlagElevation;
      e.elev_from_dm = static_cast<std::uint16_t>(4000 + pct(rng) * 20);
      e.elev_to_dm = static_cast<std::uint16_t>(4000 + pct(rng) * 20);
    }
    added.push_back({static_cast<std::uint32_t>(u), static_cast<std::uint32_t>(v), id});
    in[v].push_back(static_cast<std::uint32_t>(u));
  };
  for (int k = 0; k < 2 * n; ++k) {
    const int u = pick(rng), v = pick(rng);
    if (u == v) continue;
    const double straight = std::hypot(xy[u].first - xy[v].first, xy[u].second - xy[v].second);
    const double length = std::ceil(straight * stretch(rng) + 5.0);
    const auto road_class = static_cast<std::uint8_t>(cls(rng));
    add(u, v, length, road_class);
    if (pct(rng) < 50) add(v, u, length, road_class);
  }
  const std::size_t edges = added.size();
  for (std::size_t k = 0; k < edges / 3; ++k) {
    const Added& a = added[std::uniform_int_distribution<std::size_t>(0, edges - 1)(rng)];
    std::vector<const Added*> next;
    for (const Added& b : added) {
      if (b.u == a.v) next.push_back(&b);
    }
    if (next.empty()) continue;
    const Added& b = *next[std::uniform_int_distribution<std::size_t>(0, next.size() - 1)(rng)];
    if (pairs && (!triples || k % 2 == 0)) {
      s.b.add_restriction_pair(s.b.edge_index(a.id), s.b.edge_index(b.id));
    } else if (triples) {
      s.b.add_restriction_triple(s.osm(a.u), s.osm(a.v), s.osm(b.v));
    }
  }
  return RandomNetwork{s.open(name, damage), std::move(in)};
}

void expect_same(const RouteOutcome& got, const RouteOutcome& want, const std::string& what) {
  ASSERT_EQ(got.ok(), want.ok()) << what;
  if (!want.ok()) {
    EXPECT_EQ(got.error(), want.error()) << what;
    return;
  }
  EXPECT_EQ(got.value().nodes, want.value().nodes) << what;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got.value().cost), std::bit_cast<std::uint64_t>(want.value().cost)) << what;
  EXPECT_EQ(got.value().steps, want.value().steps) << what;
}

}  // namespace

// The edge-based search decides most U-turn tests from direction vectors and asks the
// exact bearings only close to the limit. Junctions whose turn lies within a few
// millionths of a degree of 150 degrees (found by moving one node by float steps), and
// others spread around the limit, short and long ways, near the pole and across the
// date line: the penalty falls exactly where the exact bearings put it.
TEST(EdgeBasedSearch, UTurnTestAtTheLimitAgreesWithTheExactBearings) {
  std::mt19937_64 rng(150);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int near_limit = 0, penalised = 0, checked = 0;
  for (int round = 0; round < 400; ++round) {
    const bool pole = round % 10 == 0, date_line = round % 10 == 1;
    const double lat_b = pole ? 89.9 : -60.0 + 120.0 * unit(rng);
    const double lon_b = date_line ? 179.9999 : -170.0 + 340.0 * unit(rng);
    const double len_in = std::pow(10.0, 0.5 + 4.0 * unit(rng));  // 3 m to 30 km
    const double len_out = std::pow(10.0, 0.5 + 4.0 * unit(rng));
    const double theta_in = 2.0 * M_PI * unit(rng);
    const double turn = (150.0 + (unit(rng) - 0.5) * (round % 2 ? 0.02 : 4.0)) * support::geo::kDegToRad;
    const double m_per_deg = 111195.0;
    const auto offset = [&](double lat, double lon, double bearing, double metres) {
      return std::pair{lat + metres * std::cos(bearing) / m_per_deg,
                       lon + metres * std::sin(bearing) / (m_per_deg * std::cos(lat * support::geo::kDegToRad))};
    };
    // a lies behind b on the way in; c is reached by turning `turn` away from straight on.
    const auto [lat_a, lon_a] = offset(lat_b, lon_b, theta_in + M_PI, len_in);
    auto [lat_c, lon_c] = offset(lat_b, lon_b, theta_in + (unit(rng) < 0.5 ? turn : -turn), len_out);
    const auto angle = [&](double lc, double oc) {
      const auto f = [](double v) { return static_cast<double>(static_cast<float>(v)); };
      return router::turn_angle_deg(f(lat_a), f(lon_a), f(lat_b), f(lon_b), f(lc), f(oc));
    };
    // Every other round: the float position of c nearest to the limit among a few steps.
    if (round % 2) {
      float best_lat = static_cast<float>(lat_c), best_lon = static_cast<float>(lon_c);
      for (int i = -20; i <= 20; ++i) {
        for (int k = -20; k <= 20; ++k) {
          float la = static_cast<float>(lat_c), lo = static_cast<float>(lon_c);
          for (int s = 0; s < std::abs(i); ++s) la = std::nextafter(la, i < 0 ? -90.0f : 90.0f);
          for (int s = 0; s < std::abs(k); ++s) lo = std::nextafter(lo, k < 0 ? -360.0f : 360.0f);
          if (std::fabs(angle(la, lo) - 150.0) < std::fabs(angle(best_lat, best_lon) - 150.0)) {
            best_lat = la;
            best_lon = lo;
          }
        }
      }
      lat_c = best_lat;
      lon_c = best_lon;
    }
    const double exact = angle(lat_c, lon_c);
    if (std::fabs(exact - 150.0) < 3e-5) ++near_limit;  // inside the margin of the vector test

    testdata::GraphBuilder b;
    const auto a = b.add_node(lat_a, lon_a, 1);
    const auto bb = b.add_node(lat_b, lon_b, 2);
    const auto c = b.add_node(lat_c, lon_c, 3);
    const auto d = b.add_node(lat_b + 0.001, lon_b, 4);
    const auto e = b.add_node(lat_b - 0.001, lon_b, 5);
    b.add_edge({.source = a, .target = bb, .length_dm = 1000});
    b.add_edge({.source = bb, .target = c, .length_dm = 1000});
    b.add_edge({.source = bb, .target = d, .length_dm = 1000});
    const auto be = b.add_edge({.source = bb, .target = e, .length_dm = 1000});
    const auto ea = b.add_edge({.source = e, .target = a, .length_dm = 1000});
    b.add_restriction_pair(b.edge_index(be), b.edge_index(ea));  // never on the way: the edge-based search runs
    const std::string path = temp_path("uturn_limit");
    ASSERT_TRUE(b.write(path).ok());
    auto opened = MappedGraph::open(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(opened.ok());
    const MappedGraph& g = opened.value();
    ASSERT_FALSE(g.restriction_pairs().empty());
    const bool reversal = exact > router::kUTurnAngleDeg;
    const auto got = router::find_route_with_approach(g, a, c, car_short(), 1000, std::nullopt);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().cost, 200.0 + (reversal ? router::kTurnPenalty : 0.0))
        << std::setprecision(17) << "angle " << exact << " round " << round;
    expect_same(got, plain_search::find_route(g, a, c, car_short(), 1000, false, 0), "round " + std::to_string(round));
    penalised += reversal;
    ++checked;
  }
  EXPECT_EQ(checked, 400);
  EXPECT_GT(near_limit, 10) << near_limit;  // the search had to ask the exact bearings
  EXPECT_GT(penalised, 50);
  EXPECT_LT(penalised, 350);
}

// The searches' heap moves its entries as std::push_heap and std::pop_heap do: over
// random runs of pushes and pops with many equal keys (and a few NaN keys, which compare
// as no key does), after every step its entries lie where the standard heap's lie and
// every pop gives the standard heap's entry, for entries of 16 and of 32 bytes.
template <class Entry>
void expect_heap_as_standard(std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> pct(0, 99), small(0, 20), key(0, 7);
  router::impl::Heap<Entry> heap;
  std::vector<Entry> want;
  const auto same = [](const Entry& a, const Entry& b) {
    return std::bit_cast<std::uint64_t>(a.f) == std::bit_cast<std::uint64_t>(b.f) && a.key == b.key && a.id == b.id;
  };
  std::uint32_t next_id = 0;
  std::size_t largest = 0, pops = 0;
  for (int round = 0; round < 6; ++round) {
    heap.clear();
    want.clear();
    for (int step = 0; step < 30000; ++step) {
      // Runs that mostly push, then mostly pop: heaps of every size up to some thousands.
      const int push_pct = (step / 5000) % 2 == 0 ? 70 : 30;
      if (want.empty() || pct(rng) < push_pct) {
        Entry e{};
        e.f = pct(rng) < 2 ? std::numeric_limits<double>::quiet_NaN() : small(rng) * 0.5;
        e.key = static_cast<std::uint32_t>(key(rng));
        e.id = next_id++;
        heap.push(e);
        want.push_back(e);
        std::push_heap(want.begin(), want.end());
      } else {
        std::pop_heap(want.begin(), want.end());
        const Entry expected = want.back();
        want.pop_back();
        ASSERT_FALSE(heap.empty());
        ASSERT_TRUE(same(heap.top(), expected)) << "step " << step;
        ASSERT_TRUE(same(heap.pop(), expected)) << "step " << step;
        ++pops;
      }
      ASSERT_EQ(heap.v.size(), want.size() + 1);
      for (std::size_t k = 0; k < want.size(); ++k) ASSERT_TRUE(same(heap.v[k + 1], want[k])) << "step " << step;
      ASSERT_EQ(heap.empty(), want.empty());
      largest = std::max(largest, want.size());
    }
  }
  EXPECT_GT(largest, 1500u);
  EXPECT_GT(pops, 50000u);
}

struct HeapEntry16 {
  double f;
  std::uint32_t key;
  std::uint32_t id;
  bool operator<(const HeapEntry16& o) const {
    if (f != o.f) return f > o.f;
    return key > o.key;
  }
};
struct HeapEntry32 {
  double f;
  double unused;
  std::uint32_t key;
  std::uint32_t id;
  std::uint64_t more;
  bool operator<(const HeapEntry32& o) const {
    if (f != o.f) return f > o.f;
    return key > o.key;
  }
};

TEST(SearchHeap, EveryStateAsTheStandardHeap) {
  static_assert(sizeof(HeapEntry16) == 16 && sizeof(HeapEntry32) == 32);
  expect_heap_as_standard<HeapEntry16>(1);
  expect_heap_as_standard<HeapEntry32>(2);
}

TEST(RouteQuery, SameResultsAsThePlainSearches) {
  const RoutingProfile ev{EvProfile::from_config(brevane_routing::config::EvConfig::defaults())};
  RoutingProfile ev_no_at_tolls = ev.clone();
  ev_no_at_tolls.set_avoid_toll("AT", true);
  RoutingProfile car_no_at_tolls{CarProfile::car_short()};
  car_no_at_tolls.set_avoid_toll("AT", true);
  auto other_config = brevane_routing::config::EvConfig::defaults();
  other_config.time_weight = 1.5f;
  const RoutingProfile ev_other{EvProfile::from_config(other_config)};
  const RoutingProfile* profiles[] = {&car_short(), &ev, &ev_no_at_tolls, &car_no_at_tolls, &ev_other};

  std::mt19937_64 rng(11);
  int found = 0, failed = 0;
  // Graphs without restrictions, with pairs, with triples, with both.
  for (const auto& [pairs, triples] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    for (int round = 0; round < 4; ++round) {
      const std::string name = "plain" + std::to_string(pairs) + std::to_string(triples) + std::to_string(round);
      const RandomNetwork net = random_network(rng, name, pairs, triples);
      const MappedGraph& g = net.g;
      // Each query object runs every search of the round: labels left by earlier searches must not leak.
      router::RouteQuery query;
      std::uniform_int_distribution<std::uint32_t> node(0, g.node_count() - 1);
      std::uniform_int_distribution<int> pct(0, 99);
      for (int q = 0; q < 60; ++q) {
        const std::uint32_t a = node(rng), b = pct(rng) < 5 ? a : node(rng);
        // No approach, the OSM id of a node with an edge into a, or of any node.
        std::optional<std::int64_t> approach;
        if (pct(rng) < 60) {
          const auto& in = net.in_neighbours[a];
          approach = !in.empty() && pct(rng) < 80 ? g.osm_id(in[pct(rng) % in.size()]) : g.osm_id(node(rng));
        }
        const std::uint64_t budget = pct(rng) < 20 ? static_cast<std::uint64_t>(pct(rng)) : 1'000'000;
        for (const RoutingProfile* profile : profiles) {
          const auto want = plain_search::find_route(g, a, b, *profile, budget, approach.has_value(), approach.value_or(0));
          const std::string what = name + " " + std::to_string(a) + "->" + std::to_string(b) + " budget " +
                                   std::to_string(budget) + (approach ? " approach" : "");
          expect_same(query.find_route(g, a, b, *profile, budget, approach), want, what + " reused query");
          expect_same(router::find_route_with_approach(g, a, b, *profile, budget, approach),
                      want, what + " one-off");
          (want.ok() ? found : failed) += 1;
        }
      }
    }
  }
  EXPECT_GT(found, 2000);
  EXPECT_GT(failed, 200);
}

// A file's own reverse section is checked only against its bounds: its rows may name
// sources that the forward edges do not have. The triple search must not rely on them.
TEST(RouteQuery, TripleSearchOnReverseRowsThatDoNotMirrorTheEdges) {
  std::mt19937_64 rng(23);
  int found = 0;
  for (int round = 0; round < 6; ++round) {
    // Every other reverse pair gets a random source; the section stays within its bounds.
    const auto scramble = [&](testdata::GraphImage& image) {
      ASSERT_NE(image.layout.rcsr, 0u);
      const auto u32_at = [&](std::uint64_t pos) {
        std::uint32_t v;
        std::memcpy(&v, image.bytes.data() + pos, 4);
        return v;
      };
      const std::uint32_t n = u32_at(image.layout.rcsr + 4), e = u32_at(image.layout.rcsr + 8);
      const std::uint64_t pairs_at = image.layout.rcsr + 16 + 4 * std::uint64_t{n};
      std::uniform_int_distribution<std::uint32_t> node(0, n - 1);
      for (std::uint32_t k = 0; k < e; k += 2) image.put_u32(pairs_at + 8 * std::uint64_t{k}, node(rng));
    };
    const RandomNetwork net = random_network(rng, "scrambled" + std::to_string(round), false, true, scramble);
    const MappedGraph& g = net.g;
    ASSERT_TRUE(g.reverse_is_embedded());
    ASSERT_FALSE(g.restriction_triples().empty());
    router::TripleQuery query;
    std::uniform_int_distribution<std::uint32_t> node(0, g.node_count() - 1);
    for (int q = 0; q < 150; ++q) {
      const std::uint32_t a = node(rng), b = node(rng);
      const std::optional<std::int64_t> approach =
          q % 3 == 0 ? std::nullopt : std::optional<std::int64_t>{g.osm_id(node(rng))};
      const auto want = plain_search::find_route(g, a, b, car_short(), 1'000'000, approach.has_value(),
                                                 approach.value_or(0));
      const std::string what = std::to_string(a) + "->" + std::to_string(b);
      expect_same(query.run(g, a, b, car_short(), 1'000'000, approach), want, what);
      expect_same(router::find_route_osm_triples(g, a, b, car_short(), 1'000'000, approach), want, what + " one-off");
      found += want.ok();
    }
  }
  EXPECT_GT(found, 100);
}

// Long trips on a lattice with restriction pairs and triples at many junctions, as the
// synthetic networks of the benchmarks carry them: the restriction filters on lists of
// hundreds of entries, and turn tests at every junction of the lattice.
TEST(RouteQuery, LongTripsOnARestrictedLattice) {
  const RoutingProfile ev{EvProfile::from_config(brevane_routing::config::EvConfig::defaults())};
  testdata::SyntheticOptions o{.rows = 230, .cols = 230, .seed = 9, .motorway_every = 64};
  const auto path = temp_path("long_trips");
  ASSERT_TRUE(testdata::synthetic_network(o).write(path).ok());
  auto opened = MappedGraph::open(path);
  std::filesystem::remove(path);
  ASSERT_TRUE(opened.ok());
  const MappedGraph& g = opened.value();
  ASSERT_GT(g.restriction_pairs().size(), 500u);
  ASSERT_GT(g.restriction_triples().size(), 200u);
  router::RouteQuery query;
  const std::uint32_t side = 230, last = side * side - 1;  // lattice nodes come first
  // The first routable lattice node from v on (the main component leaves some out).
  const auto routable = [&](std::uint32_t v) {
    while (!g.is_routable(v)) v = (v + 1) % last;
    return v;
  };
  const std::pair<std::uint32_t, std::uint32_t> trips[] = {
      {0, last}, {side - 1, side * (side - 1)}, {side * (side / 2), side * (side / 2) + side - 1}, {last / 3, 2 * last / 3}};
  for (const RoutingProfile* profile : {&ev, &car_short()}) {
    for (auto [a, b] : trips) {
      a = routable(a);
      b = routable(b);
      const auto want = plain_search::find_route(g, a, b, *profile, 10'000'000, false, 0);
      ASSERT_TRUE(want.ok());
      const std::string what = std::to_string(a) + "->" + std::to_string(b);
      expect_same(query.find_route(g, a, b, *profile, 10'000'000, std::nullopt), want, what);
      expect_same(router::find_route_with_approach(g, a, b, *profile, 10'000'000, std::nullopt), want,
                  what + " one-off");
    }
  }
}

TEST(RouteQuery, TwoQueriesOnTwoThreadsAgree) {
  const RoutingProfile ev{EvProfile::from_config(brevane_routing::config::EvConfig::defaults())};
  std::mt19937_64 rng(5);
  // The bidirectional, edge-based and triple searches.
  for (const auto& [pairs, triples] : {std::pair{false, false}, {true, false}, {false, true}}) {
    const RandomNetwork net = random_network(rng, pairs ? "threads_pairs" : triples ? "threads_triples" : "threads",
                                             pairs, triples);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> trips;
    std::uniform_int_distribution<std::uint32_t> node(0, net.g.node_count() - 1);
    for (int i = 0; i < 300; ++i) trips.push_back({node(rng), node(rng)});
    router::RouteQueryPool pool(2, 1);
    // Both threads hold a query before either searches, so the pool really hands out two.
    std::latch both_taken(2);
    auto run_all = [&](std::vector<RouteOutcome>& out) {
      auto query = pool.take();
      both_taken.arrive_and_wait();
      for (const auto& [a, b] : trips) out.push_back(query->find_route(net.g, a, b, ev, 1'000'000, std::nullopt));
    };
    std::vector<RouteOutcome> one, two;
    std::thread t1(run_all, std::ref(one)), t2(run_all, std::ref(two));
    t1.join();
    t2.join();
    EXPECT_EQ(pool.made(), 2u);
    EXPECT_EQ(pool.idle(), 2u);
    ASSERT_EQ(one.size(), trips.size());
    ASSERT_EQ(two.size(), trips.size());
    for (std::size_t i = 0; i < trips.size(); ++i) {
      expect_same(one[i], two[i], "trip " + std::to_string(i));
      expect_same(one[i], plain_search::find_route(net.g, trips[i].first, trips[i].second, ev, 1'000'000, false, 0),
                  "trip " + std::to_string(i) + " plain");
    }
  }
}

TEST(RouteQueryPool, BoundedAndReused) {
  router::RouteQueryPool pool(2, 1);
  {
    auto a = pool.take();
    auto b = pool.take();
    auto c = pool.take();  // beyond the bound: a query of its own, not kept
    EXPECT_EQ(pool.made(), 2u);
  }
  EXPECT_EQ(pool.idle(), 2u);
  {
    auto a = pool.take();
    EXPECT_EQ(pool.idle(), 1u);
  }
  EXPECT_EQ(pool.made(), 2u);
  EXPECT_EQ(pool.idle(), 2u);
}

// Warm queries: the most recently returned `keep_warm` of the idle ones; with an idle
// period, none once no query came back for that long. A query that gave its memory back
// searches as before.
TEST(RouteQueryPool, WarmQueriesAndTheIdleRelease) {
  std::mt19937_64 rng(11);
  for (const bool pairs : {false, true}) {
    const RandomNetwork net = random_network(rng, pairs ? "idle_pairs" : "idle", pairs, false);
    std::uniform_int_distribution<std::uint32_t> node(0, net.g.node_count() - 1);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> trips;
    for (int i = 0; i < 40; ++i) trips.push_back({node(rng), node(rng)});
    struct Case {
      std::size_t keep_warm;
      std::optional<std::chrono::milliseconds> release_after;
    };
    for (const Case& c : {Case{1, {}}, Case{2, {}}, Case{0, {}}, Case{1, std::chrono::milliseconds(1)},
                          Case{2, std::chrono::milliseconds(1)}}) {
      router::RouteQueryPool pool(3, c.keep_warm, c.release_after);
      const auto search_all = [&](router::RouteQuery& q) {
        for (const auto& [a, b] : trips) {
          expect_same(q.find_route(net.g, a, b, car_short(), 1'000'000, std::nullopt),
                      plain_search::find_route(net.g, a, b, car_short(), 1'000'000, false, 0),
                      std::to_string(a) + "->" + std::to_string(b));
        }
      };
      {
        auto a = pool.take();
        auto b = pool.take();
        auto d = pool.take();
        search_all(*a);
        search_all(*b);
      }
      EXPECT_EQ(pool.idle(), 3u);
      if (!c.release_after) {
        EXPECT_EQ(pool.warm(), c.keep_warm);
        {
          auto a = pool.take();
          EXPECT_EQ(pool.warm(), c.keep_warm == 0 ? 0u : c.keep_warm - 1);
        }
        EXPECT_EQ(pool.warm(), c.keep_warm);
        continue;
      }
      // Waits for the release (no time limit of its own: a pool that never releases
      // fails by the test's timeout).
      while (pool.warm() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      EXPECT_EQ(pool.idle(), 3u);
      auto a = pool.take();
      search_all(*a);
    }
  }
}

// The benchmark network's options: exact numbers of restriction pairs (consecutive
// edges) and triples (OSM ids of consecutive nodes), none at all, and motorways every
// n-th line.
TEST(SyntheticNetwork, RestrictionCountsAndMotorwaySpacing) {
  struct Case {
    std::optional<std::uint32_t> pairs, triples;
  };
  for (const Case& c : {Case{0u, {}}, Case{7u, {}}, Case{{}, 5u}, Case{0u, 5u}, Case{3u, 4u}}) {
    testdata::SyntheticOptions o{.rows = 40, .cols = 40, .seed = 3, .motorway_every = 16,
                                 .restriction_pairs = c.pairs, .restriction_triples = c.triples};
    const std::string name = std::to_string(c.pairs.value_or(99)) + "_" + std::to_string(c.triples.value_or(99));
    const auto path = temp_path("synthetic" + name);
    ASSERT_TRUE(testdata::synthetic_network(o).write(path).ok());
    auto opened = MappedGraph::open(path);
    std::filesystem::remove(path);
    ASSERT_TRUE(opened.ok());
    const MappedGraph& g = opened.value();
    EXPECT_EQ(g.restriction_pairs().size(), c.pairs.value_or(0)) << name;
    EXPECT_EQ(g.restriction_triples().size(), c.triples.value_or(0)) << name;
    for (const auto& p : g.restriction_pairs()) {
      const auto row = g.out_edges(g.edge_target(p.from_edge));
      EXPECT_TRUE(p.to_edge >= row.first && p.to_edge < row.last);
    }
    // Each triple names a way from → via → to along two edges of the graph.
    std::map<std::int64_t, std::uint32_t> node_of;
    for (std::uint32_t u = 0; u < g.node_count(); ++u) node_of[g.osm_id(u)] = u;
    const auto edge_between = [&](std::int64_t a, std::int64_t b) {
      if (!node_of.contains(a) || !node_of.contains(b)) return false;
      for (const std::uint32_t j : g.out_edges(node_of[a])) {
        if (g.edge_target(j) == node_of[b]) return true;
      }
      return false;
    };
    for (const auto& t : g.restriction_triples()) {
      EXPECT_TRUE(edge_between(t.from, t.via) && edge_between(t.via, t.to)) << t.from << " " << t.via << " " << t.to;
    }
    // Motorway edges run along rows or columns 8, 24, …; in a 40 × 40 lattice: 8 and 24.
    std::uint32_t motorway = 0;
    for (std::uint32_t u = 0; u < 40 * 40; ++u) {
      for (const std::uint32_t j : g.out_edges(u)) {
        if (g.edge(j).class_code != testdata::kMotorway) continue;
        const std::uint32_t w = g.edge_target(j);
        const bool along_row = u / 40 == w / 40 && (u / 40) % 16 == 8;
        const bool along_col = u % 40 == w % 40 && (u % 40) % 16 == 8;
        EXPECT_TRUE(along_row || along_col) << u << "->" << w;
        ++motorway;
      }
    }
    EXPECT_GT(motorway, 100u);
  }
}

/*
 * Tests how a spine routing context loads, how single legs are planned and how multi-leg routes
 * are joined, using one generated demo data set. The helpers above the tests build a temp
 * directory, the data set, the loaded context and an EV profile once each, in function-local
 * statics, and share them across every test in the process. Dispatcher tests check the planner
 * against separately run spine-first and direct searches. MultiLeg tests check joined legs, the
 * recorded leg ends, cancellation through a token or a thread scope, and which error wins when
 * several legs could fail.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "brevane_routing/router.hpp"
#include "spine_overlay/snapping.hpp"
#include "testdata/charger_file.hpp"
#include "testdata/demo_dataset.hpp"
#include "torvo_router/service/multi_leg.hpp"
#include "torvo_router/service/quadtree_plan.hpp"
#include "torvo_router/service/spine.hpp"

using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
using torvo_router::spine::SpineRoutingContext;
namespace qp = torvo_router::quadtree_plan;
namespace gs = torvo_router::grpc_service;

namespace {

// Builds the directory once, on the first call, and returns the same path afterwards. The process
// id in the name keeps concurrent test processes apart.
std::string test_dir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("torvo_dispatch_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

// Writes the demo data set once. On failure it records the error with ADD_FAILURE and aborts,
// because every later test reads these files and could not run meaningfully without them.
const testdata::DemoFiles& demo() {
  static const testdata::DemoFiles files = [] {
    auto f = testdata::write_demo_dataset(test_dir() + "/demo");
    if (!f.ok()) {
      ADD_FAILURE() << f.error().joined();
      std::abort();
    }
    return *f;
  }();
  return files;
}

// Loads the context with chargers once and hands out shared pointers to the same const object.
// Tests and route_multi_leg therefore all search the same loaded graph and overlay.
std::shared_ptr<const SpineRoutingContext> context() {
  static const std::shared_ptr<const SpineRoutingContext> ctx = [] {
    auto c = SpineRoutingContext::load_with_chargers(demo().graph, demo().overlay, demo().chargers);
    if (!c.ok()) {
      ADD_FAILURE() << c.error().joined();
      std::abort();
    }
    return std::make_shared<const SpineRoutingContext>(std::move(c).value());
  }();
  return ctx;
}

// Default EV configuration, built once. Tests that need a car profile build it locally instead.
const RoutingProfile& ev() {
  static const RoutingProfile p{EvProfile::from_config(brevane_routing::config::EvConfig::defaults())};
  return p;
}

// A point at fractions (fy, fx) of the demo area.
std::pair<double, double> at(double fy, double fx) {
  const auto& d = demo();
  // Linear interpolation over the bounding box: at(0, 0) is (lat_min, lon_min), at(1, 1) is
  // (lat_max, lon_max), and at(0.5, 0.5) is the centre.
  return {d.lat_min + fy * (d.lat_max - d.lat_min), d.lon_min + fx * (d.lon_max - d.lon_min)};
}

}  // namespace

// Each case breaks one input and checks the leading entries of the error chain. The cases are a
// missing graph, a missing overlay (which expects the same "open spine overlay" entry twice),
// malformed charger JSON, and a directory given as the charger path.
TEST(RoutingContext, LoadFailuresCarryTheirStepContext) {
  const std::string missing = test_dir() + "/missing.bin";
  const std::string bad_json = test_dir() + "/bad.json";
  ASSERT_TRUE(testdata::write_charger_text(bad_json, "[{\"id\": 1,]").ok());
  struct Case {
    std::string graph, overlay;
    std::optional<std::string> chargers;
    std::vector<std::string> chain_prefix;
  };
  const Case cases[] = {
      {missing, demo().overlay, std::nullopt,
       {"open global graph " + missing}},
      {demo().graph, missing, std::nullopt,
       {"open spine overlay " + missing, "open spine overlay " + missing}},
      {demo().graph, demo().overlay, bad_json, {"load charger overlay " + bad_json}},
      {demo().graph, demo().overlay, test_dir(), {"load charger overlay " + test_dir()}},
  };
  for (const auto& c : cases) {
    auto r = SpineRoutingContext::load_with_chargers(c.graph, c.overlay, c.chargers);
    // The first expected prefix goes into the message so a failing case can be identified.
    ASSERT_FALSE(r.ok()) << c.chain_prefix[0];
    const auto& chain = r.error().chain();
    // The loaders' own messages follow the context added here.
    ASSERT_GT(chain.size(), c.chain_prefix.size()) << r.error().joined();
    for (size_t i = 0; i < c.chain_prefix.size(); ++i) EXPECT_EQ(chain[i], c.chain_prefix[i]);
  }
}

TEST(RoutingContext, ChargersAreOptional) {
  // The default demo data set yields 150 chargers when they are loaded. Passing nullopt instead
  // must still succeed, with an empty charger list.
  EXPECT_EQ(context()->chargers.size(), 150u);
  auto without = SpineRoutingContext::load_with_chargers(demo().graph, demo().overlay, std::nullopt);
  ASSERT_TRUE(without.ok());
  EXPECT_TRUE(without->chargers.empty());
}

// Checks exact error texts. A null context fails before any search. The point (10, 10) lies far
// outside the demo area, so snapping it within 5000 m fails for the start or the end, depending on
// where it is used.
TEST(Dispatcher, FailureTexts) {
  auto none = qp::plan_route_extras(47.1, 8.1, 47.2, 8.2, ev(), 3'000'000, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().joined(), "no spine routing context loaded (--spine-global-graph + --spine-overlay required)");
  auto [lat, lon] = at(0.5, 0.5);
  auto far_start = qp::plan_route_extras(10.0, 10.0, lat, lon, ev(), 3'000'000, context().get());
  ASSERT_FALSE(far_start.ok());
  EXPECT_EQ(far_start.error().joined(), "spine-first: no routable global-graph node within 5000 m of start");
  auto far_end = qp::plan_route_extras(lat, lon, 10.0, 10.0, ev(), 3'000'000, context().get());
  ASSERT_FALSE(far_end.ok());
  EXPECT_EQ(far_end.error().joined(), "spine-first: no routable global-graph node within 5000 m of end");
}

TEST(Dispatcher, GreatCircleThreshold) {
  // 80 km due north is about 0.71946 degrees of latitude.
  const double deg_80km = 80.0 / (2 * 6371.0 * std::asin(1.0) / 180.0);
  // 2 * asin(1) is pi, so the divisor is the length of one degree on a sphere of radius 6371 km.
  EXPECT_NEAR(qp::leg_great_circle_km(47.0, 8.0, 47.0 + deg_80km, 8.0), 80.0, 1e-6);
  // A NaN coordinate yields NaN rather than a distance.
  EXPECT_TRUE(std::isnan(qp::leg_great_circle_km(NAN, 8.0, 47.0, 8.0)));
}

// Every pair is under 80 km, so the planner may pick either candidate. The test recomputes both
// candidates itself and checks which one was returned.
TEST(Dispatcher, ShortLegsTakeTheStrictlyCheaperOfSpineAndDirect) {
  const auto& ctx = *context();
  int direct_won = 0, spine_kept = 0;
  for (const auto& [a, b] : std::vector<std::pair<std::pair<double, double>, std::pair<double, double>>>{
           {at(0.2, 0.2), at(0.35, 0.4)}, {at(0.6, 0.1), at(0.5, 0.45)}, {at(0.8, 0.8), at(0.55, 0.6)},
           {at(0.1, 0.9), at(0.3, 0.7)}}) {
    // Each pair runs twice: once with the EV profile and once, for the null entry, with the short
    // car profile.
    for (const RoutingProfile* profile : {&ev(), static_cast<const RoutingProfile*>(nullptr)}) {
      const RoutingProfile car{CarProfile::car_short()};
      const RoutingProfile& p = profile ? *profile : car;
      ASSERT_LT(qp::leg_great_circle_km(a.first, a.second, b.first, b.second), 80.0);
      auto chosen = qp::plan_route_extras(a.first, a.second, b.first, b.second, p, 3'000'000, &ctx);
      auto spine = qp::try_route_spine_first(ctx, a.first, a.second, b.first, b.second, p, 3'000'000);
      const auto s = spine_overlay::snap_global_routable(ctx.graph, a.first, a.second, 5000);
      const auto e = spine_overlay::snap_global_routable(ctx.graph, b.first, b.second, 5000);
      ASSERT_TRUE(s && e);
      // The direct candidate uses the same 5000 m snaps, a budget of 2'000'000 and no approach.
      auto direct = brevane_routing::router::find_route_with_approach(ctx.graph, *s, *e, p, 2'000'000, std::nullopt);
      ASSERT_TRUE(chosen.ok()) << chosen.error().joined();
      // The spine route is kept when the direct search failed or was not strictly cheaper, so ties
      // go to the spine. For example, spine 120 and direct 120 keeps the spine, while direct 119
      // wins.
      if (spine.ok() && (!direct.ok() || !(direct.value().cost < spine->cost))) {
        EXPECT_EQ(chosen->node_ids, spine->node_ids);
        EXPECT_EQ(chosen->cost, spine->cost);
        ++spine_kept;
      } else {
        // Reaching this branch means either the spine failed or the direct route was strictly
        // cheaper. Either way the direct search must have succeeded.
        ASSERT_TRUE(direct.ok());
        EXPECT_EQ(chosen->node_ids, direct.value().nodes);
        EXPECT_EQ(chosen->cost, direct.value().cost);
        ++direct_won;
      }
      ASSERT_EQ(chosen->osm_node_ids.size(), chosen->node_ids.size());
      for (size_t i = 0; i < chosen->node_ids.size(); ++i) {
        EXPECT_EQ(chosen->osm_node_ids[i], ctx.graph.osm_id(chosen->node_ids[i]));
      }
      // Both candidates start and end at the snapped nodes, so the chosen route must too.
      EXPECT_EQ(chosen->node_ids.front(), *s);
      EXPECT_EQ(chosen->node_ids.back(), *e);
      EXPECT_GT(chosen->distance_m, 0.0);
      EXPECT_GT(chosen->time_s, 0.0);
      // Energy is positive exactly when the EV profile was used, and not positive for the car.
      EXPECT_EQ(chosen->energy_wh > 0.0, profile != nullptr);
    }
  }
  // Guards against a loop that compared nothing.
  EXPECT_GT(direct_won + spine_kept, 0);
}

TEST(Dispatcher, LongLegsAreSpineOnly) {
  const auto& ctx = *context();
  const auto a = at(0.02, 0.02), b = at(0.98, 0.98);
  // At 80 km or more there is no direct candidate. The planner's result, or its error text, must
  // equal spine-first alone.
  ASSERT_GE(qp::leg_great_circle_km(a.first, a.second, b.first, b.second), 80.0);
  auto chosen = qp::plan_route_extras(a.first, a.second, b.first, b.second, ev(), 3'000'000, &ctx);
  auto spine = qp::try_route_spine_first(ctx, a.first, a.second, b.first, b.second, ev(), 3'000'000);
  ASSERT_EQ(chosen.ok(), spine.ok());
  if (spine.ok()) {
    EXPECT_EQ(chosen->node_ids, spine->node_ids);
    EXPECT_EQ(chosen->cost, spine->cost);
  } else {
    EXPECT_EQ(chosen.error().joined(), spine.error().joined());
  }
}

TEST(MultiLeg, JoinsLegsAndRecordsLegEnds) {
  const auto o = at(0.2, 0.2), p1 = at(0.4, 0.3), p2 = at(0.5, 0.55), d = at(0.35, 0.7);
  auto route = gs::route_multi_leg(o.first, o.second, d.first, d.second, context(), {p1, p2}, ev());
  ASSERT_TRUE(route.ok()) << route.error().joined();
  // Two via points make three legs. The last leg end is the total distance, and the leg ends
  // strictly increase.
  ASSERT_EQ(route->leg_end_distances_m.size(), 3u);
  EXPECT_EQ(route->leg_end_distances_m.back(), route->distance_m);
  EXPECT_LT(route->leg_end_distances_m[0], route->leg_end_distances_m[1]);
  EXPECT_LT(route->leg_end_distances_m[1], route->leg_end_distances_m[2]);
  // Each leg routed alone adds up to the joined route, and joins hold the shared node once.
  std::vector<std::pair<double, double>> stops{o, p1, p2, d};
  double distance = 0, cost = 0;
  size_t nodes = 0;
  for (size_t i = 0; i + 1 < stops.size(); ++i) {
    auto leg = qp::plan_route_extras(stops[i].first, stops[i].second, stops[i + 1].first, stops[i + 1].second, ev(),
                                     3'000'000, context().get());
    ASSERT_TRUE(leg.ok());
    distance += leg->distance_m;
    cost += leg->cost;
    // Each join shares its node with the previous leg and stores it once. For example, legs of 10,
    // 8 and 6 nodes give 10 + 7 + 5 = 22.
    nodes += leg->node_ids.size() - (i == 0 ? 0 : 1);
  }
  EXPECT_DOUBLE_EQ(route->distance_m, distance);
  EXPECT_DOUBLE_EQ(route->cost, cost);
  EXPECT_EQ(route->node_ids.size(), nodes);
  EXPECT_EQ(route->osm_node_ids.size(), route->node_ids.size());

  // With no via points there is a single leg, so one leg end is recorded.
  auto one = gs::route_multi_leg(o.first, o.second, d.first, d.second, context(), {}, ev());
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->leg_end_distances_m.size(), 1u);
}

// A token that has not been cancelled leaves the route unchanged. Once cancelled, the next call
// fails with "cancelled" instead of routing.
TEST(MultiLeg, StopsBeforeTheNextLegOnceCancelled) {
  const auto o = at(0.2, 0.2), d = at(0.35, 0.7);
  support::CancelSource source;
  // Not cancelled: the token changes nothing.
  auto plain = gs::route_multi_leg(o.first, o.second, d.first, d.second, context(), {at(0.4, 0.3)}, ev());
  auto with_token =
      gs::route_multi_leg(o.first, o.second, d.first, d.second, context(), {at(0.4, 0.3)}, ev(), source.token());
  ASSERT_TRUE(plain.ok() && with_token.ok());
  EXPECT_EQ(with_token->node_ids, plain->node_ids);
  EXPECT_EQ(with_token->cost, plain->cost);
  source.cancel();
  auto r = gs::route_multi_leg(o.first, o.second, d.first, d.second, context(), {at(0.4, 0.3)}, ev(), source.token());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "cancelled");
}

TEST(MultiLeg, ALegWhoseSearchesSawTheirCancelScopeTurnIsNoResult) {
  // The road searches below a leg look at the thread's cancel scope and, once it has
  // turned, stop and report no route; the leg is then "cancelled", never a route that a
  // cut-short search let a worse candidate win. One leg with a direct search, one without.
  support::CancelSource source;
  source.cancel();
  const std::pair<std::pair<double, double>, std::pair<double, double>> legs[] = {
      {at(0.2, 0.2), at(0.35, 0.7)}, {at(0.05, 0.05), at(0.95, 0.95)}};
  for (const auto& [o, d] : legs) {
    auto plain = gs::route_multi_leg(o.first, o.second, d.first, d.second, context(), {}, ev());
    ASSERT_TRUE(plain.ok()) << plain.error().joined();
    // The scope lasts for the rest of this iteration, so route_multi_leg sees the cancellation
    // without being passed a token. The first pair is short enough to run a direct search; the
    // second is long and uses only the spine.
    const support::CancelScope scope(source.token());
    auto r = gs::route_multi_leg(o.first, o.second, d.first, d.second, context(), {}, ev());
    // The message is built only when the assertion fails, that is, when r holds a route, so
    // reading r->distance_m there is valid.
    ASSERT_FALSE(r.ok()) << "a route of " << r->distance_m << " m, uncancelled " << plain->distance_m << " m";
    EXPECT_EQ(r.error().joined(), "cancelled");
  }
}

TEST(MultiLeg, FirstFailingLegDecides) {
  const auto o = at(0.2, 0.2), d = at(0.35, 0.7);
  // The second leg ends at (10, 10) and fails to snap, so its error is returned and the third leg
  // is never tried.
  auto r = gs::route_multi_leg(o.first, o.second, d.first, d.second, context(), {at(0.3, 0.3), {10.0, 10.0}}, ev());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().joined(), "spine-first: no routable global-graph node within 5000 m of end");
  // A null context fails with the context error even when there are no via points.
  auto none = gs::route_multi_leg(o.first, o.second, d.first, d.second, nullptr, {}, ev());
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().joined(), "no spine routing context loaded (--spine-global-graph + --spine-overlay required)");
}

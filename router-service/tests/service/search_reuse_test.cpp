// A request's store of road searches: a repeated search gives what the search gives and
// writes its lines again, and PlanRouteV2 answers and logs the same with and without it.
#include "torvo_router/service/search_reuse.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>

#include "brevane_routing/route_query.hpp"
#include "spine_overlay/snapping.hpp"
#include "support/log.hpp"
#include "testdata/demo_dataset.hpp"
#include "torvo_router/service/grpc_service.hpp"
#include "torvo_router/service/multi_leg.hpp"

using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
using brevane_routing::router::RouteOutcome;
using brevane_routing::router::RouteQuery;
using support::log::Event;
using torvo_router::grpc_service::TorvoRouterGrpc;
using torvo_router::quadtree_plan::SearchReuse;
using torvo_router::spine::SpineRoutingContext;
namespace proto = torvo_router::proto;

namespace {

// The demo data set, with turn restrictions (edge-based searches) or without them
// (bidirectional searches, the ones that log).
struct Data {
  testdata::DemoFiles files;
  std::shared_ptr<const SpineRoutingContext> ctx;
};

const Data& data(bool restrictions) {
  static const auto load = [](bool with) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("torvo_search_reuse_" + std::to_string(::getpid()) + (with ? "_r" : "_b"));
    auto files = testdata::write_demo_dataset(dir.string(), {.rows = 120, .cols = 220, .chargers = 300,
                                                             .restrictions = with});
    if (!files.ok()) std::abort();
    auto ctx = SpineRoutingContext::load_with_chargers(files->graph, files->overlay, files->chargers);
    if (!ctx.ok()) std::abort();
    std::filesystem::remove_all(dir);  // the graph and the overlay stay mapped
    return Data{*files, std::make_shared<const SpineRoutingContext>(std::move(ctx).value())};
  };
  static const Data with = load(true), without = load(false);
  return restrictions ? with : without;
}

const RoutingProfile& ev() {
  static const RoutingProfile p{EvProfile::from_config(brevane_routing::config::EvConfig::defaults())};
  return p;
}

void expect_same(const RouteOutcome& a, const RouteOutcome& b) {
  ASSERT_EQ(a.ok(), b.ok());
  if (!a.ok()) {
    EXPECT_EQ(a.error(), b.error());
    return;
  }
  EXPECT_EQ(a.value().nodes, b.value().nodes);
  EXPECT_EQ(a.value().cost, b.value().cost);
  EXPECT_EQ(a.value().steps, b.value().steps);
}

// What a call logs, through the same recording the store uses (a recording open around
// the call keeps every line the call writes, lines written again included).
template <class F>
std::vector<Event> lines_of(F&& f) {
  support::log::Recording recording;
  f();
  return recording.take();
}

TEST(SearchReuse, RepeatedSearchGivesTheSearchsResultAndWritesItsLinesAgain) {
  support::log::init(*support::log::Filter::parse("info"), false);
  const Data& d = data(false);
  const auto& g = d.ctx->graph;
  const auto a = spine_overlay::snap_global_routable(g, d.files.lat_min + 0.05, d.files.lon_min + 0.05, 5000);
  const auto b = spine_overlay::snap_global_routable(g, d.files.lat_max - 0.05, d.files.lon_max - 0.05, 5000);
  ASSERT_TRUE(a && b);

  struct Search {
    std::uint32_t start, end;
    std::uint64_t budget;
    std::optional<std::int64_t> approach;
  };
  // A budget too small to get there (the search logs that), the same again, then a
  // search that finds its route, and searches that differ in one part of the key each.
  const std::vector<Search> searches = {
      {*a, *b, 200, std::nullopt},       {*a, *b, 200, std::nullopt},     {*a, *b, 3'000'000, std::nullopt},
      {*a, *b, 3'000'000, std::nullopt}, {*b, *a, 3'000'000, std::nullopt}, {*a, *b, 2'000'000, std::nullopt},
      {*a, *b, 3'000'000, g.osm_id(*a)}, {*a, *b, 200, std::nullopt},
  };
  RouteQuery plain, inner;
  SearchReuse reuse(inner);
  bool any_lines = false;
  for (std::size_t i = 0; i < searches.size(); ++i) {
    const Search& s = searches[i];
    std::optional<RouteOutcome> want, got;
    const auto want_lines = lines_of([&] { want = plain.find_route(g, s.start, s.end, ev(), s.budget, s.approach); });
    const auto got_lines = lines_of([&] { got = reuse.find_route(g, s.start, s.end, ev(), s.budget, s.approach); });
    expect_same(*got, *want);
    EXPECT_EQ(got_lines, want_lines) << "search " << i;
    any_lines = any_lines || !want_lines.empty();
  }
  EXPECT_TRUE(any_lines) << "no search logged a line: the replay went untested";
  EXPECT_EQ(reuse.searched(), 5u);
  EXPECT_EQ(reuse.reused(), 3u);
  // A different profile is a different search.
  const RoutingProfile car{CarProfile::car_short()};
  expect_same(reuse.find_route(g, *a, *b, car, 3'000'000, std::nullopt),
              plain.find_route(g, *a, *b, car, 3'000'000, std::nullopt));
  EXPECT_EQ(reuse.searched(), 6u);
}

// A second route through points of the first one runs most of its searches again;
// with the store they are reused and the routes and lines stay those of plain routing.
TEST(SearchReuse, RouteThroughPointsOfAnEarlierRouteReusesItsSearches) {
  support::log::init(*support::log::Filter::parse("info"), false);
  for (const bool restrictions : {true, false}) {
    const Data& d = data(restrictions);
    const double lat = (d.files.lat_min + d.files.lat_max) / 2;
    const std::pair<double, double> from{lat, d.files.lon_min + 0.05}, to{lat + 0.1, d.files.lon_max - 0.05};
    RouteQuery inner;
    SearchReuse reuse(inner);
    const auto route = [&](const std::vector<std::pair<double, double>>& points, brevane_routing::router::RoadSearch* s) {
      return torvo_router::grpc_service::route_multi_leg(from.first, from.second, to.first, to.second, d.ctx, points,
                                                         ev(), {}, s);
    };
    std::optional<support::Result<torvo_router::grpc_service::MultiLegRoute>> plain1, reused1;
    EXPECT_EQ(lines_of([&] { reused1 = route({}, &reuse); }), lines_of([&] { plain1 = route({}, nullptr); }));
    ASSERT_TRUE(plain1->ok() && reused1->ok());
    EXPECT_EQ((*reused1)->node_ids, (*plain1)->node_ids);
    EXPECT_EQ(reuse.reused(), 0u);

    const auto& nodes = (*plain1)->node_ids;
    std::vector<std::pair<double, double>> points;
    for (const std::size_t at : {nodes.size() / 3, 2 * nodes.size() / 3}) {
      points.emplace_back(d.ctx->graph.node_lat(nodes[at]), d.ctx->graph.node_lon(nodes[at]));
    }
    std::optional<support::Result<torvo_router::grpc_service::MultiLegRoute>> plain2, reused2;
    EXPECT_EQ(lines_of([&] { reused2 = route(points, &reuse); }), lines_of([&] { plain2 = route(points, nullptr); }));
    ASSERT_TRUE(plain2->ok() && reused2->ok());
    EXPECT_EQ((*reused2)->node_ids, (*plain2)->node_ids);
    EXPECT_EQ((*reused2)->osm_node_ids, (*plain2)->osm_node_ids);
    EXPECT_EQ((*reused2)->leg_end_distances_m, (*plain2)->leg_end_distances_m);
    EXPECT_EQ((*reused2)->cost, (*plain2)->cost);
    EXPECT_GT(reuse.reused(), 0u) << "restrictions " << restrictions;
  }
}

// Random PlanRouteV2 requests on both data sets: the answer and every log line are the
// same whether the request reuses its repeated searches or runs them all again.
TEST(SearchReuse, PlanRouteV2AnswersAndLogsTheSameWithAndWithoutReuse) {
  support::log::init(*support::log::Filter::parse("info"), false);
  std::mt19937_64 rng(6101);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int second_passes = 0;
  for (const bool restrictions : {true, false}) {
    const Data& d = data(restrictions);
    torvo_router::grpc_service::VehicleChargeInfo info;
    info.battery_capacity_kwh = 12.0f;
    info.charge_target_pct = 0.8f;
    info.plug_types = {"ccs", "type2"};
    for (int trip = 0; trip < 24; ++trip) {
      const bool car = trip % 8 == 7;
      auto profile = std::make_shared<const RoutingProfile>(car ? RoutingProfile(CarProfile::car_short()) : ev());
      const auto service = TorvoRouterGrpc::spine_only(d.ctx, {}, profile, std::nullopt, info, 80.0);
      const auto at = [&](double fy, double fx) {
        return std::pair{d.files.lat_min + fy * (d.files.lat_max - d.files.lat_min),
                         d.files.lon_min + fx * (d.files.lon_max - d.files.lon_min)};
      };
      proto::PlanRouteRequest req;
      const auto [alat, alon] = at(0.05 + 0.9 * unit(rng), 0.02 + 0.2 * unit(rng));
      const auto [blat, blon] = at(0.05 + 0.9 * unit(rng), 0.75 + 0.23 * unit(rng));
      req.current_position = proto::TorvoCurrentPosition{alat, alon, 1, std::nullopt};
      req.destination = proto::PlanRouteWaypoint{blat, blon, "End", 0};
      req.initial_soc_percent = 20.0 + 60.0 * unit(rng);
      for (int w = static_cast<int>(unit(rng) * 3); w > 0; --w) {
        const auto [wlat, wlon] = at(0.05 + 0.9 * unit(rng), 0.25 + 0.5 * unit(rng));
        req.waypoints.push_back({wlat, wlon, "Via", unit(rng) < 0.4 ? 1 : 0});
      }
      if (unit(rng) < 0.3) req.toll_avoidance = proto::TollAvoidance{{{"it", true}, {"AT", unit(rng) < 0.5}}};

      proto::PlanRouteResponse plain, reused;
      const auto plain_lines = lines_of(
          [&] { plain = service.do_plan_route_v2(req, {}, TorvoRouterGrpc::RepeatedSearches::kRunAgain); });
      const auto reused_lines = lines_of(
          [&] { reused = service.do_plan_route_v2(req, {}, TorvoRouterGrpc::RepeatedSearches::kReuse); });
      ASSERT_EQ(reused, plain) << "trip " << trip << " restrictions " << restrictions;
      ASSERT_EQ(reused_lines, plain_lines) << "trip " << trip << " restrictions " << restrictions;
      for (const Event& e : plain_lines) second_passes += e.message.starts_with("Pass 2 route:") ? 1 : 0;
    }
  }
  EXPECT_GE(second_passes, 10) << "too few trips reached a second pass";
}

}  // namespace

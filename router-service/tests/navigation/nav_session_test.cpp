// Navigation sessions run for real on a multi-threaded io_context: the vehicle is
// moved by writing into a real telemetry cell, updates are read from the real bounded
// queue, log lines from the captured standard output. Sessions under test tick every
// few milliseconds and read a clock the test sets, so the 30 s rule is checked at its
// exact edge without waiting half a minute.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "brevane_routing/router.hpp"
#include "support/bounded_queue.hpp"
#include "support/geo.hpp"
#include "support/watch.hpp"
#include "telemetry/compute_node_harness.hpp"
#include "testdata/graph_writer.hpp"
#include "torvo_router/navigation/nav_session.hpp"
#include "torvo_router/telemetry/telemetry_sub.hpp"

namespace ns = torvo_router::nav_session;
using compute_node_test::eventually;
using compute_node_test::LogCapture;
using compute_node_test::Runtime;
using torvo_router::proto::LatLon;
using torvo_router::proto::NavigationUpdate;
using torvo_router::proto::PlanRouteResponse;
using torvo_router::proto::RouteLeg;
using torvo_router::telemetry_sub::TelemetryHandle;
using torvo_router::telemetry_sub::VehicleSnapshot;
using namespace std::chrono_literals;

namespace {

constexpr double kDepartureSoc = 80.0;
constexpr double kPlannedArrivalSoc = 60.0;
constexpr double kTotalTimeS = 600.0;
constexpr double kTotalEnergyWh = 8800.0;  // half of the 17.6 kWh fallback capacity

std::string test_dir() {
  static const std::string dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("torvo_nav_session_" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

// A straight road of six junctions 0.01° apart running north; the plan follows the
// route searched on it from the southern to the northern end.
const PlanRouteResponse& graph_route() {
  static const PlanRouteResponse plan = [] {
    testdata::GraphBuilder b;
    constexpr int kNodes = 6;
    for (int i = 0; i < kNodes; ++i) b.add_node(48.10 + 0.01 * i, 11.50, 9000 + i);
    for (int i = 0; i + 1 < kNodes; ++i) {
      const auto a = static_cast<std::uint32_t>(i), c = static_cast<std::uint32_t>(i + 1);
      const double len = support::geo::haversine_m(b.node(a).lat, b.node(a).lon, b.node(c).lat, b.node(c).lon);
      b.set_length_m(b.add_edge({.source = a, .target = c, .road_class = testdata::kPrimary}), len);
      b.set_length_m(b.add_edge({.source = c, .target = a, .road_class = testdata::kPrimary}), len);
    }
    const std::string path = test_dir() + "/road.bin";
    if (auto st = b.write(path); !st.ok()) {
      ADD_FAILURE() << st.error().joined();
      std::abort();
    }
    auto g = brevane_routing::graph::MappedGraph::open(path);
    if (!g.ok()) {
      ADD_FAILURE() << g.error().joined();
      std::abort();
    }
    const brevane_routing::profile::RoutingProfile car{brevane_routing::profile::CarProfile::car_short()};
    auto route = brevane_routing::router::find_route_with_approach(*g, 0, kNodes - 1, car, 1'000'000, std::nullopt);
    if (!route.ok() || route.value().nodes.size() != kNodes) {
      ADD_FAILURE() << "no route on the test road";
      std::abort();
    }
    PlanRouteResponse p;
    p.success = true;
    double distance = 0.0;
    const auto& nodes = route.value().nodes;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      p.route_polyline.push_back(LatLon{g->node_lat(nodes[i]), g->node_lon(nodes[i])});
      if (i == 0) continue;
      for (auto e : g->out_edges(nodes[i - 1]))
        if (g->edge_target(e) == nodes[i]) distance += g->edge(e).length_m;
    }
    p.total_distance_m = distance;
    p.total_time_s = kTotalTimeS;
    p.total_energy_wh = kTotalEnergyWh;
    p.arrival_soc_percent = kPlannedArrivalSoc;
    p.legs.push_back(RouteLeg{distance, kTotalTimeS, kTotalEnergyWh, kDepartureSoc, kPlannedArrivalSoc, "start", "end"});
    return p;
  }();
  return plan;
}

// Distance along the polyline from its first vertex to vertex k.
double along_to(const PlanRouteResponse& p, std::size_t k) {
  double a = 0.0;
  for (std::size_t i = 1; i <= k; ++i) {
    const auto& u = p.route_polyline[i - 1];
    const auto& v = p.route_polyline[i];
    a += support::geo::haversine_m(u.latitude, u.longitude, v.latitude, v.longitude);
  }
  return a;
}

// The progress update as the rules read, step by step.
NavigationUpdate expected_progress(const PlanRouteResponse& p, double travelled, double soc) {
  const double r = std::max(p.total_distance_m - travelled, 0.0);
  const double f = p.total_distance_m > 0.0 ? r / p.total_distance_m : 1.0;
  const double e = p.total_energy_wh * f;
  const double used = p.total_energy_wh * (1.0 - f);
  double c = 17600.0;
  if (!p.legs.empty() && used > 0.0 && p.legs[0].departure_soc_percent > 0.0)
    c = used / std::max(p.legs[0].departure_soc_percent - soc, 0.1) * 100.0;
  NavigationUpdate u;
  u.remaining_distance_m = r;
  u.remaining_time_s = p.total_time_s * f;
  u.remaining_energy_wh = e;
  u.current_soc_percent = soc;
  u.predicted_arrival_soc_percent = soc - e / c * 100.0;
  u.status = std::abs(u.predicted_arrival_soc_percent - p.arrival_soc_percent) > 5.0 ? 3 : 1;
  return u;
}

// The session's clock in tests. Free-running it stands at the offset the test sets;
// stepping, each reading waits for the test to supply it, so every off-route tick
// happens exactly when and at the time the test says. Counts its readings.
class TestClock {
 public:
  explicit TestClock(bool stepping = false) { s_->stepping = stepping; }

  void set(ns::Clock::duration since_base) {
    std::lock_guard lock(s_->mu);
    s_->last = since_base;
  }
  // Stepping: the value of the next reading.
  void supply(ns::Clock::duration since_base) {
    {
      std::lock_guard lock(s_->mu);
      s_->supplied.push_back(since_base);
    }
    s_->cv.notify_all();
  }
  // Stops stepping so that a session waiting for a reading can finish.
  void release() {
    {
      std::lock_guard lock(s_->mu);
      s_->stepping = false;
    }
    s_->cv.notify_all();
  }
  int readings() const {
    std::lock_guard lock(s_->mu);
    return s_->readings;
  }
  ns::detail::SessionTiming timing(ns::Clock::duration tick) const {
    return {tick, [st = s_] {
              std::unique_lock lock(st->mu);
              ++st->readings;
              if (!st->cv.wait_for(lock, compute_node_test::kPatience,
                                   [&] { return !st->stepping || !st->supplied.empty(); }))
                ADD_FAILURE() << "the session waited for a clock reading the test never supplied";
              if (!st->supplied.empty()) {
                st->last = st->supplied.front();
                st->supplied.pop_front();
              }
              return st->base + st->last;
            }};
  }

 private:
  struct State {
    const ns::Clock::time_point base = ns::Clock::now();
    mutable std::mutex mu;
    std::condition_variable cv;
    bool stepping = false;
    std::deque<ns::Clock::duration> supplied;
    ns::Clock::duration last{};
    int readings = 0;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

struct SessionOptions {
  bool telemetry = true;     // a handle on the test's cell, or none
  bool client_gone = false;  // the receiving side dropped before the start
  VehicleSnapshot at_start{};
};

// One session with its telemetry cell and the receiving side of its update queue.
struct Session {
  Session(Runtime& rt, PlanRouteResponse plan, ns::detail::SessionTiming timing, SessionOptions o = {})
      : cell(support::make_watch(o.at_start).first) {
    auto [tx, rx] = support::make_bounded_queue<ns::UpdateItem>(ns::kUpdateQueueCapacity);
    updates.emplace(std::move(rx));
    if (o.client_gone) updates.reset();
    std::optional<TelemetryHandle> telemetry;
    if (o.telemetry) telemetry = TelemetryHandle{cell.subscribe()};
    handle.emplace(ns::NavigationSessionHandle::start_with_timing(rt.executor(), std::move(plan), std::move(telemetry),
                                                                  std::move(tx), std::move(timing)));
  }

  void move_vehicle(double lat, double lon, double soc) {
    cell.modify([&](VehicleSnapshot& s) {
      s.latitude = lat;
      s.longitude = lon;
      s.soc_percent = soc;
    });
  }

  // The next item, or nothing once the session is gone and the queue drained.
  std::optional<NavigationUpdate> next(Runtime& rt) {
    auto item = rt.run([this]() -> asio::awaitable<std::optional<ns::UpdateItem>> { co_return co_await updates->recv(); });
    if (!item) return std::nullopt;
    auto* u = std::get_if<NavigationUpdate>(&*item);
    EXPECT_NE(u, nullptr) << "the session sent a status";
    return u ? std::optional<NavigationUpdate>(*u) : std::nullopt;
  }

  // Skips updates computed before the last move: the state of charge marks each move.
  NavigationUpdate next_with_soc(Runtime& rt, double soc) {
    while (auto u = next(rt)) {
      if (u->current_soc_percent == soc) return *u;
    }
    ADD_FAILURE() << "stream ended before an update with state of charge " << soc;
    return {};
  }

  support::WatchSender<VehicleSnapshot> cell;
  std::optional<ns::UpdateReceiver> updates;
  std::optional<ns::NavigationSessionHandle> handle;
};

VehicleSnapshot at(double lat, double lon, double soc) {
  VehicleSnapshot s;
  s.latitude = lat;
  s.longitude = lon;
  s.soc_percent = soc;
  return s;
}

void expect_update_eq(const NavigationUpdate& got, const NavigationUpdate& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.remaining_distance_m, want.remaining_distance_m);
  EXPECT_EQ(got.remaining_time_s, want.remaining_time_s);
  EXPECT_EQ(got.remaining_energy_wh, want.remaining_energy_wh);
  EXPECT_EQ(got.current_soc_percent, want.current_soc_percent);
  EXPECT_EQ(got.predicted_arrival_soc_percent, want.predicted_arrival_soc_percent);
  EXPECT_EQ(got.message, want.message);
  EXPECT_EQ(got.reserved_8, 0.0);
  EXPECT_FALSE(got.route.has_value());
  EXPECT_TRUE(got.charge_stops.empty());
}

// Positions due south of `vertex` whose great-circle distance to it is the largest
// value below 500 m and the smallest above (the formula cannot give 500 m itself:
// 12,742,000 × asin(√h) skips that double).
std::pair<std::pair<double, double>, std::pair<double, double>> around_500m(const LatLon& vertex) {
  const auto dist = [&](double lat, double lon) {
    return support::geo::haversine_m(lat, lon, vertex.latitude, vertex.longitude);
  };
  // Latitude where the distance due south crosses 500 m, then a step just inside.
  double lo = vertex.latitude - 0.01, hi = vertex.latitude;
  while (std::nextafter(lo, hi) < hi) {
    const double mid = lo + (hi - lo) / 2;
    if (mid == lo || mid == hi) break;
    (dist(mid, vertex.longitude) > 500.0 ? lo : hi) = mid;
  }
  const double lat = hi;
  // Sideways, the distance grows by far less than one unit in the last place per step.
  double in = vertex.longitude, out = vertex.longitude + 1e-5;
  while (true) {
    const double mid = in + (out - in) / 2;
    if (mid == in || mid == out) break;
    (dist(lat, mid) <= 500.0 ? in : out) = mid;
  }
  return {{lat, in}, {lat, out}};
}

}  // namespace

// --- the update values, computed directly -------------------------------------------------

TEST(NavSessionValues, FirstUpdateWithAndWithoutLegs) {
  struct Case {
    const char* name;
    bool legs;
    double want_soc;
  };
  for (const Case& c : {Case{"with legs", true, kDepartureSoc}, Case{"without legs", false, 0.0}}) {
    SCOPED_TRACE(c.name);
    PlanRouteResponse plan = graph_route();
    if (!c.legs) plan.legs.clear();
    const auto state = ns::NavState::create(plan);
    EXPECT_EQ(state.polyline.size(), plan.route_polyline.size());
    EXPECT_FALSE(state.off_route_since.has_value());
    NavigationUpdate want;
    want.status = 1;
    want.remaining_distance_m = plan.total_distance_m;
    want.remaining_time_s = kTotalTimeS;
    want.remaining_energy_wh = kTotalEnergyWh;
    want.current_soc_percent = c.want_soc;
    want.predicted_arrival_soc_percent = kPlannedArrivalSoc;
    expect_update_eq(ns::first_update(state), want);
  }
}

TEST(NavSessionValues, NearestVertexTakesTheFirstOfEquallyNearOnes) {
  // Two vertices equally far east and west of the vehicle: the earlier one wins.
  const std::vector<std::pair<double, double>> line = {{48.0, 11.49}, {48.1, 11.5}, {48.0, 11.51}};
  const auto n = ns::nearest_vertex(line, 48.0, 11.5);
  EXPECT_EQ(n.distance_m, support::geo::haversine_m(48.0, 11.5, 48.0, 11.49));
  EXPECT_EQ(n.travelled_m, 0.0);
  // Nearest the last vertex: every segment counts, in order.
  const auto last = ns::nearest_vertex(line, 48.0, 11.52);
  EXPECT_EQ(last.travelled_m, support::geo::haversine_m(48.0, 11.49, 48.1, 11.5) +
                                  support::geo::haversine_m(48.1, 11.5, 48.0, 11.51));
  // No vertex at all.
  const auto none = ns::nearest_vertex({}, 48.0, 11.5);
  EXPECT_EQ(none.distance_m, DBL_MAX);
  EXPECT_EQ(none.travelled_m, 0.0);
}

TEST(NavSessionValues, ProgressAndReroutingEdgeCases) {
  PlanRouteResponse plan = graph_route();
  // A zero-length plan: the whole remains, time and energy as planned.
  {
    PlanRouteResponse p = plan;
    p.total_distance_m = 0.0;
    const auto u = ns::progress_update(ns::NavState::create(p), 0.0, 50.0);
    EXPECT_EQ(u.remaining_distance_m, 0.0);
    EXPECT_EQ(u.remaining_time_s, kTotalTimeS);
    EXPECT_EQ(u.remaining_energy_wh, kTotalEnergyWh);
    EXPECT_EQ(u.predicted_arrival_soc_percent, 50.0 - kTotalEnergyWh / 17600.0 * 100.0);
  }
  // Half driven with 0.1 points or less of charge used: capacity = energy used × 1000.
  for (double soc : {kDepartureSoc - 0.1, kDepartureSoc, kDepartureSoc + 3.0}) {
    SCOPED_TRACE(soc);
    const double half = plan.total_distance_m / 2;
    const auto u = ns::progress_update(ns::NavState::create(plan), half, soc);
    const double f = (plan.total_distance_m - half) / plan.total_distance_m;
    const double used = kTotalEnergyWh * (1.0 - f);
    EXPECT_EQ(u.predicted_arrival_soc_percent, soc - kTotalEnergyWh * f / (used / 0.1 * 100.0) * 100.0);
  }
  // Past the end: progress clamps, the re-routing update does not.
  const double beyond = plan.total_distance_m + 250.0;
  EXPECT_EQ(ns::progress_update(ns::NavState::create(plan), beyond, 40.0).remaining_distance_m, 0.0);
  const auto r = ns::rerouting_update(ns::NavState::create(plan), beyond, 40.0);
  NavigationUpdate want;
  want.status = 2;
  want.remaining_distance_m = plan.total_distance_m - beyond;
  want.current_soc_percent = 40.0;
  want.predicted_arrival_soc_percent = kPlannedArrivalSoc;
  want.message = "Re-routing...";
  expect_update_eq(r, want);
  EXPECT_LT(r.remaining_distance_m, 0.0);
}

// --- running sessions ------------------------------------------------------------------

TEST(NavSession, FirstUpdateAtOnceAndTheStartLine) {
  LogCapture log;
  Runtime rt;
  struct Case {
    bool legs;
    double want_soc;
    std::string want_line;
  };
  PlanRouteResponse plan = graph_route();
  for (const Case& c : {Case{true, kDepartureSoc, fmt::format("Navigation session started, 1 legs, {:.0f} m total, "
                                                                "arrival SOC 60.0%",
                                                                plan.total_distance_m)},
                        Case{false, 0.0, "Navigation session started, 0 legs, 2500 m total, arrival SOC 12.2%"}}) {
    PlanRouteResponse p = plan;
    if (!c.legs) {
      p.legs.clear();
      p.total_distance_m = 2500.5;  // exact ties round to even: 2500 and 12.2
      p.arrival_soc_percent = 12.25;
    }
    TestClock clock;
    Session s(rt, p, clock.timing(1h));
    auto line = log.lines().take("Navigation session started");
    ASSERT_TRUE(line);
    EXPECT_NE(line->text.find(" INFO torvo_router::nav_session: " + c.want_line), std::string::npos) << line->text;
    auto first = s.next(rt);
    ASSERT_TRUE(first);
    NavigationUpdate want;
    want.status = 1;
    want.remaining_distance_m = p.total_distance_m;
    want.remaining_time_s = kTotalTimeS;
    want.remaining_energy_wh = kTotalEnergyWh;
    want.current_soc_percent = c.want_soc;
    want.predicted_arrival_soc_percent = p.arrival_soc_percent;
    expect_update_eq(*first, want);
    std::move(*s.handle).stop();
    log.lines().take("Navigation session cancelled");
    EXPECT_FALSE(s.next(rt));
  }
}

TEST(NavSession, WithoutAFixTheVehicleStandsAtTheFirstPoint) {
  LogCapture log;
  Runtime rt;
  struct Case {
    const char* name;
    bool telemetry;  // a handle whose cell was never written, or no handle
    double planned_arrival;
    int want_status;
  };
  // Prediction: 0 − 8800 / 17600 · 100 = −50.
  const Case cases[] = {
      {"no handle, far from plan", false, kPlannedArrivalSoc, 3},
      {"empty snapshot, far from plan", true, kPlannedArrivalSoc, 3},
      {"no handle, exactly 5 points off", false, -45.0, 1},
      {"empty snapshot, just over 5 points", true, std::nextafter(-45.0, 0.0), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanRouteResponse p = graph_route();
    p.arrival_soc_percent = c.planned_arrival;
    Session s(rt, p, TestClock{}.timing(2ms), {.telemetry = c.telemetry});
    ASSERT_TRUE(s.next(rt));  // the first update
    auto u = s.next(rt);
    ASSERT_TRUE(u);
    NavigationUpdate want;
    want.status = c.want_status;
    want.remaining_distance_m = p.total_distance_m;
    want.remaining_time_s = kTotalTimeS;
    want.remaining_energy_wh = kTotalEnergyWh;
    want.current_soc_percent = 0.0;
    want.predicted_arrival_soc_percent = -50.0;
    expect_update_eq(*u, want);
    std::move(*s.handle).stop();
    log.lines().take("Navigation session cancelled");
  }
}

TEST(NavSession, ProgressAlongTheRoute) {
  LogCapture log;
  Runtime rt;
  const PlanRouteResponse& p = graph_route();
  TestClock clock;
  Session s(rt, p, clock.timing(2ms));
  ASSERT_TRUE(s.next(rt));
  struct Step {
    double lat, lon;
    double soc;        // also marks the update computed after the move
    double travelled;  // A
  };
  const auto& v = p.route_polyline;
  const Step steps[] = {
      {v[2].latitude, v[2].longitude, 70.0, along_to(p, 2)},               // capacity from the drive
      {v[3].latitude + 0.001, v[3].longitude, 79.95, along_to(p, 3)},      // less than 0.1 points used
      {v[2].latitude, v[2].longitude + 0.002, 85.0, along_to(p, 2)},       // charge went up
      {v[0].latitude, v[0].longitude, 71.0, 0.0},                          // nothing used yet: 17.6 kWh
      {v[4].latitude, v[4].longitude, 55.0, along_to(p, 4)},               // far below the plan
      {0.0, v[0].longitude, 54.0, 0.0},                                    // one coordinate 0 is kept
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.soc);
    s.move_vehicle(st.lat, st.lon, st.soc);
    expect_update_eq(s.next_with_soc(rt, st.soc), expected_progress(p, st.travelled, st.soc));
  }
  std::move(*s.handle).stop();
  log.lines().take("Navigation session cancelled");
}

TEST(NavSession, FiveHundredMetresIsStillOnTheRoute) {
  LogCapture log;
  Runtime rt;
  const PlanRouteResponse& p = graph_route();
  const auto [inside, outside] = around_500m(p.route_polyline[0]);
  const auto polyline = ns::NavState::create(p).polyline;
  ASSERT_EQ(ns::nearest_vertex(polyline, inside.first, inside.second).distance_m, std::nextafter(500.0, 0.0));
  ASSERT_EQ(ns::nearest_vertex(polyline, outside.first, outside.second).distance_m, std::nextafter(500.0, 1000.0));

  TestClock clock(/*stepping=*/true);
  Session s(rt, p, clock.timing(2ms), {.at_start = at(inside.first, inside.second, 70.0)});
  ASSERT_TRUE(s.next(rt));
  for (int i = 0; i < 3; ++i) expect_update_eq(s.next_with_soc(rt, 70.0), expected_progress(p, 0.0, 70.0));
  // On the route the clock is never read: no off-route stretch is open.
  EXPECT_EQ(clock.readings(), 0);

  // Just beyond: the first tick off the route opens the stretch, with progress.
  s.move_vehicle(outside.first, outside.second, 68.0);
  clock.supply(1h);
  expect_update_eq(s.next_with_soc(rt, 68.0), expected_progress(p, 0.0, 68.0));
  clock.supply(1h + 30s + 1ns);
  const auto r = s.next(rt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 2);
  EXPECT_EQ(r->message, "Re-routing...");
  auto line = log.lines().take("Deviation detected");
  ASSERT_TRUE(line);
  EXPECT_NE(line->text.find(" INFO torvo_router::nav_session: Deviation detected: 500 m off-route for 30s, "
                            "triggering re-route"),
            std::string::npos)
      << line->text;
  std::move(*s.handle).stop();
  clock.release();
  log.lines().take("Navigation session cancelled");
}

TEST(NavSession, OffTheRouteForMoreThanThirtySecondsReroutesThenStartsANewPeriod) {
  LogCapture log;
  Runtime rt;
  const PlanRouteResponse& p = graph_route();
  // 0.02° west of vertex 3: about 1.5 km off the route.
  const double lat = p.route_polyline[3].latitude, lon = p.route_polyline[3].longitude - 0.02;
  const auto nearest = ns::nearest_vertex(ns::NavState::create(p).polyline, lat, lon);
  ASSERT_GT(nearest.distance_m, 500.0);
  ASSERT_EQ(nearest.travelled_m, along_to(p, 3));
  const auto progress = expected_progress(p, nearest.travelled_m, 70.0);
  NavigationUpdate rerouting;
  rerouting.status = 2;
  rerouting.remaining_distance_m = p.total_distance_m - nearest.travelled_m;
  rerouting.current_soc_percent = 70.0;
  rerouting.predicted_arrival_soc_percent = kPlannedArrivalSoc;
  rerouting.message = "Re-routing...";

  // Each tick reads the clock once, when the test supplies the reading.
  TestClock clock(/*stepping=*/true);
  Session s(rt, p, clock.timing(2ms), {.at_start = at(lat, lon, 70.0)});
  ASSERT_TRUE(s.next(rt));
  struct Tick {
    ns::Clock::duration at;
    bool rerouting;
  };
  const Tick ticks[] = {
      {0s, false},             // the stretch starts
      {10s, false},            //
      {30s, false},            // exactly 30 s is not more
      {30s + 1ns, true},       // more: re-routing, and the stretch is closed
      {30s + 1ns, false},      // a new stretch starts
      {60s + 1ns, false},      // its 30 s
      {60s + 2ns, true},       // and beyond
  };
  for (const Tick& t : ticks) {
    SCOPED_TRACE(t.at.count());
    clock.supply(t.at);
    auto u = s.next(rt);
    ASSERT_TRUE(u);
    expect_update_eq(*u, t.rerouting ? rerouting : progress);
  }
  const auto lines = log.lines().wait_count("Deviation detected", 2);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines)
    EXPECT_NE(l.text.find(fmt::format(": Deviation detected: {:.0f} m off-route for 30s, triggering re-route",
                                      nearest.distance_m)),
              std::string::npos)
        << l.text;
  // One reading per tick; the next tick is already waiting for its own.
  EXPECT_TRUE(eventually([&] { return clock.readings() == static_cast<int>(std::size(ticks)) + 1; }, "next tick"));
  std::move(*s.handle).stop();
  clock.release();
  log.lines().take("Navigation session cancelled");
}

TEST(NavSession, EmptyPolyline) {
  LogCapture log;
  Runtime rt;
  PlanRouteResponse p = graph_route();
  p.route_polyline.clear();
  {
    // No position: nothing to compare, nothing sent until the stop.
    TestClock clock;
    Session s(rt, p, clock.timing(1ms));
    ASSERT_TRUE(s.next(rt));
    std::this_thread::sleep_for(50ms);  // many ticks
    std::move(*s.handle).stop();
    log.lines().take("Navigation session cancelled");
    EXPECT_FALSE(s.next(rt));
    EXPECT_EQ(clock.readings(), 0);
  }
  {
    // A real position is off every (absent) vertex; the totals remain.
    TestClock clock(/*stepping=*/true);
    Session s(rt, p, clock.timing(1ms), {.at_start = at(48.1, 11.5, 70.0)});
    ASSERT_TRUE(s.next(rt));
    clock.supply(0s);
    expect_update_eq(*s.next(rt), expected_progress(p, 0.0, 70.0));
    clock.supply(31s);
    const auto r = s.next(rt);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 2);
    EXPECT_EQ(r->remaining_distance_m, p.total_distance_m);
    auto line = log.lines().take("Deviation detected");
    ASSERT_TRUE(line);
    // The largest finite double, every digit.
    EXPECT_NE(line->text.find("Deviation detected: 17976931348623157081452742373170435679807056752584499659891747680"),
              std::string::npos);
    EXPECT_NE(line->text.find(fmt::format("{:.0f} m off-route for 31s, triggering re-route", DBL_MAX)),
              std::string::npos);
    std::move(*s.handle).stop();
    clock.release();
    log.lines().take("Navigation session cancelled");
  }
}

TEST(NavSession, StopDuringAWaitEndsTheSessionWithNoFurtherUpdate) {
  LogCapture log;
  Runtime rt;
  {
    Session s(rt, graph_route(), TestClock{}.timing(1h));
    ASSERT_TRUE(s.next(rt));
    std::move(*s.handle).stop();
    std::move(*s.handle).stop();  // a stopped handle holds nothing more to stop
    log.lines().take("Navigation session cancelled");
    EXPECT_FALSE(s.next(rt));  // the queue's only sender is gone with the session
  }
  {
    // The production timing: stopped long before its first 5 s tick.
    auto [tx, rx] = support::make_bounded_queue<ns::UpdateItem>(ns::kUpdateQueueCapacity);
    auto handle = ns::NavigationSessionHandle::start(rt.executor(), graph_route(), std::nullopt, std::move(tx));
    auto first = rt.run([&rx]() -> asio::awaitable<std::optional<ns::UpdateItem>> { co_return co_await rx.recv(); });
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<NavigationUpdate>(*first).status, 1);
    std::move(handle).stop();
    log.lines().take("Navigation session cancelled");
    // The stream ends: the session let go of the queue (a tick due in the meantime on a
    // very slow machine may have slipped one progress update in first).
    int more = 0;
    while (rt.run([&rx]() -> asio::awaitable<std::optional<ns::UpdateItem>> { co_return co_await rx.recv(); })) ++more;
    EXPECT_LE(more, 1);
  }
}

TEST(NavSession, DroppedHandleEndsTheSessionAtItsNextWait) {
  LogCapture log;
  Runtime rt;
  Session s(rt, graph_route(), TestClock{}.timing(1h));
  ASSERT_TRUE(s.next(rt));
  s.handle.reset();
  log.lines().take("Navigation session cancelled");
  EXPECT_FALSE(s.next(rt));
}

TEST(NavSession, ClientGone) {
  LogCapture log;
  Runtime rt;
  {
    // Gone before anything could be sent.
    Session s(rt, graph_route(), TestClock{}.timing(1ms), {.client_gone = true});
    log.lines().take("Navigation stream closed by client before first update");
  }
  {
    // Gone later: noticed at the next update the session sends.
    Session s(rt, graph_route(), TestClock{}.timing(1ms));
    ASSERT_TRUE(s.next(rt));
    s.updates.reset();
    auto line = log.lines().take("Navigation stream closed by client");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text.find("before first update"), std::string::npos);
  }
  EXPECT_TRUE(log.lines().matching("Navigation session cancelled").empty());
}

TEST(NavSession, FullQueueHoldsTheSessionAtItsSend) {
  LogCapture log;
  Runtime rt;
  const PlanRouteResponse& p = graph_route();
  TestClock clock;
  // Off the route, every tick reads the clock once, right before its send.
  Session s(rt, p, clock.timing(1ms), {.at_start = at(47.0, 11.5, 70.0)});
  // The first update and 31 ticks fill the queue; tick 32 then waits at its send and
  // no further tick can come.
  ASSERT_TRUE(eventually([&] { return clock.readings() >= 32; }, "32 ticks"));
  std::move(*s.handle).stop();
  std::this_thread::sleep_for(20ms);  // room for wrong behaviour to show
  EXPECT_EQ(clock.readings(), 32);
  EXPECT_TRUE(log.lines().matching("Navigation session cancelled").empty());
  // Reading one lets the held update in; the stop then takes effect at the next wait.
  int received = 0;
  while (auto u = s.next(rt)) {
    ++received;
    EXPECT_EQ(u->status, received == 1 ? 1 : expected_progress(p, 0.0, 70.0).status);
  }
  EXPECT_EQ(received, 33);
  log.lines().take("Navigation session cancelled");
  EXPECT_EQ(clock.readings(), 32);
}

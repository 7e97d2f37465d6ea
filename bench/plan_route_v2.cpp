// PlanRouteV2 beside PlanRoute on a large synthetic network with its spine overlay and
// chargers (written by tools/testdata), through the service object.
//
// BM_PlanRouteSideBySide/km: every iteration answers PlanRoute, then PlanRouteV2, then
// PlanRouteV2 running every repeated road search again (no reuse), for the same
// east-west trip (30 % state of charge and the default vehicle's 75 kWh, so the trips
// need several charging stops; TORVO_BENCH_PLAN_BATTERY_KWH sets another capacity).
// Times are the CPU time of the calling thread, where the requests run. The iteration
// time is PlanRouteV2's; the counters give the three medians and the ratios to
// PlanRoute, measured in the same run.
//
// BM_TollKeys/keys: a PlanRouteV2 request with that many avoid_tolls entries whose trip
// starts far from any road, so the answer is the routing copy with its toll table and
// then the failed snap. BM_TollKeysRequestMapCopy/keys copies the request's entries alone
// into a hashed map: the least that reading them into a hashed table costs, for comparison.
//
// BM_ForcedStopNearestCharger/indexed: the charger a forced charging waypoint binds to,
// by a scan of every charger (0) and through the latitude index (1).
//
// Size: TORVO_BENCH_PLAN_ROWS × TORVO_BENCH_PLAN_COLS intersections (default 600 × 1300:
// 780,000 nodes, about 330 km north-south and 720 km east-west), TORVO_BENCH_PLAN_CHARGERS
// chargers (default 50,000). 2236 × 2236 gives a 5-million-node network.
// Log lines are switched off (filter "warn") so that the output stays readable, unless
// TORVO_LOG sets a filter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "brevane_routing/config.hpp"
#include "brevane_routing/profile.hpp"
#include "support/geo.hpp"
#include "support/log.hpp"
#include "testdata/charger_file.hpp"
#include "testdata/demo_dataset.hpp"
#include "torvo_router/charging/nearest_charger.hpp"
#include "torvo_router/service/grpc_service.hpp"

namespace {

using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
using torvo_router::grpc_service::TorvoRouterGrpc;
namespace proto = torvo_router::proto;

std::uint32_t env_or(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

struct Fixture {
  testdata::DemoOptions options;
  testdata::DemoFiles files;
  std::unique_ptr<TorvoRouterGrpc> service;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    if (std::getenv(support::log::kFilterEnvVar)) {
      support::log::init_from_env();
    } else {
      support::log::init(*support::log::Filter::parse("warn"), false);
    }
    Fixture fx;
    fx.options.rows = env_or("TORVO_BENCH_PLAN_ROWS", 600);
    fx.options.cols = env_or("TORVO_BENCH_PLAN_COLS", 1300);
    fx.options.chargers = env_or("TORVO_BENCH_PLAN_CHARGERS", 50000);
    fx.options.seed = 11;
    const auto dir =
        std::filesystem::temp_directory_path() / ("torvo_bench_plan_route_v2_" + std::to_string(::getpid()));
    auto files = testdata::write_demo_dataset(dir.string(), fx.options);
    if (!files.ok()) std::abort();
    fx.files = *files;
    auto ctx =
        torvo_router::spine::SpineRoutingContext::load_with_chargers(files->graph, files->overlay, files->chargers);
    if (!ctx.ok()) std::abort();
    std::filesystem::remove_all(dir);  // the graph and overlay stay mapped

    torvo_router::grpc_service::VehicleChargeInfo info;
    const auto config = brevane_routing::config::EvConfig::defaults();
    info.battery_capacity_kwh = static_cast<float>(
        env_or("TORVO_BENCH_PLAN_BATTERY_KWH", static_cast<std::uint32_t>(config.battery_capacity_kwh)));
    info.charge_target_pct = 0.8f;
    info.plug_types = {"ccs", "type2"};
    auto profile =
        std::make_shared<const RoutingProfile>(EvProfile::from_config(config));
    fx.service = std::make_unique<TorvoRouterGrpc>(TorvoRouterGrpc::spine_only(
        std::make_shared<const torvo_router::spine::SpineRoutingContext>(std::move(ctx).value()), {}, profile,
        std::nullopt, info, 80.0));
    return fx;
  }();
  return f;
}

// A trip of `km` great-circle kilometres eastwards along the middle of the network.
std::pair<std::pair<double, double>, std::pair<double, double>> trip(double km) {
  const Fixture& f = fixture();
  const double lat = (f.files.lat_min + f.files.lat_max) / 2;
  const double lon0 = f.files.lon_min + 0.1;
  const double deg_per_km = 1.0 / (111.195 * std::cos(lat * support::geo::kDegToRad));
  return {{lat, lon0}, {lat, lon0 + km * deg_per_km}};
}

proto::TorvoEvRouteRequest plan_route_request(double km, std::int64_t now_ms) {
  const auto [from, to] = trip(km);
  proto::TorvoEvRouteRequest r;
  r.current_position = proto::TorvoCurrentPosition{from.first, from.second, now_ms, std::nullopt};
  r.waypoints.push_back({to.first, to.second, std::nullopt});
  r.vehicle_can_snapshot_unix_ms = now_ms;
  return r;
}

proto::PlanRouteRequest plan_route_v2_request(double km) {
  const auto [from, to] = trip(km);
  proto::PlanRouteRequest r;
  r.current_position = proto::TorvoCurrentPosition{from.first, from.second, 1, std::nullopt};
  r.destination = proto::PlanRouteWaypoint{to.first, to.second, "Destination", 0};
  r.initial_soc_percent = 30.0;
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU time of this thread in seconds. The requests run inline on it; unlike the wall
// clock it leaves out the time a shared machine gives to other work.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Args: trip length in km.
void BM_PlanRouteSideBySide(benchmark::State& state) {
  const Fixture& f = fixture();
  const double km = static_cast<double>(state.range(0));
  const std::int64_t now = torvo_router::grpc_service::wall_clock_ms();
  const auto v1_request = plan_route_request(km, now);
  const auto v2_request = plan_route_v2_request(km);
  std::vector<double> v1_s, v2_s, again_s;
  std::size_t stops = 0;
  double route_km = 0.0;
  for (auto _ : state) {
    double t = thread_cpu_s();
    grpc_h2::Status status;
    auto v1 = f.service->plan_route_at(v1_request, now, &status);
    v1_s.push_back(thread_cpu_s() - t);
    t = thread_cpu_s();
    auto v2 = f.service->do_plan_route_v2(v2_request);
    v2_s.push_back(thread_cpu_s() - t);
    state.SetIterationTime(v2_s.back());
    t = thread_cpu_s();
    auto again = f.service->do_plan_route_v2(v2_request, {}, TorvoRouterGrpc::RepeatedSearches::kRunAgain);
    again_s.push_back(thread_cpu_s() - t);
    if (!v1.success || !v2.success || again != v2) {
      state.SkipWithError((v1.message + " / " + v2.message).c_str());
      return;
    }
    stops = v2.charge_stops.size();
    route_km = v2.total_distance_m / 1000.0;
  }
  const double v1_ms = median(v1_s) * 1e3, v2_ms = median(v2_s) * 1e3, again_ms = median(again_s) * 1e3;
  state.counters["plan_route_ms"] = v1_ms;
  state.counters["v2_ms"] = v2_ms;
  state.counters["v2_no_reuse_ms"] = again_ms;
  state.counters["ratio"] = v1_ms > 0 ? v2_ms / v1_ms : 0.0;
  state.counters["ratio_no_reuse"] = v1_ms > 0 ? again_ms / v1_ms : 0.0;
  state.counters["stops"] = static_cast<double>(stops);
  state.counters["route_km"] = route_km;
}
BENCHMARK(BM_PlanRouteSideBySide)
    ->Arg(330)
    ->Arg(600)
    ->ArgName("km")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

proto::PlanRouteRequest toll_keys_request(std::size_t keys) {
  proto::PlanRouteRequest r;
  r.current_position = proto::TorvoCurrentPosition{0.0, 0.0, 1, std::nullopt};
  r.destination = proto::PlanRouteWaypoint{0.1, 0.1, "Nowhere", 0};
  r.toll_avoidance.emplace();
  for (std::size_t i = 0; i < keys; ++i) {
    r.toll_avoidance->avoid_tolls.emplace_back(fmt::format("k{:x}", i * 7919), i % 3 == 0);
  }
  r.toll_avoidance->avoid_tolls.emplace_back("at", true);
  return r;
}

// Args: number of avoid_tolls keys.
void BM_TollKeys(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto keys = static_cast<std::size_t>(state.range(0));
  const proto::PlanRouteRequest r = toll_keys_request(keys);
  for (auto _ : state) {
    auto answer = f.service->do_plan_route_v2(r);
    benchmark::DoNotOptimize(answer.success);
  }
  state.counters["keys"] = static_cast<double>(keys);
  state.counters["keys_per_s"] =
      benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TollKeys)->Arg(5000)->Arg(10000)->Arg(30000)->Arg(60000)->ArgName("keys")->Unit(benchmark::kMillisecond);

// Args: number of avoid_tolls keys.
void BM_TollKeysRequestMapCopy(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  const proto::PlanRouteRequest r = toll_keys_request(keys);
  for (auto _ : state) {
    const auto& entries = r.toll_avoidance->avoid_tolls;
    std::unordered_map<std::string, bool> copy(entries.begin(), entries.end());
    benchmark::DoNotOptimize(copy);
  }
  state.counters["keys"] = static_cast<double>(keys);
}
BENCHMARK(BM_TollKeysRequestMapCopy)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(30000)
    ->Arg(60000)
    ->ArgName("keys")
    ->Unit(benchmark::kMillisecond);

// The charger a forced waypoint binds to, among 300,000 chargers spread over the
// network's area, for 64 waypoints of that area. Args: 0 measures every charger (the
// plain scan), 1 looks through the latitude index of the routing context.
void BM_ForcedStopNearestCharger(benchmark::State& state) {
  const Fixture& f = fixture();
  static const auto chargers = [&] {
    std::vector<torvo_router::spine::ChargerRecord> out;
    for (const auto& spec : testdata::generate_chargers(300000, 3, f.files.lat_min, f.files.lat_max, f.files.lon_min,
                                                        f.files.lon_max)) {
      torvo_router::spine::ChargerRecord c;
      c.id = spec.id;
      c.lat = spec.lat;
      c.lon = spec.lon;
      out.push_back(std::move(c));
    }
    return out;
  }();
  static const torvo_router::spine::ChargerLatitudeIndex index(chargers);
  std::vector<std::pair<double, double>> waypoints;
  for (const auto& spec : testdata::generate_chargers(64, 4, f.files.lat_min, f.files.lat_max, f.files.lon_min,
                                                      f.files.lon_max)) {
    waypoints.emplace_back(spec.lat, spec.lon);
  }
  const bool indexed = state.range(0) == 1;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto [lat, lon] = waypoints[i++ % waypoints.size()];
    auto nearest = indexed ? index.nearest(lat, lon) : torvo_router::spine::nearest_charger_scan(chargers, lat, lon);
    benchmark::DoNotOptimize(nearest);
  }
  state.counters["chargers"] = static_cast<double>(chargers.size());
}
BENCHMARK(BM_ForcedStopNearestCharger)->Arg(0)->Arg(1)->ArgName("indexed")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

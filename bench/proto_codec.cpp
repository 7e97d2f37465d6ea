// Throughput of the message codec on a long route answer: 50,000 polyline
// points and 50,000 OpenStreetMap node ids, as PlanRouteV2 and the navigation
// start carry them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "torvo_router/proto/proto.hpp"

namespace {

namespace pb = torvo_router::proto;

// Builds the same message on every call: the fixed seed 1 yields identical points, ids and sizes,
// so runs can be compared.
pb::PlanRouteResponse long_route() {
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> step(-1e-4, 1e-4);
  pb::PlanRouteResponse r;
  r.success = true;
  r.message = "ok";
  r.route_mode = 2;
  double lat = 52.52, lon = 13.405;
  std::int64_t node = 26'000'000;
  for (int i = 0; i < 50'000; ++i) {
    // Each step moves a coordinate by at most 1e-4 degrees, so the polyline is a random walk from
    // its start point.
    lat += step(rng);
    lon += step(rng);
    r.route_polyline.push_back({lat, lon});
    // rng() % 2'000'000'000 - 900'000'000 gives a jump in [-900'000'000, 1'099'999'999], so ids
    // drift upward and differ widely between neighbours.
    node += static_cast<std::int64_t>(rng() % 2'000'000'000) - 900'000'000;
    // A walk below 1 restarts at a random id in [1, 12'000'000'000], so every id stays positive.
    if (node < 1) node = 1 + static_cast<std::int64_t>(rng() % 12'000'000'000);
    r.osm_node_ids.push_back(node);
  }
  r.total_distance_m = 612'345.5;
  r.total_time_s = 23'456.25;
  r.total_energy_wh = 98'765.0;
  r.arrival_soc_percent = 17.5;
  for (int i = 0; i < 4; ++i) {
    r.legs.push_back({150'000.0, 5'000.0, 25'000.0, 80.0, 20.0, "Start", "Stop"});
    r.charge_stops.push_back({47.0, 8.0, "Station", 1234 + i, 15.0, 80.0, 1'800.0, 50.0, false, 150'000.0 * i,
                              150.0, "CCS2 150 kW"});
  }
  for (int i = 0; i < 600; ++i) {
    r.soc_profile.push_back({1'000.0 * i, 80.0 - 0.1 * i});
    r.elevation_profile.push_back({1'000.0 * i, 300.0 + (i % 50)});
  }
  return r;
}

void BM_EncodePlanRouteResponse(benchmark::State& state) {
  const pb::PlanRouteResponse r = long_route();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    // clear() keeps the vector's capacity, so iterations after the first reuse its storage and the
    // loop times encoding rather than allocation.
    out.clear();
    pb::encode_append(r, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes per iteration are taken from the last encoding's size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
  state.counters["message_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_EncodePlanRouteResponse)->Unit(benchmark::kMicrosecond);

void BM_EncodePlanRouteResponseFreshBuffer(benchmark::State& state) {
  const pb::PlanRouteResponse r = long_route();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // encode returns a new buffer each time, so allocation is timed here, unlike the appending
    // benchmark above.
    auto out = pb::encode(r);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodePlanRouteResponseFreshBuffer)->Unit(benchmark::kMicrosecond);

void BM_DecodePlanRouteResponse(benchmark::State& state) {
  // The message is encoded once, outside the loop, so only decoding is timed.
  const auto bytes = pb::encode(long_route());
  for (auto _ : state) {
    auto r = pb::decode<pb::PlanRouteResponse>(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodePlanRouteResponse)->Unit(benchmark::kMicrosecond);

// The navigation start carries the same route one level deeper.
void BM_DecodeStartNavigationRequest(benchmark::State& state) {
  pb::StartNavigationRequest s;
  // The route is nested inside the request as its initial_route.
  s.initial_route = long_route();
  const auto bytes = pb::encode(s);
  for (auto _ : state) {
    auto r = pb::decode<pb::StartNavigationRequest>(bytes);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_DecodeStartNavigationRequest)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

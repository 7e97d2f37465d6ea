// Edge cost and energy evaluations per second: the profile's per-class tables
// (the route search's path) against the text-keyed form and a plain transcription
// that looks every value up in the profile's maps.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "../routing-core/tests/profile_transcription.hpp"
#include "brevane_routing/profile.hpp"

namespace {

using brevane_routing::config::EvConfig;
using brevane_routing::graph::EdgeView;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
namespace graph = brevane_routing::graph;
namespace tr = profile_transcription;

// A mix like a road network: mostly minor roads, some limits, tolls and elevations.
std::vector<EdgeView> make_edges(std::size_t n) {
  // Fixed seeds give the same edge mix on each run with a given standard library, so the
  // benchmarks below compare the same inputs.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> cls(0, 13), country(1, 46), pct(0, 99);
  std::uniform_real_distribution<float> len(5.0f, 800.0f), elev(0.0f, 900.0f), dh(-15.0f, 15.0f);
  std::vector<EdgeView> edges(n);
  for (EdgeView& e : edges) {
    // About 5 in 100 edges get class code 255; the rest draw 0 to 13.
    e.class_code = static_cast<std::uint8_t>(pct(rng) < 5 ? 255 : cls(rng));
    // Names are resolved from the codes here, so the text-keyed copies carry the same class and
    // country as the coded edges.
    e.class_name = graph::road_class_name(e.class_code);
    e.country_code = static_cast<std::uint8_t>(country(rng));
    e.country = graph::country_name(e.country_code);
    e.toll = pct(rng) < 10;
    // About 40 % of edges carry a limit from 50 to 120 km/h in steps of 10, since pct % 8 picks 0
    // to 7. The rest keep 0, which text_edges reads as no limit.
    e.maxspeed_kmh = static_cast<std::uint8_t>(pct(rng) < 40 ? 50 + 10 * (pct(rng) % 8) : 0);
    e.length_m = len(rng);
    e.has_elevation = pct(rng) < 80;
    // Elevations are drawn for every edge, whether has_elevation is set or not; the two ends
    // differ by at most 15 m.
    e.elev_from_m = elev(rng);
    e.elev_to_m = e.elev_from_m + dh(rng);
  }
  return edges;
}

const std::vector<EdgeView>& edges() {
  static const std::vector<EdgeView> e = make_edges(4096);
  return e;
}

const std::vector<tr::Edge>& text_edges() {
  // Mirrors edges() one for one and in order, so index i names the same edge in both forms;
  // has_limit comes from a nonzero maxspeed.
  static const std::vector<tr::Edge> t = [] {
    std::vector<tr::Edge> out;
    for (const EdgeView& e : edges()) {
      out.push_back({e.class_name, e.maxspeed_kmh != 0, static_cast<float>(e.maxspeed_kmh), e.toll, e.country,
                     e.length_m, e.elev_from_m, e.elev_to_m, e.has_elevation});
    }
    return out;
  }();
  return t;
}

// The routing copy of a request: default vehicle, two countries' tolls avoided.
EvProfile routing_ev() {
  // Avoiding tolls for two countries gives the toll handling entries to look up.
  EvProfile p = EvProfile::from_config(EvConfig::defaults());
  p.set_avoid_toll("AT", true);
  p.set_avoid_toll("CH", true);
  return p;
}

CarProfile travel_time_car() {
  CarProfile p("car-fast", {{"motorway", 130.0f}, {"primary", 90.0f}, {"residential", 30.0f}},
               {{"residential", 1.3f}}, {}, false);
  p.set_avoid_toll("AT", true);
  return p;
}

// Evaluates one edge per iteration, cycling through indices 0 to n-1 and wrapping instead of
// taking a modulo. DoNotOptimize keeps each result from being discarded, and items processed
// equals iterations, so the reported rate is evaluations per second.
template <class F>
void run(benchmark::State& state, std::size_t n, F&& eval) {
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(eval(i));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_EvCost_Tables(benchmark::State& state) {
  // The profile is built before the loop, so only edge_cost is timed.
  const EvProfile p = routing_ev();
  const auto& e = edges();
  run(state, e.size(), [&](std::size_t i) { return p.edge_cost(e[i]); });
}

void BM_EvCost_TextForm(benchmark::State& state) {
  const EvProfile p = routing_ev();
  const auto& e = text_edges();
  run(state, e.size(), [&](std::size_t i) {
    const tr::Edge& x = e[i];
    // The text-keyed path receives each field separately, with class and country as strings.
    return p.compute_cost_inline(x.class_name, x.has_limit, x.limit_kmh, x.toll, x.country, x.length_m,
                                 x.elev_from_m, x.elev_to_m, x.has_elevation);
  });
}

void BM_EvCost_Transcription(benchmark::State& state) {
  const EvProfile p = routing_ev();
  const auto& e = text_edges();
  run(state, e.size(), [&](std::size_t i) { return tr::ev_cost(p, e[i]); });
}

void BM_EvEnergy_Tables(benchmark::State& state) {
  EvProfile p = routing_ev();
  // Both energy benchmarks set the same speed cap and scale, so Tables and Transcription evaluate
  // identical settings.
  p.plan_max_speed_kmh = 110.0f;
  p.energy_scale = 1.07;
  const auto& e = edges();
  run(state, e.size(), [&](std::size_t i) { return p.edge_energy(e[i]); });
}

void BM_EvEnergy_Transcription(benchmark::State& state) {
  EvProfile p = routing_ev();
  p.plan_max_speed_kmh = 110.0f;
  p.energy_scale = 1.07;
  const auto& e = text_edges();
  run(state, e.size(), [&](std::size_t i) { return tr::ev_energy(p, e[i]); });
}

void BM_CarCost_Tables(benchmark::State& state) {
  const CarProfile p = travel_time_car();
  const auto& e = edges();
  run(state, e.size(), [&](std::size_t i) { return p.edge_cost(e[i]); });
}

void BM_CarCost_Transcription(benchmark::State& state) {
  const CarProfile p = travel_time_car();
  const auto& e = text_edges();
  run(state, e.size(), [&](std::size_t i) { return tr::car_cost(p, e[i]); });
}

BENCHMARK(BM_EvCost_Tables);
BENCHMARK(BM_EvCost_TextForm);
BENCHMARK(BM_EvCost_Transcription);
BENCHMARK(BM_EvEnergy_Tables);
BENCHMARK(BM_EvEnergy_Transcription);
BENCHMARK(BM_CarCost_Tables);
BENCHMARK(BM_CarCost_Transcription);

}  // namespace

BENCHMARK_MAIN();

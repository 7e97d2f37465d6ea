// The road-level searches beside a bare Dijkstra of our own, side by side on one network.
//
// Network: a jittered lattice of TORVO_BENCH_ROAD_SIDE² intersections (default 2236²:
// about 5 M nodes and 20 M edges) over 5° × 5°, a motorway every 256th line, written
// twice: without turn restrictions (the bidirectional search runs) and with 50
// restriction pairs (the edge-based search runs). Both files are kept in
// TORVO_BENCH_ROAD_DIR (default: the temp directory) and reused by later runs.
//
// BM_Searches: per distance class (about 1, 30 and 330 km) and profile (EV, shortest
// distance), the same pairs run interleaved, each search right after the other on the
// same pair: the bare Dijkstra (binary heap, plain arrays reset by a touched list, costs
// from an array of every edge's cost worked out before, stops when the goal is settled),
// the bidirectional search, and the edge-based search on the restricted file; both
// searches use a warm query object, as the server does. Counters: ns per queue removal of
// each, and the ratios bidi/bare and edge/bidi per removal and in time per search.
// Times are the CPU time of the benchmark thread.
//
// BM_SpineRoute: the route PlanRoute takes for a trip of 80 km or more (the spine route:
// searches to and from the skeleton and stitched legs, on one warm query), on each file,
// beside the bare Dijkstra between the same nodes. The spine overlay is written for the
// network by tools/testdata (kept next to the graph files). Below PlanRoute's direct-search
// distance it also times the direct search PlanRoute adds (same query, same step limit):
// plan_restricted_vs_plain is that trip's PlanRoute cost on the restricted file over the plain one.
//
// BM_TripleSearch: as BM_Searches for the triple search, on the network written once more
// with 50 restriction triples and no pairs, beside the bare Dijkstra on that file.
//
// BM_PoolMemory: anonymous resident memory after 8 concurrent long searches whose
// queries come from a pool that keeps one warm, once the queries are back in the pool,
// against the memory held before (the bare Dijkstra's cost arrays included).
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <memory>
#include <queue>
#include <random>
#include <thread>
#include <vector>

#include "brevane_routing/config.hpp"
#include "brevane_routing/profile.hpp"
#include "brevane_routing/route_query.hpp"
#include "spine_overlay/overlay.hpp"
#include "spine_overlay/spine_route.hpp"
#include "support/geo.hpp"
#include "testdata/graph_writer.hpp"
#include "testdata/spine_writer.hpp"
#include "torvo_router/service/quadtree_plan.hpp"

namespace {

using brevane_routing::graph::MappedGraph;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::RoutingProfile;
namespace router = brevane_routing::router;

// The machine is shared: time each search by the CPU time of this thread, which a
// preempted thread does not accumulate, rather than by the wall clock.
struct ThreadClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadClock, duration>;
  static time_point now() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec));
  }
};
using Clock = ThreadClock;

constexpr std::uint64_t kBudget = 3'000'000;

std::uint32_t env_or(const char* name, std::uint32_t fallback) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::uint32_t>(std::strtoul(v, nullptr, 10)) : fallback;
}

const RoutingProfile& profile_of(int which) {
  static const RoutingProfile ev{EvProfile::from_config(brevane_routing::config::EvConfig::defaults())};
  static const RoutingProfile car{CarProfile::car_short()};
  return which == 0 ? ev : car;
}

// Every edge's cost under one profile, worked out once: the bare Dijkstra reads them
// from this array (the searches work each out from the edge's record).
struct BareCosts {
  std::vector<float> costs;
  static BareCosts build(const MappedGraph& g, const RoutingProfile& profile) {
    BareCosts out;
    out.costs.resize(g.edge_count());
    profile.visit([&](const auto& p) {
      const auto kernel = brevane_routing::profile::cost_kernel(p);
      for (std::uint32_t j = 0; j < g.edge_count(); ++j) out.costs[j] = kernel(g.cost_fields(j));
    });
    return out;
  }
  float cost(std::uint32_t j) const { return costs[j]; }
};

struct Network {
  testdata::SyntheticOptions options;
  std::unique_ptr<MappedGraph> plain;       // no restrictions
  std::unique_ptr<MappedGraph> restricted;  // 50 restriction pairs
  // The bare Dijkstra's costs per profile (0 EV, 1 shortest) for each file.
  BareCosts plain_costs[2], restricted_costs[2];
};

std::unique_ptr<MappedGraph> open_or_write(const testdata::SyntheticOptions& o, const std::string& name) {
  const char* dir = std::getenv("TORVO_BENCH_ROAD_DIR");
  const auto path = (std::filesystem::path(dir ? dir : std::filesystem::temp_directory_path().string()) /
                     (name + "_" + std::to_string(o.rows) + ".bin"))
                        .string();
  if (!std::filesystem::exists(path)) {
    const auto tmp = path + ".part";
    if (!testdata::synthetic_network(o).write(tmp).ok()) std::abort();
    std::filesystem::rename(tmp, path);
  }
  auto g = MappedGraph::open(path);
  if (!g.ok()) std::abort();
  return std::make_unique<MappedGraph>(std::move(g).value());
}

const Network& network() {
  static const Network* net = [] {
    auto* n = new Network;
    const std::uint32_t side = env_or("TORVO_BENCH_ROAD_SIDE", 2236);
    auto& o = n->options;
    o.rows = side;
    o.cols = side;
    o.lat0 = 45.0;
    o.lon0 = 5.0;
    o.spacing_deg = 5.0 / side;
    o.lon_spacing_deg = 5.0 / side;
    o.seed = 42;
    o.grid_cell_size = 0.02f;
    o.motorway_every = 256;
    o.restriction_pairs = 0;
    n->plain = open_or_write(o, "torvo_bench_road");
    o.restriction_pairs = 50;
    n->restricted = open_or_write(o, "torvo_bench_road_restricted");
    for (int p = 0; p < 2; ++p) {
      n->plain_costs[p] = BareCosts::build(*n->plain, profile_of(p));
      n->restricted_costs[p] = BareCosts::build(*n->restricted, profile_of(p));
    }
    return n;
  }();
  return *net;
}

// Pairs of lattice nodes about `km` apart in random directions, both routable in both files.
std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_at(const Network& net, double km, int count) {
  const auto& o = net.options;
  const double lat_m = o.spacing_deg * 111195.0;
  std::mt19937_64 rng(static_cast<std::uint64_t>(km * 1000));
  std::uniform_int_distribution<std::uint32_t> row(0, o.rows - 1), col(0, o.cols - 1);
  std::uniform_real_distribution<double> angle(0, 2 * M_PI);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  while (static_cast<int>(out.size()) < count) {
    const std::uint32_t r = row(rng), c = col(rng);
    const double t = angle(rng);
    const double lat = o.lat0 + r * o.spacing_deg;
    const double lon_m = *o.lon_spacing_deg * 111195.0 * std::cos(lat * M_PI / 180.0);
    const double r2 = std::round(r + km * 1000.0 * std::cos(t) / lat_m);
    const double c2 = std::round(c + km * 1000.0 * std::sin(t) / lon_m);
    if (r2 < 0 || c2 < 0 || r2 >= o.rows || c2 >= o.cols) continue;
    const std::uint32_t a = r * o.cols + c;
    const std::uint32_t b = static_cast<std::uint32_t>(r2) * o.cols + static_cast<std::uint32_t>(c2);
    if (a == b || !net.plain->is_routable(a) || !net.plain->is_routable(b)) continue;
    if (!net.restricted->is_routable(a) || !net.restricted->is_routable(b)) continue;
    out.push_back({a, b});
  }
  return out;
}

// The baseline: a one-to-one Dijkstra with a binary heap over plain per-node arrays.
class BareDijkstra {
 public:
  explicit BareDijkstra(std::uint32_t n) : dist_(n, kInf) {}

  struct Result {
    double cost = 0.0;
    std::uint64_t removals = 0;
    std::uint64_t settled = 0;
  };

  Result run(const MappedGraph& g, const BareCosts& costs, std::uint32_t s, std::uint32_t t) {
    for (const std::uint32_t v : touched_) dist_[v] = kInf;
    touched_.clear();
    using E = std::pair<double, std::uint32_t>;
    std::priority_queue<E, std::vector<E>, std::greater<>> q;
    Result r;
    dist_[s] = 0.0;
    touched_.push_back(s);
    q.push({0.0, s});
    while (!q.empty()) {
      const auto [d, u] = q.top();
      q.pop();
      ++r.removals;
      if (d > dist_[u]) continue;
      ++r.settled;
      if (u == t) {
        r.cost = d;
        return r;
      }
      for (const std::uint32_t j : g.out_edges(u)) {
        const float c = costs.cost(j);
        if (c >= std::numeric_limits<float>::max()) continue;
        const std::uint32_t w = g.edge_target(j);
        const double dw = d + c;
        if (dw < dist_[w]) {
          if (dist_[w] == kInf) touched_.push_back(w);
          dist_[w] = dw;
          q.push({dw, w});
        }
      }
    }
    r.cost = kInf;
    return r;
  }

 private:
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<double> dist_;
  std::vector<std::uint32_t> touched_;
};

// The spine overlay of the network, written once next to the graph files; valid for
// both files (the restriction pairs change no node or edge).
struct Overlays {
  std::unique_ptr<spine_overlay::SpineOverlay> plain, restricted;
};

const Overlays& overlays() {
  static const Overlays* ov = [] {
    const Network& net = network();
    testdata::SyntheticOptions o = net.options;
    o.restriction_pairs = 0;
    const char* dir = std::getenv("TORVO_BENCH_ROAD_DIR");
    const auto path = (std::filesystem::path(dir ? dir : std::filesystem::temp_directory_path().string()) /
                       ("torvo_bench_road_overlay_" + std::to_string(o.rows) + ".bin"))
                          .string();
    if (!std::filesystem::exists(path)) {
      const auto spec = testdata::synthetic_overlay(testdata::synthetic_network(o), {.cluster_size_deg = 0.1});
      const auto tmp = path + ".part";
      if (!testdata::write_spine_overlay(tmp, spec).ok()) std::abort();
      std::filesystem::rename(tmp, path);
    }
    auto* out = new Overlays;
    auto a = spine_overlay::SpineOverlay::open(path, *net.plain);
    auto b = spine_overlay::SpineOverlay::open(path, *net.restricted);
    if (!a.ok() || !b.ok()) std::abort();
    out->plain = std::make_unique<spine_overlay::SpineOverlay>(std::move(a).value());
    out->restricted = std::make_unique<spine_overlay::SpineOverlay>(std::move(b).value());
    return out;
  }();
  return *ov;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::uint64_t removals_of(const router::RouteOutcome& r) {
  if (r.ok()) return r.value().steps;
  return r.error().kind == router::RouteFindError::Kind::StepLimit ? r.error().budget : 0;
}

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Total time and queue removals of one contender over the pairs.
struct Tally {
  double seconds = 0.0;
  std::uint64_t removals = 0;
  double ns_per_removal() const { return removals ? seconds * 1e9 / static_cast<double>(removals) : 0.0; }
};

struct SideBySide {
  Tally bare, first, second;
  std::uint64_t bare_settled = 0;
};

// The bare Dijkstra on `bare_graph` and two searches (callables of a pair giving a
// RouteOutcome), each right after the other on every pair, for every iteration of
// `state`. One untimed pass first: the timed pass sees warm queries, as a server does
// after its first requests (a query's pages are backed on first touch).
template <class First, class Second>
SideBySide side_by_side(benchmark::State& state, const Pairs& pairs, const MappedGraph& bare_graph,
                        const BareCosts& bare_costs, First&& first, Second&& second) {
  BareDijkstra bare(bare_graph.node_count());
  for (const auto& [a, b] : pairs) {
    bare.run(bare_graph, bare_costs, a, b);
    benchmark::DoNotOptimize(first(a, b));
    benchmark::DoNotOptimize(second(a, b));
  }
  SideBySide out;
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) {
      auto t0 = Clock::now();
      const auto r0 = bare.run(bare_graph, bare_costs, a, b);
      auto t1 = Clock::now();
      const auto r1 = first(a, b);
      auto t2 = Clock::now();
      const auto r2 = second(a, b);
      auto t3 = Clock::now();
      out.bare.seconds += seconds(t1 - t0);
      out.first.seconds += seconds(t2 - t1);
      out.second.seconds += seconds(t3 - t2);
      out.bare.removals += r0.removals;
      out.bare_settled += r0.settled;
      out.first.removals += removals_of(r1);
      out.second.removals += removals_of(r2);
      benchmark::DoNotOptimize(r1);
      benchmark::DoNotOptimize(r2);
    }
  }
  return out;
}

int pair_count(double km) { return km < 10 ? 256 : km < 100 ? 16 : 6; }

// arg0: distance class in km, arg1: profile (0 EV, 1 shortest).
void BM_Searches(benchmark::State& state) {
  const Network& net = network();
  const double km = static_cast<double>(state.range(0));
  const int p = static_cast<int>(state.range(1));
  const RoutingProfile& profile = profile_of(p);
  const Pairs pairs = pairs_at(net, km, pair_count(km));
  router::RouteQuery bidi;
  router::RouteQuery edge;
  const SideBySide r = side_by_side(
      state, pairs, *net.plain, net.plain_costs[p],
      [&](std::uint32_t a, std::uint32_t b) { return bidi.find_route(*net.plain, a, b, profile, kBudget, {}); },
      [&](std::uint32_t a, std::uint32_t b) { return edge.find_route(*net.restricted, a, b, profile, kBudget, {}); });
  const Tally& t_bidi = r.first;
  const Tally& t_edge = r.second;
  state.counters["bare_ns_per_removal"] = r.bare.ns_per_removal();
  state.counters["bare_ns_per_settled"] = Tally{r.bare.seconds, r.bare_settled}.ns_per_removal();
  state.counters["bidi_ns_per_removal"] = t_bidi.ns_per_removal();
  state.counters["edge_ns_per_removal"] = t_edge.ns_per_removal();
  state.counters["bidi_vs_bare_per_removal"] = t_bidi.ns_per_removal() / r.bare.ns_per_removal();
  state.counters["edge_vs_bidi_per_removal"] = t_edge.ns_per_removal() / t_bidi.ns_per_removal();
  state.counters["bidi_vs_bare_time"] = t_bidi.seconds / r.bare.seconds;
  state.counters["edge_vs_bidi_time"] = t_edge.seconds / t_bidi.seconds;
  const double iters = static_cast<double>(state.iterations()) * static_cast<double>(pairs.size());
  state.counters["bare_ms"] = r.bare.seconds * 1e3 / iters;
  state.counters["bidi_ms"] = t_bidi.seconds * 1e3 / iters;
  state.counters["edge_ms"] = t_edge.seconds * 1e3 / iters;
  state.counters["bidi_removals"] = static_cast<double>(t_bidi.removals) / iters;
}
BENCHMARK(BM_Searches)
    ->ArgsProduct({{1, 30, 330}, {0, 1}})
    ->ArgNames({"km", "profile"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// arg0: distance class in km, arg1: profile (0 EV, 1 shortest).
void BM_SpineRoute(benchmark::State& state) {
  const Network& net = network();
  const Overlays& ov = overlays();
  const double km = static_cast<double>(state.range(0));
  const int p = static_cast<int>(state.range(1));
  const RoutingProfile& profile = profile_of(p);
  const auto pairs = pairs_at(net, km, 6);
  BareDijkstra bare(net.plain->node_count());
  router::RouteQuery plain_query;
  router::RouteQuery restricted_query;
  auto spine = [&](const MappedGraph& g, const spine_overlay::SpineOverlay& overlay, router::RouteQuery& q,
                   std::uint32_t a, std::uint32_t b) {
    auto r = spine_overlay::try_spine_global_route(g, overlay, profile, a, b, kBudget, &q);
    benchmark::DoNotOptimize(r);
    return r.ok();
  };
  namespace plan = torvo_router::quadtree_plan;
  const bool direct = km < plan::kDirectSearchBelowKm;
  for (const auto& [a, b] : pairs) {  // warm-up, as in BM_Searches
    bare.run(*net.plain, net.plain_costs[p], a, b);
    spine(*net.plain, *ov.plain, plain_query, a, b);
    spine(*net.restricted, *ov.restricted, restricted_query, a, b);
    if (direct) {
      benchmark::DoNotOptimize(plain_query.find_route(*net.plain, a, b, profile, plan::kDirectSearchSteps, {}));
      benchmark::DoNotOptimize(restricted_query.find_route(*net.restricted, a, b, profile, plan::kDirectSearchSteps, {}));
    }
  }
  double t_bare = 0, t_plain = 0, t_restricted = 0, t_plain_direct = 0, t_restricted_direct = 0;
  int found = 0;
  for (auto _ : state) {
    for (const auto& [a, b] : pairs) {
      auto t0 = Clock::now();
      bare.run(*net.plain, net.plain_costs[p], a, b);
      auto t1 = Clock::now();
      found += spine(*net.plain, *ov.plain, plain_query, a, b);
      auto t2 = Clock::now();
      found += spine(*net.restricted, *ov.restricted, restricted_query, a, b);
      auto t3 = Clock::now();
      t_bare += seconds(t1 - t0);
      t_plain += seconds(t2 - t1);
      t_restricted += seconds(t3 - t2);
      if (direct) {
        auto t4 = Clock::now();
        benchmark::DoNotOptimize(plain_query.find_route(*net.plain, a, b, profile, plan::kDirectSearchSteps, {}));
        auto t5 = Clock::now();
        benchmark::DoNotOptimize(
            restricted_query.find_route(*net.restricted, a, b, profile, plan::kDirectSearchSteps, {}));
        auto t6 = Clock::now();
        t_plain_direct += seconds(t5 - t4);
        t_restricted_direct += seconds(t6 - t5);
      }
    }
  }
  const double iters = static_cast<double>(state.iterations()) * static_cast<double>(pairs.size());
  state.counters["bare_ms"] = t_bare * 1e3 / iters;
  state.counters["spine_ms"] = t_plain * 1e3 / iters;
  state.counters["spine_restricted_ms"] = t_restricted * 1e3 / iters;
  state.counters["spine_vs_bare"] = t_plain / t_bare;
  state.counters["restricted_vs_plain"] = t_restricted / t_plain;
  state.counters["plan_restricted_vs_plain"] = (t_restricted + t_restricted_direct) / (t_plain + t_plain_direct);
  state.counters["routes_found"] = found;
}
BENCHMARK(BM_SpineRoute)
    ->ArgsProduct({{30, 330}, {0, 1}})
    ->ArgNames({"km", "profile"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Anonymous resident memory (the search state and tables; mapped files not counted).
double anon_resident_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "RssAnon:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0.0;
}

// arg0: restricted file (0 no, 1 yes).
void BM_PoolMemory(benchmark::State& state) {
  const Network& net = network();
  const bool restricted = state.range(0) != 0;
  const MappedGraph& g = restricted ? *net.restricted : *net.plain;
  const auto pairs = pairs_at(net, 330, 8);
  double before = 0, busy = 0, after = 0;
  for (auto _ : state) {
    {
      // Fault in the parts of the files these searches read, then drop the state.
      router::RouteQuery warm;
      for (const auto& [a, b] : pairs) benchmark::DoNotOptimize(warm.find_route(g, a, b, profile_of(0), kBudget, {}));
    }
    before = anon_resident_mb();
    router::RouteQueryPool pool(8, 1);
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<router::RouteQueryPool::Lease>> leases(8);
    for (int i = 0; i < 8; ++i) leases[i] = std::make_unique<router::RouteQueryPool::Lease>(pool.take());
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        benchmark::DoNotOptimize((*leases[i])->find_route(g, pairs[i].first, pairs[i].second, profile_of(0), kBudget, {}));
      });
    }
    for (auto& t : threads) t.join();
    busy = anon_resident_mb();
    leases.clear();
    after = anon_resident_mb();
  }
  const double node_mb = static_cast<double>(g.node_count()) / 1048576.0;
  state.counters["anon_before_mb"] = before;
  state.counters["anon_busy_mb"] = busy;
  state.counters["anon_idle_mb"] = after;
  state.counters["idle_over_before_mb"] = after - before;
  state.counters["bound_2x32B_per_node_mb"] = 64.0 * node_mb;
}
BENCHMARK(BM_PoolMemory)->Arg(0)->Arg(1)->ArgName("restricted")->Unit(benchmark::kMillisecond)->Iterations(1);

// The network once more with 50 restriction triples and no pairs (the triple search
// runs), written next to the other files on first use, with the bare Dijkstra's costs per profile.
struct TripleNetwork {
  std::unique_ptr<MappedGraph> graph;
  BareCosts costs[2];
};

const TripleNetwork& triple_network() {
  static const TripleNetwork* net = [] {
    testdata::SyntheticOptions o = network().options;
    o.restriction_pairs = 0;
    o.restriction_triples = 50;
    auto* n = new TripleNetwork;
    n->graph = open_or_write(o, "torvo_bench_road_triples");
    for (int p = 0; p < 2; ++p) n->costs[p] = BareCosts::build(*n->graph, profile_of(p));
    return n;
  }();
  return *net;
}

// arg0: distance class in km, arg1: profile (0 EV, 1 shortest). As BM_Searches, for the
// triple search: the bare Dijkstra on the triples file, the triple search on it, and the
// bidirectional search on the file without restrictions, interleaved on the same pairs.
void BM_TripleSearch(benchmark::State& state) {
  const Network& net = network();
  const TripleNetwork& tri = triple_network();
  const double km = static_cast<double>(state.range(0));
  const int p = static_cast<int>(state.range(1));
  const RoutingProfile& profile = profile_of(p);
  const Pairs pairs = pairs_at(net, km, pair_count(km));
  router::RouteQuery triple;
  router::RouteQuery bidi;
  const SideBySide r = side_by_side(
      state, pairs, *tri.graph, tri.costs[p],
      [&](std::uint32_t a, std::uint32_t b) { return triple.find_route(*tri.graph, a, b, profile, kBudget, {}); },
      [&](std::uint32_t a, std::uint32_t b) { return bidi.find_route(*net.plain, a, b, profile, kBudget, {}); });
  const Tally& t_triple = r.first;
  const Tally& t_bidi = r.second;
  state.counters["bare_ns_per_removal"] = r.bare.ns_per_removal();
  state.counters["triple_ns_per_removal"] = t_triple.ns_per_removal();
  state.counters["bidi_ns_per_removal"] = t_bidi.ns_per_removal();
  state.counters["triple_vs_bare_per_removal"] = t_triple.ns_per_removal() / r.bare.ns_per_removal();
  state.counters["triple_vs_bidi_per_removal"] = t_triple.ns_per_removal() / t_bidi.ns_per_removal();
  state.counters["triple_vs_bare_time"] = t_triple.seconds / r.bare.seconds;
  const double iters = static_cast<double>(state.iterations()) * static_cast<double>(pairs.size());
  state.counters["bare_ms"] = r.bare.seconds * 1e3 / iters;
  state.counters["triple_ms"] = t_triple.seconds * 1e3 / iters;
  state.counters["bidi_ms"] = t_bidi.seconds * 1e3 / iters;
  state.counters["triple_removals"] = static_cast<double>(t_triple.removals) / iters;
}
BENCHMARK(BM_TripleSearch)
    ->ArgsProduct({{1, 30, 330}, {0, 1}})
    ->ArgNames({"km", "profile"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

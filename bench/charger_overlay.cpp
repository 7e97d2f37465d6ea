// Charger overlay loading and the per-request charger projection at continental
// scale: 300,000 stations over central Europe.
//
// Counters: records, file size, resident memory before the load and the peak
// during it (VmHWM after resetting it through /proc/self/clear_refs), so the
// peak-minus-baseline is what one load costs at most.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "routing_store/charger_overlay.hpp"
#include "testdata/charger_file.hpp"
#include "torvo_router/charging/charger_record.hpp"
#include "torvo_router/charging/soc_forecast.hpp"

namespace {

constexpr std::size_t kStations = 300000;

// Builds the charger file on the first call and returns the same path on later calls. The
// function-local static makes generation run once per process, and the process id in the name
// keeps parallel runs from sharing a file.
const std::string& charger_file() {
  static const std::string path = [] {
    std::string p = "/tmp/torvo_bench_chargers_" + std::to_string(::getpid()) + ".json";
    {
      // The specs live only in this inner block, so their memory is released before any benchmark
      // reads its RSS baseline.
      const auto specs = testdata::generate_chargers(kStations, 42, 43.0, 55.0, -1.0, 20.0);
      if (!testdata::write_charger_file(p, specs).ok()) std::abort();
    }
    // Registered only after the file exists; the handler calls charger_file() again, which just
    // returns the path already built.
    std::atexit([] { std::remove(charger_file().c_str()); });
    return p;
  }();
  return path;
}

// A value in kB from /proc/self/status ("VmRSS", "VmHWM").
double status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    // A line such as "VmHWM:  51200 kB" starts with the prefix; std::stod skips the spaces and
    // stops at " kB", giving 51200. A key that is absent yields 0.
    if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
  }
  return 0.0;
}

void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  // On Linux, writing 5 to clear_refs resets VmHWM to the current RSS, so the next reading is the
  // peak since this point.
  clear << "5";
}

void BM_LoadChargerOverlay(benchmark::State& state) {
  const std::string& path = charger_file();
  std::size_t records = 0;
  double baseline_kb = 0.0, peak_kb = 0.0;
  for (auto _ : state) {
    // The /proc reads and the reset stay out of the timed region, and the baseline is taken before
    // the reset.
    state.PauseTiming();
    baseline_kb = status_kb("VmRSS");
    reset_peak_rss();
    state.ResumeTiming();
    auto loaded = routing_store::load_charger_overlay_records(path);
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error().joined().c_str());
      break;
    }
    records = loaded->size();
    state.PauseTiming();
    // This is read while loaded is still alive, so the peak covers the loaded records as well as
    // whatever the load used on the way.
    peak_kb = status_kb("VmHWM");
    state.ResumeTiming();
    benchmark::DoNotOptimize(loaded);
  }
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  const double bytes = static_cast<double>(f.tellg());
  state.counters["records"] = static_cast<double>(records);
  state.counters["file_MB"] = bytes / 1048576.0;
  state.counters["rss_before_MB"] = baseline_kb / 1024.0;
  state.counters["peak_MB"] = peak_kb / 1024.0;
  // Example: a 120 MB baseline and a 520 MB peak give load_peak_MB 400. Both values come from the
  // last iteration.
  state.counters["load_peak_MB"] = (peak_kb - baseline_kb) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_LoadChargerOverlay)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ConvertChargerRecords(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto loaded = routing_store::load_charger_overlay_records(charger_file());
    state.ResumeTiming();
    std::vector<torvo_router::spine::ChargerRecord> chargers;
    chargers.reserve(loaded->size());
    for (auto& r : *loaded) chargers.push_back(torvo_router::spine::ChargerRecord::from_overlay(std::move(r)));
    benchmark::DoNotOptimize(chargers);
  }
}
BENCHMARK(BM_ConvertChargerRecords)->Unit(benchmark::kMillisecond)->Iterations(3);

// One projection of all stations onto a route of `range(0)` km with a vertex
// every 50 m, running south-east across the charger area.
void BM_ProjectChargers(benchmark::State& state) {
  // Converted once on the first call and shared by both route lengths, so each run times the
  // projection alone.
  static const std::vector<torvo_router::spine::ChargerRecord> chargers = [] {
    auto loaded = routing_store::load_charger_overlay_records(charger_file());
    std::vector<torvo_router::spine::ChargerRecord> out;
    for (auto& r : *loaded) out.push_back(torvo_router::spine::ChargerRecord::from_overlay(std::move(r)));
    return out;
  }();
  const double km = static_cast<double>(state.range(0));
  // One vertex per 50 m plus the end point: 100 km gives 2001 vertices, and 600 km gives 12001.
  const std::size_t n = static_cast<std::size_t>(km * 20.0) + 1;
  std::vector<torvo_router::soc_forecast::detail::LatLon> vertices;
  for (std::size_t i = 0; i < n; ++i) {
    const double f = static_cast<double>(i) / static_cast<double>(n - 1);
    // Per kilometre the route moves 0.8 km south and 0.6 km west, using 111 km per degree of
    // latitude and 75 per degree of longitude, so its length is about km. At 100 km the end point
    // is near 51.78, 12.60.
    vertices.push_back({52.5 - f * km / 111.0 * 0.8, 13.4 - f * km / 75.0 * 0.6});
  }
  const auto route = torvo_router::soc_forecast::detail::make_polyline(std::move(vertices));
  const std::vector<std::string> plugs = {"ccs", "type2"};
  std::size_t found = 0;
  for (auto _ : state) {
    auto stations = torvo_router::soc_forecast::detail::project_chargers(route, chargers, plugs, 150.0f, 5000.0);
    found = stations.size();
    benchmark::DoNotOptimize(stations);
  }
  state.counters["vertices"] = static_cast<double>(n);
  state.counters["stations"] = static_cast<double>(found);
}
BENCHMARK(BM_ProjectChargers)->Arg(100)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

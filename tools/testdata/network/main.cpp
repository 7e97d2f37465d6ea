// torvo-bench-network [--skeleton] GRAPH OVERLAY SIDE EXTENT_DEG VERSION PAIRS TRIPLES: writes the
// benchmarks' jittered lattice — SIDE² intersections over EXTENT_DEG° × EXTENT_DEG° from
// 45° N, 5° E, a motorway every 256th line, seed 42, grid cells of 0.02° — as a graph
// file of format VERSION with PAIRS restriction pairs and TRIPLES restriction triples
// into GRAPH, and its spine overlay (clusters of 0.1°, built from the network without
// restrictions, so one overlay serves every variant) into OVERLAY ("-": none). Every
// node of the main component is a member of its cell's cluster; with --skeleton only the
// nodes the candidate links start or end at are (a sparse skeleton, as on a map whose
// overlay covers the major roads: the other nodes reach it by a road search). A file
// that exists is kept; each is written to PATH.partPID first and renamed when complete
// (so a benchmark writing the same file at the same time is not disturbed).
// With SIDE 2236 and EXTENT_DEG 5 these are the files bench_road_search writes.
//
// torvo-bench-network --chargers FILE COUNT EXTENT_DEG: writes COUNT chargers spread
// uniformly over the same EXTENT_DEG° × EXTENT_DEG° area (seed 42) as a charger file into
// FILE, kept when it exists and written as the graphs are.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "testdata/charger_file.hpp"
#include "testdata/graph_writer.hpp"
#include "testdata/spine_writer.hpp"

namespace {

bool write_renamed(const std::string& path, auto&& write) {
  const std::string part = path + ".part" + std::to_string(::getpid());
  const support::Status s = write(part);
  if (!s.ok()) {
    std::fputs(s.error().render_report().c_str(), stderr);
    return false;
  }
  std::filesystem::rename(part, path);
  return true;
}

int write_chargers(const std::string& path, std::size_t count, double extent) {
  if (!(extent > 0.0)) {
    std::fprintf(stderr, "torvo-bench-network: bad EXTENT_DEG\n");
    return 2;
  }
  if (std::filesystem::exists(path)) return 0;
  const auto chargers = testdata::generate_chargers(count, 42, 45.0, 45.0 + extent, 5.0, 5.0 + extent);
  return write_renamed(path, [&](const std::string& p) { return testdata::write_charger_file(p, chargers); }) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "--chargers") {
    return write_chargers(argv[2], std::strtoul(argv[3], nullptr, 10), std::strtod(argv[4], nullptr));
  }
  const bool skeleton = argc > 1 && std::string_view(argv[1]) == "--skeleton";
  if (skeleton) {
    --argc;
    ++argv;
  }
  if (argc != 8) {
    std::fprintf(stderr,
                 "usage: torvo-bench-network [--skeleton] GRAPH OVERLAY SIDE EXTENT_DEG VERSION PAIRS TRIPLES\n"
                 "       torvo-bench-network --chargers FILE COUNT EXTENT_DEG\n");
    return 2;
  }
  const std::string graph_path = argv[1];
  const std::string overlay_path = argv[2];
  const auto side = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const double extent = std::strtod(argv[4], nullptr);
  const auto version = static_cast<std::uint32_t>(std::strtoul(argv[5], nullptr, 10));
  const auto pairs = static_cast<std::uint32_t>(std::strtoul(argv[6], nullptr, 10));
  const auto triples = static_cast<std::uint32_t>(std::strtoul(argv[7], nullptr, 10));
  if (side < 2 || !(extent > 0.0) || version < 1 || version > 6) {
    std::fprintf(stderr, "torvo-bench-network: bad SIDE, EXTENT_DEG or VERSION\n");
    return 2;
  }

  testdata::SyntheticOptions o;
  o.rows = side;
  o.cols = side;
  o.lat0 = 45.0;
  o.lon0 = 5.0;
  o.spacing_deg = extent / side;
  o.lon_spacing_deg = extent / side;
  o.seed = 42;
  o.grid_cell_size = 0.02f;
  o.motorway_every = 256;
  o.restriction_pairs = pairs;
  o.restriction_triples = triples;

  const bool want_graph = !std::filesystem::exists(graph_path);
  const bool want_overlay = overlay_path != "-" && !std::filesystem::exists(overlay_path);
  std::optional<testdata::GraphBuilder> graph;
  if (want_graph) {
    graph = testdata::synthetic_network(o);
    if (!write_renamed(graph_path, [&](const std::string& p) { return graph->write(p, {.version = version}); }))
      return 1;
  }
  if (want_overlay) {
    if (!graph || pairs != 0 || triples != 0) {
      o.restriction_pairs = 0;
      o.restriction_triples = 0;
      graph = testdata::synthetic_network(o);
    }
    auto spec = testdata::synthetic_overlay(*graph, {.cluster_size_deg = 0.1});
    if (skeleton) {
      std::unordered_set<std::uint32_t> ends;
      for (const auto& c : spec.candidates) {
        ends.insert(c.entry_node);
        ends.insert(c.exit_node);
      }
      for (auto& cluster : spec.clusters) std::erase_if(cluster.members, [&](std::uint32_t v) { return !ends.contains(v); });
    }
    if (!write_renamed(overlay_path, [&](const std::string& p) -> support::Status {
          auto r = testdata::write_spine_overlay(p, spec);
          if (!r.ok()) return r.error();
          return {};
        }))
      return 1;
  }
  return 0;
}

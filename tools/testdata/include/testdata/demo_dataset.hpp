// A complete, consistent data set for the server: a synthetic road graph, a spine
// overlay validated against it and a charger file over the same area. Used by the
// end-to-end tests, the benchmarks and the demo (torvo-demo-data).
#pragma once

#include <cstdint>
#include <string>

#include "support/error.hpp"

namespace testdata {

struct DemoOptions {
  std::uint32_t rows = 160;  // lattice of about 550 m x 400 m cells
  std::uint32_t cols = 160;
  double lat0 = 47.0;
  double lon0 = 8.0;
  double cluster_size_deg = 0.05;
  std::size_t chargers = 150;
  // Turn restrictions in the graph; without them the road searches run bidirectionally.
  bool restrictions = true;
  std::uint64_t seed = 7;
};

struct DemoFiles {
  std::string graph;     // global_routing_graph.bin
  std::string overlay;   // spine_overlay_v1.bin
  std::string chargers;  // charger-overlay.json
  // The area the files cover.
  double lat_min = 0, lat_max = 0, lon_min = 0, lon_max = 0;
};

// Writes the three files into dir (created when missing).
support::Result<DemoFiles> write_demo_dataset(const std::string& dir, const DemoOptions& options = {});

}  // namespace testdata

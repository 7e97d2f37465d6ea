/*
 * Builds the demo data set in one directory: a synthetic road graph, a spine overlay and a charger
 * file. The graph is written first and then reopened from disk, because the mapped graph supplies
 * the main-component test used to prune overlay links and the node positions that bound the
 * charger area. Any failing step returns its error, with the file path as context.
 */
#include "testdata/demo_dataset.hpp"

#include <algorithm>
#include <filesystem>

#include "brevane_routing/graph.hpp"
#include "testdata/charger_file.hpp"
#include "testdata/graph_writer.hpp"
#include "testdata/spine_writer.hpp"

namespace testdata {

support::Result<DemoFiles> write_demo_dataset(const std::string& dir, const DemoOptions& o) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return support::Error(ec.message()).context("create " + dir);
  DemoFiles files;
  files.graph = (std::filesystem::path(dir) / "global_routing_graph.bin").string();
  files.overlay = (std::filesystem::path(dir) / "spine_overlay_v1.bin").string();
  files.chargers = (std::filesystem::path(dir) / "charger-overlay.json").string();

  SyntheticOptions so;
  so.rows = o.rows;
  so.cols = o.cols;
  so.lat0 = o.lat0;
  so.lon0 = o.lon0;
  so.seed = o.seed;
  const GraphBuilder builder = synthetic_network(so);
  TORVO_TRY_VOID(builder.write(files.graph, {.restrictions = o.restrictions}).context("write " + files.graph));

  // Links must join members of the main component, as a real overlay's do.
  TORVO_TRY(auto graph, brevane_routing::graph::MappedGraph::open(files.graph).context("reopen " + files.graph));
  SpineOverlaySpec spec = synthetic_overlay(builder, {.cluster_size_deg = o.cluster_size_deg});
  for (auto& links : spec.adjacency) {
    // Only the adjacency entry is dropped when its candidate's entry or exit node lies outside the
    // main component. The candidate itself is still written.
    std::erase_if(links, [&](const SpineLinkSpec& l) {
      const auto& c = spec.candidates[l.candidate];
      return !graph.in_main_component(c.entry_node) || !graph.in_main_component(c.exit_node);
    });
  }
  TORVO_TRY(auto layout, write_spine_overlay(files.overlay, spec).context("write " + files.overlay));
  (void)layout;

  // Sentinels let the first node set all four bounds. With zero nodes the box stays inverted, with
  // min 1e9 above max -1e9.
  files.lat_min = files.lon_min = 1e9;
  files.lat_max = files.lon_max = -1e9;
  for (std::uint32_t v = 0; v < graph.node_count(); ++v) {
    files.lat_min = std::min<double>(files.lat_min, graph.node_lat(v));
    files.lat_max = std::max<double>(files.lat_max, graph.node_lat(v));
    files.lon_min = std::min<double>(files.lon_min, graph.node_lon(v));
    files.lon_max = std::max<double>(files.lon_max, graph.node_lon(v));
  }
  // Reusing the graph's seed makes the charger set repeatable along with the network.
  const auto chargers =
      generate_chargers(o.chargers, o.seed, files.lat_min, files.lat_max, files.lon_min, files.lon_max);
  TORVO_TRY_VOID(write_charger_file(files.chargers, chargers).context("write " + files.chargers));
  return files;
}

}  // namespace testdata

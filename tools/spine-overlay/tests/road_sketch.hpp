// Small road networks drawn on a local plane (metres east and north of a fixed
// point), written as real graph and overlay files by tools/testdata and opened the
// way the server opens them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "brevane_routing/graph.hpp"
#include "spine_overlay/overlay.hpp"
#include "support/geo.hpp"
#include "testdata/graph_writer.hpp"
#include "testdata/spine_writer.hpp"

namespace road_sketch {

namespace fs = std::filesystem;

inline constexpr double kLat0 = 48.0;
inline constexpr double kLon0 = 11.0;
inline constexpr std::int64_t kFirstOsm = 9000;

// A directory of its own per test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ = fs::temp_directory_path() / ("spine_stitch_" + std::to_string(::getpid()) + "_" + name);
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

struct Sketch {
  testdata::GraphBuilder b;

  // OSM ids are 9000 + the node index.
  std::uint32_t node(double east_m, double north_m) {
    const double lat = kLat0 + north_m / 111195.0;
    const double lon = kLon0 + east_m / (111195.0 * std::cos(kLat0 * support::geo::kDegToRad));
    return b.add_node(lat, lon, kFirstOsm + b.node_count());
  }
  std::uint32_t edge(std::uint32_t from, std::uint32_t to, double length_m,
                     std::uint8_t road_class = testdata::kResidential, std::uint8_t maxspeed_kmh = 0) {
    const auto id = b.add_edge({.source = from, .target = to, .road_class = road_class, .maxspeed_kmh = maxspeed_kmh});
    b.set_length_m(id, length_m);
    return id;
  }
  void two_way(std::uint32_t a, std::uint32_t c, double length_m, std::uint8_t road_class = testdata::kResidential) {
    edge(a, c, length_m, road_class);
    edge(c, a, length_m, road_class);
  }
  std::int64_t osm(std::uint32_t v) const { return b.nodes()[v].osm_id; }

  std::unique_ptr<brevane_routing::graph::MappedGraph> open(const TempDir& dir,
                                                           const testdata::WriteOptions& options = {}) {
    const std::string path = dir.file("graph.bin");
    const auto st = b.write(path, options);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().joined());
    auto g = brevane_routing::graph::MappedGraph::open(path);
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().joined());
    if (!g.ok()) return nullptr;
    return std::make_unique<brevane_routing::graph::MappedGraph>(std::move(g).value());
  }
};

// An overlay spec for graph g with the given clusters' members (centroid at the first
// member, or at the sketch origin for an empty cluster) and no links yet.
inline testdata::SpineOverlaySpec overlay_spec(const brevane_routing::graph::MappedGraph& g,
                                               const std::vector<std::vector<std::uint32_t>>& members) {
  testdata::SpineOverlaySpec s;
  s.node_count = g.node_count();
  s.edge_count = g.edge_count();
  for (const auto& m : members) {
    testdata::SpineClusterSpec c;
    c.centroid_lat = m.empty() ? static_cast<float>(kLat0) : g.node_lat(m.front());
    c.centroid_lon = m.empty() ? static_cast<float>(kLon0) : g.node_lon(m.front());
    c.members = m;
    s.clusters.push_back(c);
  }
  s.adjacency.resize(members.size());
  return s;
}

// Adds a candidate link from cluster a to cluster c entering at `entry` and leaving
// at `exit` (cost 1 in every column); returns its index.
inline std::uint32_t link(testdata::SpineOverlaySpec& s, std::uint32_t a, std::uint32_t c, std::uint32_t entry,
                          std::uint32_t exit) {
  s.candidates.push_back({.entry_node = entry, .exit_node = exit, .cost_shortest = 1.0f, .cost_fastest = 1.0f,
                          .cost_ev = 1.0f});
  const auto idx = static_cast<std::uint32_t>(s.candidates.size() - 1);
  s.adjacency[a].push_back({c, idx});
  return idx;
}

inline std::unique_ptr<spine_overlay::SpineOverlay> open_overlay(const TempDir& dir,
                                                                 const brevane_routing::graph::MappedGraph& g,
                                                                 const testdata::SpineOverlaySpec& s) {
  const std::string path = dir.file("overlay.bin");
  const auto written = testdata::write_spine_overlay(path, s);
  EXPECT_TRUE(written.ok()) << (written.ok() ? "" : written.error().joined());
  auto ov = spine_overlay::SpineOverlay::open(path, g);
  EXPECT_TRUE(ov.ok()) << (ov.ok() ? "" : ov.error().joined());
  if (!ov.ok()) return nullptr;
  return std::make_unique<spine_overlay::SpineOverlay>(std::move(ov).value());
}

}  // namespace road_sketch

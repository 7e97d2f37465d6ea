// Shared by the road graph tests: temporary files, opening written graphs, and
// capturing the loader's log lines.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "brevane_routing/graph.hpp"
#include "support/log.hpp"
#include "testdata/graph_writer.hpp"

namespace graph_test {

using brevane_routing::graph::MappedGraph;

inline std::string temp_file(const std::string& stem) {
  static std::atomic<int> counter{0};
  const auto dir = std::filesystem::temp_directory_path() / "torvo_graph_tests";
  std::filesystem::create_directories(dir);
  return (dir / (stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".bin")).string();
}

// A file that removes itself.
struct TempFile {
  std::string path;
  explicit TempFile(const std::string& stem) : path(temp_file(stem)) {}
  ~TempFile() { std::filesystem::remove(path); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
};

// Runs f with plain-text logging at info level and returns f's result plus the lines written.
struct Logged {
  support::Result<MappedGraph> graph;
  std::vector<std::string> lines;

  // Lines of the given level ("INFO", "WARN") with the timestamp and target stripped.
  std::vector<std::string> messages(const std::string& level) const {
    std::vector<std::string> out;
    const std::string marker = " brevane_routing::graph: ";
    for (const auto& l : lines) {
      const auto at = l.find(marker);
      if (at == std::string::npos) continue;
      if (l.substr(0, at).find(level) == std::string::npos) continue;
      out.push_back(l.substr(at + marker.size()));
    }
    return out;
  }
  bool has(const std::string& level, const std::string& message) const {
    for (const auto& m : messages(level)) {
      if (m == message) return true;
    }
    return false;
  }
};

inline Logged open_logged(const std::string& path) {
  support::log::init(support::log::Filter::info(), false);
  testing::internal::CaptureStdout();
  auto g = MappedGraph::open(path);
  const std::string out = testing::internal::GetCapturedStdout();
  Logged r{std::move(g), {}};
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) r.lines.push_back(line);
  return r;
}

inline Logged open_image(const testdata::GraphImage& img) {
  TempFile f("img");
  EXPECT_TRUE(img.write(f.path).ok());
  return open_logged(f.path);
}

inline Logged open_built(const testdata::GraphBuilder& b, const testdata::WriteOptions& o = {}) {
  return open_image(b.build(o));
}

// Opens a graph that must load.
inline MappedGraph must_open(const testdata::GraphBuilder& b, const testdata::WriteOptions& o = {}) {
  auto r = open_built(b, o);
  EXPECT_TRUE(r.graph.ok()) << (r.graph.ok() ? "" : r.graph.error().joined());
  return std::move(r.graph).value();
}

}  // namespace graph_test

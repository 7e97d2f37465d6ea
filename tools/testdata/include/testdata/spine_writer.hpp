// Writes spine overlay files ("SPIN", version 3) for tests, benchmarks and the demo.
//
// A spec describes the clusters, portals, candidate links and cluster adjacency;
// the writer lays them out the way the loader reads them (header, cluster table,
// member lists, portals at the members end, candidates, adjacency at the next
// multiple of 8). Layout knobs place member lists elsewhere or fill the ignored
// bytes, and the damage switches let a test break one section at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/error.hpp"
#include "testdata/graph_writer.hpp"

namespace testdata {

struct SpineClusterSpec {
  float centroid_lat = 0.0f;
  float centroid_lon = 0.0f;
  std::vector<std::uint32_t> members;
  // Written into the record instead of the real values; the member list itself
  // is still written into the member area.
  std::optional<std::uint32_t> member_count;
  std::optional<std::uint64_t> members_offset;
};

struct SpineCandidateSpec {
  std::uint32_t opaque0 = 0;
  std::uint32_t opaque1 = 0;
  std::uint32_t entry_node = 0;
  std::uint32_t exit_node = 0;
  float cost_shortest = 0.0f;
  float cost_fastest = 0.0f;
  float cost_ev = 0.0f;
  float opaque2 = 0.0f;
  float opaque3 = 0.0f;
  std::uint64_t toll_country_mask = 0;
};

struct SpineLinkSpec {
  std::uint32_t neighbour = 0;
  std::uint32_t candidate = 0;
};

enum class SpineMemberOrder {
  forward,   // member lists in cluster order
  reversed,  // the last cluster's list first
};

struct SpineDamage {
  std::optional<std::uint32_t> magic;
  std::optional<std::uint32_t> cluster_count;    // header C
  std::optional<std::uint32_t> portal_count;     // header P
  std::optional<std::uint32_t> candidate_count;  // header K
  std::optional<std::uint32_t> adjacency_count;  // the word at the adjacency start
  std::optional<std::uint64_t> truncate_at;      // cut the file to this many bytes
};

struct SpineOverlaySpec {
  std::uint32_t version = 3;
  std::uint32_t node_count = 0;  // of the road graph the overlay is for
  std::uint32_t edge_count = 0;
  std::vector<SpineClusterSpec> clusters;
  std::vector<std::array<std::uint32_t, 5>> portals;
  std::vector<SpineCandidateSpec> candidates;
  // One list per cluster; missing lists are written empty, extra ones are dropped.
  std::vector<std::vector<SpineLinkSpec>> adjacency;

  SpineMemberOrder member_order = SpineMemberOrder::forward;
  std::uint64_t member_gap = 0;         // ignored bytes before each member list
  std::uint8_t filler = 0;              // value of every byte the reader ignores
  std::vector<std::uint8_t> trailing;   // written after the last adjacency list
  SpineDamage damage;
};

// Byte positions of the sections as written (before any truncation).
struct SpineOverlayLayout {
  std::uint64_t cluster_table_end = 0;  // 64 + 32 × C
  std::uint64_t members_end = 0;        // E: the portal table starts here
  std::uint64_t candidates_at = 0;
  std::uint64_t candidates_end = 0;
  std::uint64_t adjacency_at = 0;       // X: candidates end rounded up to 8
  std::uint64_t adjacency_end = 0;      // after the last list, before the trailing bytes
  std::uint64_t size = 0;               // file length after truncation
};

struct EncodedSpineOverlay {
  std::vector<std::uint8_t> bytes;
  SpineOverlayLayout layout;
};

EncodedSpineOverlay encode_spine_overlay(const SpineOverlaySpec& spec);

// Writes the encoded file to path (replacing it) and returns its layout.
support::Result<SpineOverlayLayout> write_spine_overlay(const std::string& path,
                                                        const SpineOverlaySpec& spec);

// Writes raw bytes to path; for files no spec can describe (too short, hand-patched).
support::Status write_spine_overlay_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

// A simple overlay for a synthetic network: the graph's nodes are grouped into clusters
// by a coarse grid (every node of the graph's main strongly connected component is a
// member of its cell's cluster; the centroid is the members' mean), and each pair of clusters in neighbouring cells
// (north, south, east, west) gets a candidate link in each direction, from the member
// nearest one centroid to the member nearest the other. The link follows the
// shortest road path between the two (searched among the cells around them first,
// then in the whole graph; no link when there is none); its costs are that path's length in metres (shortest), its
// travel time in seconds at the class speeds (fastest) and an energy-like sum of
// 180 Wh/km plus 4.5 per second (electric vehicle); its toll mask has the country bit
// of every toll edge on the path.
struct SyntheticOverlayOptions {
  double cluster_size_deg = 0.05;
};
SpineOverlaySpec synthetic_overlay(const GraphBuilder& graph, const SyntheticOverlayOptions& options = {});

}  // namespace testdata

// The spine overlay: skeleton nodes of the road graph grouped into clusters, and
// precomputed candidate links between clusters with a cost per kind of profile.
//
// SpineOverlay::open maps the overlay file, validates it against the road graph it
// was built for, copies its tables into memory and builds the node-to-cluster map.
// The result is immutable and read by every request without locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brevane_routing/graph.hpp"
#include "support/error.hpp"
#include "support/mapped_file.hpp"

namespace spine_overlay::overlay {

struct SpinePortal {
  std::array<std::uint32_t, 5> words{};
};

struct SpineCandidate {
  std::uint32_t opaque0 = 0;
  std::uint32_t opaque1 = 0;
  std::uint32_t entry_node = 0;  // graph node where the link is entered
  std::uint32_t exit_node = 0;   // graph node where the link is left
  float cost_shortest = 0.0f;    // shortest-distance car profile
  float cost_fastest = 0.0f;     // fastest car profile
  float cost_ev = 0.0f;          // electric-vehicle profile
  float opaque2 = 0.0f;
  float opaque3 = 0.0f;
  std::uint64_t toll_country_mask = 0;  // bit b: uses toll roads of the country with bit b
};

struct Centroid {
  float lat = 0.0f;  // degrees
  float lon = 0.0f;
};

// Byte offsets of one cluster's member list within the mapping.
struct MemberRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// One entry of a cluster's adjacency list: the candidate leads to the neighbour.
struct MacroLink {
  std::uint32_t neighbour = 0;
  std::uint32_t candidate = 0;
};

// Graph node → cluster. Built once at open; the snapping filters probe it for every
// node they look at. Entries live in an open-addressing table with linear probing, at
// load factor one half or less: 16 to 32 bytes per entry. When the entries may reach a
// quarter of the graph's nodes (a skeleton that covers the network), the nodes of the
// graph (below the node count the map is made with) get a 4-byte slot each in a plain
// array instead, made on the first entry: the cheaper of the two for the expected
// count, so the map never costs much more than its entries. Ids beyond the graph,
// which only odd files name, always go to the table.
class NodeClusterMap {
 public:
  NodeClusterMap() = default;
  // A map for a graph of `graph_nodes` nodes that will hold at most about
  // `expected_entries` entries.
  NodeClusterMap(std::uint32_t graph_nodes, std::uint64_t expected_entries)
      : graph_nodes_(expected_entries * 4 >= graph_nodes ? graph_nodes : 0) {}

  std::optional<std::uint32_t> find(std::uint32_t node) const {
    if (node < graph_nodes_) {
      if (dense_.empty() || dense_[node] == kEmpty) return std::nullopt;
      return dense_[node];
    }
    if (hashed_ == 0) return std::nullopt;
    for (std::size_t i = slot(node);; i = (i + 1) & mask_) {
      if (values_[i] == kEmpty) return std::nullopt;
      if (keys_[i] == node) return values_[i];
    }
  }
  bool contains(std::uint32_t node) const { return find(node).has_value(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Maps node to cluster, replacing an earlier entry. cluster must not be 0xFFFFFFFF.
  void insert_or_assign(std::uint32_t node, std::uint32_t cluster);
  // Maps node to cluster unless the node has an entry; true when it was added.
  bool emplace(std::uint32_t node, std::uint32_t cluster);

  // Calls f(node, cluster) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (std::size_t v = 0; v < dense_.size(); ++v) {
      if (dense_[v] != kEmpty) f(static_cast<std::uint32_t>(v), dense_[v]);
    }
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (values_[i] != kEmpty) f(keys_[i], values_[i]);
    }
  }

 private:
  // Cluster indices are below the cluster count, which is below 2^32 − 1 for any file
  // that fits its cluster table, so this value never names a cluster.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

  std::size_t slot(std::uint32_t node) const {
    return static_cast<std::size_t>((std::uint64_t{node} * 0x9E3779B97F4A7C15ull) >> shift_) & mask_;
  }
  // The value slot for node, made empty when the node has no entry yet (hashed ones
  // take their key).
  std::uint32_t& slot_for(std::uint32_t node);
  void grow();

  std::uint32_t graph_nodes_ = 0;
  std::vector<std::uint32_t> dense_;  // empty, or one slot per graph node
  std::vector<std::uint32_t> keys_;
  std::vector<std::uint32_t> values_;
  std::size_t size_ = 0;
  std::size_t hashed_ = 0;
  std::size_t mask_ = 0;
  unsigned shift_ = 64;
};

class SpineOverlay {
 public:
  // Maps the file at path and validates it against graph. Errors carry one message;
  // a file that cannot be opened carries the context "open spine overlay <path>".
  static support::Result<SpineOverlay> open(const std::string& path,
                                            const brevane_routing::graph::MappedGraph& graph);

  // The cluster's adjacency list in file order (cluster < cluster_count).
  std::span<const MacroLink> macro_adjacency(std::uint32_t cluster) const {
    return std::span<const MacroLink>(macro_links_).subspan(
        macro_first_[cluster], macro_first_[cluster + 1] - macro_first_[cluster]);
  }

  std::uint32_t node_count = 0;  // of the graph the overlay was built for
  std::uint32_t edge_count = 0;
  std::uint32_t cluster_count = 0;
  std::vector<Centroid> centroids;          // per cluster
  std::vector<MemberRange> member_ranges;   // per cluster
  std::vector<SpinePortal> portals;
  std::vector<SpineCandidate> candidates;
  NodeClusterMap node_cluster;              // every member of every cluster; highest cluster wins
  std::shared_ptr<const support::MappedFile> mapping;

 private:
  // The adjacency lists back to back: cluster k's links are
  // macro_links_[macro_first_[k] .. macro_first_[k + 1]).
  std::vector<std::size_t> macro_first_;
  std::vector<MacroLink> macro_links_;

  friend struct OverlayParser;
};

}  // namespace spine_overlay::overlay

namespace spine_overlay {
using overlay::SpineOverlay;
}  // namespace spine_overlay

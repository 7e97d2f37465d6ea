// Edge costs of one routing profile, worked out once for a whole graph.
//
// The server's base profile never changes, so each edge's cost can be computed once at
// start-up; the searches then read a 32-bit float instead of decoding the edge record.
// Toll avoidance is left out of the table: request copies of the profile that differ
// only in their toll maps use the same table, and the search refuses their toll edges
// from the table's toll-country bytes. A profile whose other cost parameters differ is
// not served; its searches compute each cost from the record as before.
//
// On a graph with turn-restriction pairs the table also holds each edge's initial
// bearing as a 32-bit float, from which the edge-based search decides most turn
// penalties without trigonometry (it falls back to the exact bearings near the limit).
#pragma once

#include <cstdint>
#include <vector>

#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"

namespace brevane_routing::router {

class EdgeCostTable {
 public:
  EdgeCostTable() = default;

  // Costs of every edge of g under `profile`, as if no toll were avoided.
  static EdgeCostTable build(const graph::MappedGraph& g, const profile::RoutingProfile& profile);

  // Whether the table holds `profile`'s costs for this graph object: same graph, and a
  // profile whose cost parameters, toll map aside, equal those it was built with.
  bool serves(const graph::MappedGraph& g, const profile::RoutingProfile& profile) const;

  // Cost of edge j with no toll avoided.
  float cost(std::uint32_t j) const { return cost_[j]; }
  // Country byte of toll edge j (0 for an edge without the toll flag or without a country).
  std::uint8_t toll_country(std::uint32_t j) const { return toll_country_.empty() ? 0 : toll_country_[j]; }
  bool has_toll_edges() const { return !toll_country_.empty(); }
  // The arrays behind cost() and toll_country(), for the search loops.
  const float* cost_data() const { return cost_.data(); }
  const std::uint8_t* toll_country_data() const { return toll_country_.data(); }
  // Initial bearing of each edge in degrees, rounded to 32 bits; null on a graph
  // without restriction pairs.
  const float* bearing_data() const { return bearing_.empty() ? nullptr : bearing_.data(); }

  std::size_t memory_bytes() const {
    return (cost_.size() + bearing_.size()) * sizeof(float) + toll_country_.size();
  }

 private:
  const graph::MappedGraph* graph_ = nullptr;
  std::vector<float> cost_;
  std::vector<std::uint8_t> toll_country_;  // empty when the graph has no toll edge with a country
  std::vector<float> bearing_;              // empty when the graph has no restriction pair
  std::vector<std::uint32_t> signature_;    // the cost parameters, bit for bit
};

}  // namespace brevane_routing::router

// Cluster-level search over the spine overlay: the cheapest chain of candidate links
// from one cluster to another for a routing profile.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "brevane_routing/profile.hpp"
#include "spine_overlay/overlay.hpp"

namespace spine_overlay::route {

// A chain of clusters from the start to the goal (both included) and the candidate
// of each hop: candidates[i] leads from clusters[i] to clusters[i + 1].
struct MacroPath {
  std::vector<std::uint32_t> clusters;
  std::vector<std::uint32_t> candidates;
};

// The candidate's cost column for the profile (shortest car, other car, electric
// vehicle), widened to double; the largest finite double when the index is not a
// candidate or the link uses toll roads of a country the profile avoids.
double candidate_routing_cost(const brevane_routing::profile::RoutingProfile& profile,
                              const SpineOverlay& overlay, std::uint32_t candidate);

// A* over clusters with the great-circle distance between centroids as heuristic
// (in seconds at the profile's top speed for a fastest-car profile). start == goal
// yields the single-cluster chain even when the index is out of range; an unknown
// cluster or an unreachable goal yields nothing. Out-of-range neighbours and
// candidates in the adjacency are skipped.
std::optional<MacroPath> macro_dijkstra(const SpineOverlay& overlay,
                                        const brevane_routing::profile::RoutingProfile& profile,
                                        std::uint32_t start, std::uint32_t goal);

}  // namespace spine_overlay::route

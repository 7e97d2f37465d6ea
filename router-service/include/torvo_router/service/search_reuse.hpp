// The road-level searches of one request, kept for as long as the request runs, so that
// a search the request runs again gives the kept result instead of searching anew.
//
// PlanRouteV2's second pass routes through charging stops that the first pass planned
// along its own route, so it repeats most of the first pass's road searches: the
// stitched hops between the same candidate-link nodes, approached the same way, the
// searches to and from the skeleton at the route's ends, and the direct searches of any
// leg it routes again.
//
// A search's result depends on nothing but the graph, the profile, its two nodes, its
// approach and its step budget (the kind of search follows from the graph), so these
// make the key, the graph and the profile by identity: both must stay alive and
// unchanged while the store lives. A kept result is the search's result as it was
// returned; the lines the search logged are kept with it and written again where the
// result is used again, so the log reads as if the search had run. The store belongs
// to one request and is dropped with it: requests share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "brevane_routing/route_query.hpp"
#include "support/log.hpp"

namespace torvo_router::quadtree_plan {

class SearchReuse final : public brevane_routing::router::RoadSearch {
 public:
  // Searches that are not kept yet run on `inner`.
  explicit SearchReuse(brevane_routing::router::RoadSearch& inner) : inner_(inner) {}

  brevane_routing::router::RouteOutcome find_route(const brevane_routing::graph::MappedGraph& g, std::uint32_t start,
                                                   std::uint32_t end,
                                                   const brevane_routing::profile::RoutingProfile& profile,
                                                   std::uint64_t max_steps,
                                                   std::optional<std::int64_t> approach) override;

  // Searches run so far, and searches answered from the store.
  std::size_t searched() const { return kept_.size(); }
  std::size_t reused() const { return reused_; }

 private:
  struct Key {
    const brevane_routing::graph::MappedGraph* graph;
    const brevane_routing::profile::RoutingProfile* profile;
    std::uint32_t start;
    std::uint32_t end;
    std::uint64_t max_steps;
    std::optional<std::int64_t> approach;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Kept {
    brevane_routing::router::RouteOutcome outcome;
    std::vector<support::log::Event> lines;
  };

  brevane_routing::router::RoadSearch& inner_;
  std::unordered_map<Key, Kept, KeyHash> kept_;
  std::size_t reused_ = 0;
};

}  // namespace torvo_router::quadtree_plan

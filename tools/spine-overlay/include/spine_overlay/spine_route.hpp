// The spine route: how every leg of the server is routed between two graph nodes.
//
// Each end that is not itself a skeleton node is joined to the nearest one by a
// road-level search; between the two skeleton nodes the route is one road-level
// search when both lie in the same cluster, else a cluster-level search whose chain
// of candidate links is stitched into road legs. Loops where the pieces meet are cut
// from the node path; the metrics measure the path that remains, while the cost is
// that of the pieces as searched (removed loops included).
#pragma once

#include <cstdint>

#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "brevane_routing/route_query.hpp"
#include "spine_overlay/overlay.hpp"
#include "spine_overlay/stitch.hpp"
#include "support/error.hpp"

namespace spine_overlay {

// Every road-level search of the route gets the same step budget and runs on `query`
// when given, else on a query of its own. Errors carry one message.
support::Result<SpineRoute> try_spine_global_route(const brevane_routing::graph::MappedGraph& g,
                                                   const SpineOverlay& overlay,
                                                   const brevane_routing::profile::RoutingProfile& profile,
                                                   std::uint32_t start, std::uint32_t end,
                                                   std::uint64_t max_steps,
                                                   brevane_routing::router::RoadSearch* query = nullptr);

}  // namespace spine_overlay

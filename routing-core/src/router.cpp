/*
 * Picks the search a route query runs from the restriction lists the graph carries, creating each
 * search on first use and keeping it for later calls; also formats search failures and measures
 * turn angles.
 */
#include "brevane_routing/router.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "brevane_routing/route_query.hpp"
#include "search_common.hpp"
#include "support/geo.hpp"

namespace brevane_routing::router {

using graph::MappedGraph;
using support::geo::initial_bearing_deg;

// Any kind other than NoRoute is reported as the step budget.
std::string RouteFindError::to_string() const {
  if (kind == Kind::NoRoute) {
    return "No drivable route found between these points on the loaded map (disconnected network or impassable "
           "roads).";
  }
  return fmt::format(
      "Route search hit the step budget ({}). The trip may be too long for this limit\u2014try increasing MaxSteps or "
      "splitting into shorter legs.",
      budget);
}

// Folded into [0, 180]: 0 is straight on, 180 a reversal; e.g. bearings 350 and 10 differ by 340,
// folded to 20.
double turn_angle_deg(double lat_a, double lon_a, double lat_b, double lon_b, double lat_c, double lon_c) {
  return impl::angle_between_bearings(initial_bearing_deg(lat_a, lon_a, lat_b, lon_b),
                                      initial_bearing_deg(lat_b, lon_b, lat_c, lon_c));
}

// ---------------------------------------------------------------------------
// A query of each kind, made on first use.

RouteOutcome RouteQuery::find_route(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                    const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                    std::optional<std::int64_t> approach) {
  // Pairs take precedence: a graph with both pairs and triples runs the edge-based search.
  if (!g.restriction_pairs().empty()) {
    if (!edge_based_) edge_based_ = std::make_unique<EdgeBasedQuery>();
    return edge_based_->run(g, start, end, profile, max_steps, approach);
  }
  if (!g.restriction_triples().empty()) {
    if (!triples_) triples_ = std::make_unique<TripleQuery>();
    return triples_->run(g, start, end, profile, max_steps, approach);
  }
  // With neither list, approach is not passed on.
  if (!bidirectional_) bidirectional_ = std::make_unique<BidirectionalQuery>();
  return bidirectional_->run(g, start, end, profile, max_steps);
}

// Frees memory but keeps the objects for reuse; searches never made are skipped.
void RouteQuery::release() {
  if (bidirectional_) bidirectional_->release();
  if (edge_based_) edge_based_->release();
  if (triples_) triples_->release();
}

// ---------------------------------------------------------------------------
// One-off searches: a query of their own, dropped at the end.

RouteOutcome find_route_with_approach(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                      const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach) {
  // The temporary query and its memory go at return, so nothing carries over between calls.
  return RouteQuery().find_route(g, start, end, profile, max_steps, approach);
}

}  // namespace brevane_routing::router


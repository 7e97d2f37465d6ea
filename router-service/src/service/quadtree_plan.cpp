/*
 * Plans one leg between two coordinates over a loaded spine routing context. Both ends are snapped
 * once to routable global-graph nodes and the spine overlay route is tried on them; when the leg's
 * great-circle distance is below kDirectSearchBelowKm, a direct bounded search on the global graph
 * is also run. The direct route replaces the spine result when the spine attempt failed or when
 * the direct route is strictly cheaper. try_route_spine_first runs only the spine attempt. The
 * RoadSearch pointer is passed to both searches, and when it is null the direct attempt falls back
 * to a local RouteQuery.
 */
#include "torvo_router/service/quadtree_plan.hpp"

#include <cmath>

#include <fmt/format.h>

#include "brevane_routing/router.hpp"
#include "spine_overlay/snapping.hpp"
#include "spine_overlay/spine_route.hpp"
#include "spine_overlay/stitch.hpp"
#include "support/geo.hpp"

namespace torvo_router::quadtree_plan {

namespace stitch = spine_overlay::stitch;

// Converts the metre distance to kilometres, the unit that plan_route_extras compares against
// kDirectSearchBelowKm.
double leg_great_circle_km(double lat1, double lon1, double lat2, double lon2) {
  return support::geo::haversine_2r_m(lat1, lon1, lat2, lon2) / 1000.0;
}

namespace {

using Node = std::optional<std::uint32_t>;

// An empty result means no routable node lies within kSnapRadiusM of the point; callers turn that
// into an error or skip the direct attempt.
Node snap(const spine::SpineRoutingContext& ctx, double lat, double lon) {
  return spine_overlay::snap_global_routable(ctx.graph, lat, lon, kSnapRadiusM);
}

// The spine attempt on already snapped ends.
support::Result<DistanceRouteResult> spine_attempt(const spine::SpineRoutingContext& ctx, Node start, Node end,
                                                   const brevane_routing::profile::RoutingProfile& profile,
                                                   std::uint64_t max_steps, brevane_routing::router::RoadSearch* query) {
  // The start is checked first, so when neither end snapped, the error names the start.
  if (!start) {
    return support::Error(
        fmt::format("spine-first: no routable global-graph node within {:.0f} m of start", kSnapRadiusM));
  }
  if (!end) {
    return support::Error(fmt::format("spine-first: no routable global-graph node within {:.0f} m of end", kSnapRadiusM));
  }
  TORVO_TRY(auto route, spine_overlay::try_spine_global_route(ctx.graph, ctx.overlay, profile, *start, *end, max_steps,
                                                              query));
  // Copies the route's metrics base into the result and moves the two id vectors out of the local
  // route.
  return DistanceRouteResult{static_cast<const spine_overlay::RouteMetrics&>(route), std::move(route.osm_node_ids),
                             std::move(route.node_ids)};
}

// The direct attempt; nothing when either end has no routable node or the search fails.
std::optional<DistanceRouteResult> direct_attempt(const spine::SpineRoutingContext& ctx, Node start, Node end,
                                                  const brevane_routing::profile::RoutingProfile& profile,
                                                  brevane_routing::router::RoadSearch* query) {
  if (!start || !end) return std::nullopt;
  brevane_routing::router::RouteQuery one_off;
  // Uses the caller's search object when one is given. kDirectSearchSteps caps this search
  // regardless of max_steps, and no approach value is passed.
  auto found =
      (query ? *query : one_off).find_route(ctx.graph, *start, *end, profile, kDirectSearchSteps, std::nullopt);
  if (!found.ok()) return std::nullopt;
  auto& r = found.value();
  DistanceRouteResult out;
  out.osm_node_ids.reserve(r.nodes.size());
  // The OSM ids must be read before r.nodes is moved into node_ids below, because that move
  // empties it.
  for (const std::uint32_t v : r.nodes) out.osm_node_ids.push_back(ctx.graph.osm_id(v));
  static_cast<spine_overlay::RouteMetrics&>(out) = stitch::measure_path(ctx.graph, r.nodes, profile, r.cost);
  out.node_ids = std::move(r.nodes);
  return out;
}

}  // namespace

support::Result<DistanceRouteResult> try_route_spine_first(const spine::SpineRoutingContext& ctx, double from_lat,
                                                           double from_lon, double to_lat, double to_lon,
                                                           const brevane_routing::profile::RoutingProfile& profile,
                                                           std::uint64_t max_steps,
                                                           brevane_routing::router::RoadSearch* query) {
  const Node start = snap(ctx, from_lat, from_lon);
  // When the start does not snap, the end is never snapped; spine_attempt then reports the start
  // failure.
  if (!start) return spine_attempt(ctx, start, std::nullopt, profile, max_steps, query);
  return spine_attempt(ctx, start, snap(ctx, to_lat, to_lon), profile, max_steps, query);
}

support::Result<DistanceRouteResult> plan_route_extras(double from_lat, double from_lon, double to_lat, double to_lon,
                                                       const brevane_routing::profile::RoutingProfile& profile,
                                                       std::uint64_t max_steps,
                                                       const spine::SpineRoutingContext* ctx,
                                                       brevane_routing::router::RoadSearch* query) {
  if (!ctx) return support::Error("no spine routing context loaded (--spine-global-graph + --spine-overlay required)");
  const double gc_km = leg_great_circle_km(from_lat, from_lon, to_lat, to_lon);
  // Both attempts snap the same coordinates with the same radius: snap once.
  const Node start = snap(*ctx, from_lat, from_lon);
  const Node end = snap(*ctx, to_lat, to_lon);
  auto spine = spine_attempt(*ctx, start, end, profile, max_steps, query);
  // The negated comparison sends legs at or above the threshold, and a NaN distance, straight back
  // with the spine result, whether that result is a success or an error.
  if (!(gc_km < kDirectSearchBelowKm)) return spine;
  auto direct = direct_attempt(*ctx, start, end, profile, query);
  // A failed direct search keeps the spine outcome, even when that outcome is an error.
  if (!direct) return spine;
  if (!spine.ok()) return std::move(*direct);
  // Only a strictly cheaper direct route wins; equal or NaN costs keep the spine route.
  if (direct->cost < spine->cost) return std::move(*direct);
  return spine;
}

}  // namespace torvo_router::quadtree_plan

// The route dispatcher: routes one leg between two coordinates. The spine-overlay
// route always runs; legs under 80 km great-circle also get a direct road-level
// search, and the strictly cheaper of the two wins.
#pragma once

#include <cstdint>
#include <vector>

#include "brevane_routing/profile.hpp"
#include "brevane_routing/route_query.hpp"
#include "spine_overlay/stitch.hpp"
#include "support/error.hpp"
#include "torvo_router/service/spine.hpp"

namespace torvo_router::quadtree_plan {

struct DistanceRouteResult : spine_overlay::RouteMetrics {
  std::vector<std::int64_t> osm_node_ids;
  std::vector<std::uint32_t> node_ids;
};

inline constexpr double kSnapRadiusM = 5000.0;
inline constexpr double kDirectSearchBelowKm = 80.0;
inline constexpr std::uint64_t kDirectSearchSteps = 2'000'000;

// Great-circle distance of a leg in km (2·asin(√a)·6,371,000 / 1000, not clamped).
double leg_great_circle_km(double lat1, double lon1, double lat2, double lon2);

// The spine attempt: snap both ends within 5000 m, then the spine route. Road-level
// searches here and below run on `query` when given, else on a query of their own.
support::Result<DistanceRouteResult> try_route_spine_first(const spine::SpineRoutingContext& ctx, double from_lat,
                                                           double from_lon, double to_lat, double to_lon,
                                                           const brevane_routing::profile::RoutingProfile& profile,
                                                           std::uint64_t max_steps,
                                                           brevane_routing::router::RoadSearch* query = nullptr);

support::Result<DistanceRouteResult> plan_route_extras(double from_lat, double from_lon, double to_lat, double to_lon,
                                                       const brevane_routing::profile::RoutingProfile& profile,
                                                       std::uint64_t max_steps,
                                                       const spine::SpineRoutingContext* ctx,
                                                       brevane_routing::router::RoadSearch* query = nullptr);

}  // namespace torvo_router::quadtree_plan

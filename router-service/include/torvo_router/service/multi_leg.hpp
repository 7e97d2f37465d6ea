// A route through several points, joined from legs routed one by one.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "brevane_routing/profile.hpp"
#include "brevane_routing/route_query.hpp"
#include "spine_overlay/stitch.hpp"
#include "support/cancel.hpp"
#include "support/error.hpp"
#include "torvo_router/service/spine.hpp"

namespace torvo_router::grpc_service {

inline constexpr std::string_view kLogTarget = "torvo_router::grpc_service";
inline constexpr std::uint64_t kLegStepBudget = 3'000'000;

struct MultiLegRoute : spine_overlay::RouteMetrics {
  std::vector<std::int64_t> osm_node_ids;
  std::vector<std::uint32_t> node_ids;
  // Route distance from the origin to the end of each leg; the last equals distance_m.
  std::vector<double> leg_end_distances_m;
};

// Origin → points… → destination, leg by leg. The error is one message: the failing
// leg's chain joined by ": ", or "cancelled" when `cancel` turned before a leg or
// the road searches of a leg saw their cancel scope turn (a leg cut short that way is
// neither logged nor used).
// Road-level searches run on `query` when given.
support::Result<MultiLegRoute> route_multi_leg(double from_lat, double from_lon, double to_lat, double to_lon,
                                               const std::shared_ptr<const spine::SpineRoutingContext>& ctx,
                                               const std::vector<std::pair<double, double>>& points,
                                               const brevane_routing::profile::RoutingProfile& profile,
                                               const support::CancelToken& cancel = {},
                                               brevane_routing::router::RoadSearch* query = nullptr);

}  // namespace torvo_router::grpc_service

#include "torvo_router/service/multi_leg.hpp"

#include "support/log.hpp"
#include "torvo_router/service/quadtree_plan.hpp"

namespace torvo_router::grpc_service {

namespace {

// Appends b to a, dropping b's first element when it repeats a's last.
template <class T>
void append_joined(std::vector<T>& a, const std::vector<T>& b) {
  auto first = b.begin();
  if (!a.empty() && first != b.end() && a.back() == *first) ++first;
  a.insert(a.end(), first, b.end());
}

}  // namespace

support::Result<MultiLegRoute> route_multi_leg(double from_lat, double from_lon, double to_lat, double to_lon,
                                               const std::shared_ptr<const spine::SpineRoutingContext>& ctx,
                                               const std::vector<std::pair<double, double>>& points,
                                               const brevane_routing::profile::RoutingProfile& profile,
                                               const support::CancelToken& cancel,
                                               brevane_routing::router::RoadSearch* query) {
  std::vector<std::pair<double, double>> stops;
  stops.reserve(points.size() + 2);
  stops.emplace_back(from_lat, from_lon);
  stops.insert(stops.end(), points.begin(), points.end());
  stops.emplace_back(to_lat, to_lon);

  MultiLegRoute route;
  route.leg_end_distances_m.reserve(stops.size() - 1);
  for (std::size_t leg = 0; leg + 1 < stops.size(); ++leg) {
    if (cancel.cancelled()) return support::Error("cancelled");
    const auto [alat, alon] = stops[leg];
    const auto [blat, blon] = stops[leg + 1];
    auto r = quadtree_plan::plan_route_extras(alat, alon, blat, blon, profile, kLegStepBudget, ctx.get(), query);
    // The searches stop early once the thread's cancel scope turns and then report no
    // route, which can leave a worse candidate winning: such a leg is not a result.
    if (cancel.cancelled() || support::CancelScope::cancelled()) return support::Error("cancelled");
    if (!r.ok()) return support::Error(r.error().joined());
    support::log::info(kLogTarget, "  leg {}: ({:.4f},{:.4f})\u2192({:.4f},{:.4f}) = {:.1f} km, {:.0f} Wh, {:.0f}s", leg,
                       alat, alon, blat, blon, r->distance_m / 1000.0, r->energy_wh, r->time_s);
    append_joined(route.osm_node_ids, r->osm_node_ids);
    append_joined(route.node_ids, r->node_ids);
    route += *r;
    route.leg_end_distances_m.push_back(route.distance_m);
  }
  return route;
}

}  // namespace torvo_router::grpc_service

/*
 * Checks the age of a route request's GPS fix and CAN snapshot, builds the service with its shared
 * routing state, and answers PlanRoute, PlanRouteV2 and UpdateWaypoints. plan_route runs
 * plan_route_at under the call's cancel scope with the wall-clock time read once; plan_route_at
 * prechecks, then plans a single road route from the current position to the first waypoint with a
 * query taken from the pool. Precheck and routing failures become unsuccessful responses, while an
 * empty waypoint list is reported as a gRPC status instead. UpdateWaypoints answers Unimplemented
 * on every call.
 */
#include "torvo_router/service/grpc_service.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "torvo_router/service/quadtree_plan.hpp"

namespace torvo_router::grpc_service {

using proto::TorvoRoutePrecheckFailure;

std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  // A clock set before the epoch clamps to 0 rather than giving a negative time.
  if (since.count() < 0) return 0;
  return duration_cast<milliseconds>(since).count();
}

namespace {

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    // The true difference lies past the range, so it clamps: with b below zero it is too large (a
    // = max, b = -1 gives max), otherwise too small.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// An age outside [-60 s, limit] fails.
bool age_out_of_range(std::int64_t now_ms, std::int64_t stamp_ms, std::int64_t limit_ms) {
  const std::int64_t age = saturating_sub(now_ms, stamp_ms);
  // With the 60 s allowance, now 100000 and stamp 170000 give age -70000, which fails as a fix
  // from the future.
  return age < kFutureAllowanceMs || age > limit_ms;
}

}  // namespace

TorvoRoutePrecheckFailure precheck(const FreshnessLimits& limits, const proto::TorvoEvRouteRequest& request,
                                   std::int64_t now_ms) {
  const auto& pos = request.current_position;
  // A missing position or a fix time below 1 fails on its own; the age check runs only when a GPS
  // limit is configured.
  if (!pos || pos->fix_time_unix_ms < 1 ||
      (limits.gps_max_age_ms && age_out_of_range(now_ms, pos->fix_time_unix_ms, *limits.gps_max_age_ms))) {
    return TorvoRoutePrecheckFailure::TorvoRoutePrecheckGpsMissingOrStale;
  }
  const auto& can = request.vehicle_can_snapshot_unix_ms;
  bool can_fails = false;
  // When CAN is required, a missing or non-positive snapshot fails; when it is not, a snapshot is
  // checked only if present, positive and a limit is set.
  if (limits.require_can) {
    if (!can || *can < 1) {
      can_fails = true;
    } else if (limits.can_max_age_ms) {
      can_fails = age_out_of_range(now_ms, *can, *limits.can_max_age_ms);
    }
  } else if (can && limits.can_max_age_ms && *can > 0) {
    can_fails = age_out_of_range(now_ms, *can, *limits.can_max_age_ms);
  }
  if (can_fails) return TorvoRoutePrecheckFailure::TorvoRoutePrecheckCanStaleOrMissing;
  return TorvoRoutePrecheckFailure::TorvoRoutePrecheckNone;
}

TorvoRouterGrpc TorvoRouterGrpc::spine_only(std::shared_ptr<const spine::SpineRoutingContext> spine,
                                            const FreshnessLimits& freshness,
                                            std::shared_ptr<const brevane_routing::profile::RoutingProfile> profile,
                                            std::optional<telemetry_sub::TelemetryHandle> telemetry,
                                            std::optional<VehicleChargeInfo> charge_info, double spine_min_trip_km) {
  TorvoRouterGrpc s;
  s.freshness = freshness;
  s.charge_info = std::move(charge_info);
  s.profile = std::move(profile);
  s.spine = std::move(spine);
  // Searches run on the worker threads, one per processor, each one search at a time;
  // of the idle queries one stays warm for the next request, until no request has
  // finished a search for 5 s.
  s.road_queries = std::make_shared<brevane_routing::router::RouteQueryPool>(
      std::max(1u, std::thread::hardware_concurrency()), 1, std::chrono::seconds(5));
  s.spine_min_trip_km = spine_min_trip_km;
  s.telemetry = std::move(telemetry);
  // Copies of the returned object share this one navigation slot.
  s.nav_session = std::make_shared<NavSlot>();
  return s;
}

proto::TorvoEvRouteResponse TorvoRouterGrpc::plan_route_at(const proto::TorvoEvRouteRequest& request,
                                                           std::int64_t now_ms, grpc_h2::Status* status) const {
  proto::TorvoEvRouteResponse out;
  // A precheck failure returns with the status left untouched, so the caller sends the response.
  const auto failure = precheck(freshness, request, now_ms);
  if (failure != TorvoRoutePrecheckFailure::TorvoRoutePrecheckNone) {
    out.success = false;
    out.message = "precheck: " + std::string(proto::as_str_name(failure));
    out.precheck_failure = failure;
    return out;
  }
  if (request.waypoints.empty()) {
    *status = grpc_h2::Status(grpc_h2::StatusCode::InvalidArgument, "waypoints must contain at least one destination");
    return out;
  }
  // The precheck has already failed any request without a position, so this dereference holds.
  const auto& from = *request.current_position;
  const auto& to = request.waypoints.front();
  // Only the first waypoint is routed to; the rest of the list is ignored here.
  auto road_query = road_queries->take();
  auto route = quadtree_plan::plan_route_extras(from.latitude, from.longitude, to.latitude, to.longitude, *profile,
                                                kPlanRouteStepBudget, spine.get(), &*road_query);
  if (!route.ok()) {
    out.success = false;
    out.message = route.error().joined();
    return out;
  }
  out.success = true;
  out.message = "ok";
  out.route_mode = 3;
  out.total_distance_m = route->distance_m;
  out.osm_node_ids = std::move(route->osm_node_ids);
  out.route_cost = route->cost;
  out.total_energy_wh = route->energy_wh;
  return out;
}

asio::awaitable<svc::CallResult<proto::TorvoEvRouteResponse>> TorvoRouterGrpc::plan_route(
    svc::Request<proto::TorvoEvRouteRequest> request) {
  // Stays as constructed unless plan_route_at writes an error into it.
  grpc_h2::Status status;
  proto::TorvoEvRouteResponse answer;
  {
    // The road search checks the call's token (synchronous: no suspension in here).
    support::CancelScope scope(request.cancel);
    answer = plan_route_at(request.message, wall_clock_ms(), &status);
  }
  // An error status replaces the response as the answer.
  if (!status.ok()) co_return status;
  co_return svc::Response<proto::TorvoEvRouteResponse>{std::move(answer), {}};
}

asio::awaitable<svc::CallResult<proto::PlanRouteResponse>> TorvoRouterGrpc::update_waypoints(
    svc::Request<proto::UpdateWaypointsRequest>) {
  co_return grpc_h2::Status(grpc_h2::StatusCode::Unimplemented,
                         "UpdateWaypoints will be wired once Phase 3 nav session is complete");
}

asio::awaitable<svc::CallResult<proto::PlanRouteResponse>> TorvoRouterGrpc::plan_route_v2(
    svc::Request<proto::PlanRouteRequest> request) {
  // Any failure comes back inside the response body; this operation never answers with a status.
  co_return svc::Response<proto::PlanRouteResponse>{do_plan_route_v2(request.message, request.cancel), {}};
}

}  // namespace torvo_router::grpc_service

// The service object: implements the five operations of the routing service and holds
// what the requests share (profile, routing context, freshness limits, the vehicle's
// charging settings, the telemetry reader and the slot of the one navigation session).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brevane_routing/profile.hpp"
#include "brevane_routing/route_query.hpp"
#include "support/async_mutex.hpp"
#include "torvo_router/charging/soc_forecast.hpp"
#include "torvo_router/proto/proto.hpp"
#include "torvo_router/proto/torvo_ev_routing_service_server.hpp"
#include "torvo_router/service/multi_leg.hpp"
#include "torvo_router/service/spine.hpp"
#include "torvo_router/telemetry/telemetry_sub.hpp"

namespace torvo_router::nav_session {
class NavigationSessionHandle;
}

namespace torvo_router::grpc_service {

namespace svc = proto::torvo_ev_routing_service_server;

struct FreshnessLimits {
  std::optional<std::int64_t> gps_max_age_ms;
  std::optional<std::int64_t> can_max_age_ms;
  bool require_can = true;
};

struct VehicleChargeInfo {
  std::vector<std::string> plug_types;
  std::optional<float> max_charge_power_kw;
  std::optional<float> min_charge_kwh;
  float battery_capacity_kwh = 0.0f;
  float charge_target_pct = 0.0f;  // a fraction: 0.8 means 80 %
};

// Accepted clock skew of a fix or snapshot from the future.
inline constexpr std::int64_t kFutureAllowanceMs = -60'000;
inline constexpr std::uint64_t kPlanRouteStepBudget = 3'000'000;

// Milliseconds since the Unix epoch; 0 before the epoch.
std::int64_t wall_clock_ms();

// Outcome of the two freshness prechecks of PlanRoute at time now_ms.
proto::TorvoRoutePrecheckFailure precheck(const FreshnessLimits& limits, const proto::TorvoEvRouteRequest& request,
                                          std::int64_t now_ms);

class TorvoRouterGrpc final : public svc::TorvoEvRoutingService {
 public:
  static TorvoRouterGrpc spine_only(std::shared_ptr<const spine::SpineRoutingContext> spine,
                                    const FreshnessLimits& freshness,
                                    std::shared_ptr<const brevane_routing::profile::RoutingProfile> profile,
                                    std::optional<telemetry_sub::TelemetryHandle> telemetry,
                                    std::optional<VehicleChargeInfo> charge_info, double spine_min_trip_km);

  asio::awaitable<svc::CallResult<proto::TorvoEvRouteResponse>> plan_route(
      svc::Request<proto::TorvoEvRouteRequest> request) override;
  asio::awaitable<svc::CallResult<proto::PlanRouteResponse>> plan_route_v2(
      svc::Request<proto::PlanRouteRequest> request) override;
  asio::awaitable<svc::CallResult<svc::NavigationStream>> start_navigation(
      svc::Request<proto::StartNavigationRequest> request) override;
  asio::awaitable<svc::CallResult<proto::PlanRouteResponse>> update_waypoints(
      svc::Request<proto::UpdateWaypointsRequest> request) override;
  asio::awaitable<svc::CallResult<proto::Empty>> stop_navigation(
      svc::Request<proto::StopNavigationRequest> request) override;

  // The body of PlanRoute at a given wall-clock time (the operation reads the clock once).
  proto::TorvoEvRouteResponse plan_route_at(const proto::TorvoEvRouteRequest& request, std::int64_t now_ms,
                                            grpc_h2::Status* status) const;

  // Whether a request takes the results of road searches it repeats from its own store
  // of searches (quadtree_plan::SearchReuse) or runs them all again. The answer and the
  // log lines are the same either way; running them again is there to compare with.
  enum class RepeatedSearches { kReuse, kRunAgain };

  // The body of PlanRouteV2; never fails with a status. Once `cancel` turns, it stops
  // before the next leg or pass; what it then returns is never sent.
  proto::PlanRouteResponse do_plan_route_v2(const proto::PlanRouteRequest& request,
                                            const support::CancelToken& cancel = {},
                                            RepeatedSearches repeated = RepeatedSearches::kReuse) const;

  // A successful answer: geometry from the route, legs, stops, SOC profile, warnings and
  // totals from the forecast.
  static proto::PlanRouteResponse build_forecast_response(const MultiLegRoute& route,
                                                          const brevane_routing::graph::MappedGraph& graph,
                                                          const soc_forecast::SocForecastResult& forecast);
  // The request's toll choices as the routing copy takes them: each entry (false too)
  // whose key, upper-cased, is a country code an edge can carry, under that code; other
  // keys can match no edge and are left out. Keys that become equal when upper-cased
  // keep the value of the greatest original key (byte order); a key the request repeats
  // keeps the value of its last entry, as in a decoded map.
  static brevane_routing::profile::TollTable toll_choices(
      const std::vector<std::pair<std::string, bool>>& avoid_tolls);
  // Upper case of a toll key as toll_choices compares it: ASCII letters, dotless i, long
  // s and the Latin ligatures U+FB00 to U+FB06 upper-cased, every other byte kept.
  static std::string toll_key_upper(std::string_view key);
  // Elevation samples along a node path; empty without a graph or with fewer than two nodes.
  static std::vector<proto::ElevationSample> build_elevation_profile(
      std::span<const std::uint32_t> path, const brevane_routing::graph::MappedGraph* graph);

  FreshnessLimits freshness;
  std::optional<VehicleChargeInfo> charge_info;
  std::shared_ptr<const brevane_routing::profile::RoutingProfile> profile;
  std::shared_ptr<const spine::SpineRoutingContext> spine;
  // Road-search state of the request handlers: one query at a time per worker thread.
  std::shared_ptr<brevane_routing::router::RouteQueryPool> road_queries;
  double spine_min_trip_km = 0.0;
  std::optional<telemetry_sub::TelemetryHandle> telemetry;

  // The one registered navigation session, behind its async mutex.
  struct NavSlot {
    NavSlot();
    ~NavSlot();
    support::AsyncMutex mutex;
    std::unique_ptr<nav_session::NavigationSessionHandle> handle;
  };
  std::shared_ptr<NavSlot> nav_session;
};

}  // namespace torvo_router::grpc_service

// One navigation session per StartNavigation call: a detached task that follows the
// vehicle along a planned route and streams NavigationUpdate messages into a bounded
// queue read by the client's response stream. It sends one update at once, then one
// per tick (every 5 s): progress with the predicted arrival state of charge, or a
// re-routing notice once the vehicle has been more than 500 m from every route vertex
// for more than 30 s. The session computes no route of its own.
//
// A session ends only when it is stopped (or its handle dropped), noticed at its next
// wait, or when the client no longer reads the stream, noticed at its next send.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "grpc_h2/status.hpp"
#include "support/bounded_queue.hpp"
#include "support/watch.hpp"
#include "torvo_router/proto/proto.hpp"
#include "torvo_router/telemetry/telemetry_sub.hpp"

namespace torvo_router::nav_session {

inline constexpr std::string_view kLogTarget = "torvo_router::nav_session";

inline constexpr std::chrono::steady_clock::duration kTickPeriod = std::chrono::seconds(5);
// A vehicle at most this far from the nearest route vertex is on the route.
inline constexpr double kOnRouteMaxDistanceM = 500.0;
// Off the route for longer than this (strictly) triggers a re-routing update.
inline constexpr std::chrono::steady_clock::duration kRerouteAfter = std::chrono::seconds(30);
// Depth of the update queue between a session and its response stream.
inline constexpr std::size_t kUpdateQueueCapacity = 32;
// Battery capacity assumed until the drive so far tells a better one: 17.6 kWh.
inline constexpr double kFallbackCapacityWh = 17600.0;
// Predictions further than this from the plan get status kStatusOffPlan.
inline constexpr double kSocDeviationLimitPercent = 5.0;

inline constexpr std::int32_t kStatusOnPlan = 1;
inline constexpr std::int32_t kStatusRerouting = 2;
inline constexpr std::int32_t kStatusOffPlan = 3;

using Clock = std::chrono::steady_clock;
// An update, or the status that ends the stream (the items of the answer stream).
using UpdateItem = std::variant<proto::NavigationUpdate, grpc_h2::Status>;
using UpdateSender = support::QueueSender<UpdateItem>;
using UpdateReceiver = support::QueueReceiver<UpdateItem>;

// The session's working state, owned by its task. Only off_route_since lives across
// ticks; everything else is recomputed from the plan and the snapshot on each tick.
struct NavState {
  proto::PlanRouteResponse plan;
  std::vector<std::pair<double, double>> polyline;  // (latitude, longitude), route order
  std::optional<Clock::time_point> off_route_since;
  double total_distance_m = 0.0;
  double planned_arrival_soc_percent = 0.0;

  // The plan kept whole, its polyline and totals copied, on the route.
  static NavState create(proto::PlanRouteResponse plan);
};

struct NearestVertex {
  // Distance to the first of the nearest vertices; the largest finite double for an
  // empty polyline.
  double distance_m = 0.0;
  // Sum of the segment lengths from the first vertex up to that vertex (A).
  double travelled_m = 0.0;
};

// One linear pass over the polyline; no index, no stored cumulative lengths.
NearestVertex nearest_vertex(const std::vector<std::pair<double, double>>& polyline, double lat, double lon);

// The three kinds of update.
proto::NavigationUpdate first_update(const NavState& state);
proto::NavigationUpdate progress_update(const NavState& state, double travelled_m, double soc_percent);
proto::NavigationUpdate rerouting_update(const NavState& state, double travelled_m, double soc_percent);

namespace detail {
// Timing of a session. Production sessions always use the defaults; tests shorten
// the tick and read a clock they can move instead of waiting for half a minute.
struct SessionTiming {
  Clock::duration tick_period = kTickPeriod;
  std::function<Clock::time_point()> now;  // empty: the steady clock
};
}  // namespace detail

// The session task: runs until cancelled or until the client is gone.
asio::awaitable<void> nav_loop(proto::PlanRouteResponse route, std::optional<telemetry_sub::TelemetryHandle> telemetry,
                               UpdateSender updates, support::WatchReceiver<bool> cancel,
                               detail::SessionTiming timing = {});

// The cancel handle of one running session. Move-only: its one owner is the service's
// session slot. Dropping it without stop() also ends the session (its flag cell closes).
class NavigationSessionHandle {
 public:
  // Starts nav_loop detached on `ex` and returns at once; cannot fail.
  static NavigationSessionHandle start(const asio::any_io_executor& ex, proto::PlanRouteResponse initial_route,
                                       std::optional<telemetry_sub::TelemetryHandle> telemetry,
                                       UpdateSender updates);
  // The same with other timing (tests only).
  static NavigationSessionHandle start_with_timing(const asio::any_io_executor& ex,
                                                   proto::PlanRouteResponse initial_route,
                                                   std::optional<telemetry_sub::TelemetryHandle> telemetry,
                                                   UpdateSender updates, detail::SessionTiming timing);

  // A moved-from handle holds nothing; stopping or dropping it has no effect.
  NavigationSessionHandle(NavigationSessionHandle&& other) noexcept : cancel(std::move(other.cancel)) {
    other.cancel.reset();
  }
  // Replacing a handle drops the old one, which ends the old session.
  NavigationSessionHandle& operator=(NavigationSessionHandle&& other) noexcept {
    if (this != &other) {
      cancel = std::move(other.cancel);
      other.cancel.reset();
    }
    return *this;
  }
  NavigationSessionHandle(const NavigationSessionHandle&) = delete;
  NavigationSessionHandle& operator=(const NavigationSessionHandle&) = delete;

  // Raises the flag and closes its cell; returns without waiting for the task, which
  // ends at its next wait. Consumes the handle: `std::move(handle).stop()`.
  void stop() &&;

 private:
  explicit NavigationSessionHandle(support::WatchSender<bool> flag) : cancel(std::move(flag)) {}

  // The writing side of the session's cancel flag; empty once stopped or moved from.
  std::optional<support::WatchSender<bool>> cancel;
};

}  // namespace torvo_router::nav_session

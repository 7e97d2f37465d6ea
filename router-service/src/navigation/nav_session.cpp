#include "torvo_router/navigation/nav_session.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/geo.hpp"
#include "support/log.hpp"

// GCC 12 pairs an inlined coroutine frame's sized operator delete with the global
// operator new and warns falsely; Asio allocates and frees the frame itself.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace torvo_router::nav_session {

NavState NavState::create(proto::PlanRouteResponse plan) {
  NavState s;
  s.polyline.reserve(plan.route_polyline.size());
  for (const auto& p : plan.route_polyline) s.polyline.emplace_back(p.latitude, p.longitude);
  s.total_distance_m = plan.total_distance_m;
  s.planned_arrival_soc_percent = plan.arrival_soc_percent;
  s.plan = std::move(plan);
  return s;
}

NearestVertex nearest_vertex(const std::vector<std::pair<double, double>>& polyline, double lat, double lon) {
  NearestVertex best{std::numeric_limits<double>::max(), 0.0};
  double along = 0.0;
  for (std::size_t i = 0; i < polyline.size(); ++i) {
    const auto [vlat, vlon] = polyline[i];
    if (i > 0) along += support::geo::haversine_m(polyline[i - 1].first, polyline[i - 1].second, vlat, vlon);
    const double d = support::geo::haversine_m(lat, lon, vlat, vlon);
    // Strictly smaller: of equally near vertices the first along the route wins.
    if (d < best.distance_m) {
      best.distance_m = d;
      best.travelled_m = along;
    }
  }
  return best;
}

proto::NavigationUpdate first_update(const NavState& state) {
  proto::NavigationUpdate u;
  u.status = kStatusOnPlan;
  u.remaining_distance_m = state.total_distance_m;
  u.remaining_time_s = state.plan.total_time_s;
  u.remaining_energy_wh = state.plan.total_energy_wh;
  u.current_soc_percent = state.plan.legs.empty() ? 0.0 : state.plan.legs.front().departure_soc_percent;
  u.predicted_arrival_soc_percent = state.planned_arrival_soc_percent;
  return u;
}

proto::NavigationUpdate progress_update(const NavState& state, double travelled_m, double soc_percent) {
  const double total_time = state.plan.total_time_s;
  const double total_energy = state.plan.total_energy_wh;
  const double total_distance = state.total_distance_m;

  const double remaining = std::max(total_distance - travelled_m, 0.0);
  const double fraction = total_distance > 0.0 ? remaining / total_distance : 1.0;
  const double remaining_energy = total_energy * fraction;
  const double used_energy = total_energy * (1.0 - fraction);

  // Learn the usable capacity from what the drive so far has cost in state of charge;
  // a drop under 0.1 points is treated as 0.1 so that noise cannot blow it up.
  double capacity_wh = kFallbackCapacityWh;
  if (!state.plan.legs.empty() && used_energy > 0.0) {
    const double departure_soc = state.plan.legs.front().departure_soc_percent;
    if (departure_soc > 0.0) capacity_wh = used_energy / std::max(departure_soc - soc_percent, 0.1) * 100.0;
  }
  const double predicted = soc_percent - remaining_energy / capacity_wh * 100.0;

  proto::NavigationUpdate u;
  u.status = std::abs(predicted - state.planned_arrival_soc_percent) > kSocDeviationLimitPercent ? kStatusOffPlan
                                                                                                 : kStatusOnPlan;
  u.remaining_distance_m = remaining;
  u.remaining_time_s = total_time * fraction;
  u.remaining_energy_wh = remaining_energy;
  u.current_soc_percent = soc_percent;
  u.predicted_arrival_soc_percent = predicted;
  return u;
}

proto::NavigationUpdate rerouting_update(const NavState& state, double travelled_m, double soc_percent) {
  proto::NavigationUpdate u;
  u.status = kStatusRerouting;
  u.remaining_distance_m = state.total_distance_m - travelled_m;  // negative past the end, on purpose
  u.current_soc_percent = soc_percent;
  u.predicted_arrival_soc_percent = state.planned_arrival_soc_percent;
  u.message = "Re-routing...";
  return u;
}

namespace {

using namespace asio::experimental::awaitable_operators;

// Seconds with their fraction, whole seconds and nanoseconds added separately so that
// long stretches keep their sub-second part exact.
double seconds_of(Clock::duration d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - whole);
  return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace

asio::awaitable<void> nav_loop(proto::PlanRouteResponse route, std::optional<telemetry_sub::TelemetryHandle> telemetry,
                               UpdateSender updates, support::WatchReceiver<bool> cancel,
                               detail::SessionTiming timing) {
  support::log::info(kLogTarget, "Navigation session started, {} legs, {:.0f} m total, arrival SOC {:.1f}%",
                     route.legs.size(), route.total_distance_m, route.arrival_soc_percent);
  NavState state = NavState::create(std::move(route));
  const auto now = [&timing] { return timing.now ? timing.now() : Clock::now(); };

  if (!co_await updates.send(UpdateItem{first_update(state)})) {
    support::log::info(kLogTarget, "Navigation stream closed by client before first update");
    co_return;
  }

  const auto ex = co_await asio::this_coro::executor;
  while (true) {
    // A fresh timer and a fresh wait on the flag each pass, so the ticks drift by the
    // time a tick and its send take instead of keeping a fixed schedule.
    // A stop that came while the last pass ran (or sent) ends the session now, before a
    // short tick could win the race against it.
    if (cancel.is_closed() || cancel.borrow()) {
      support::log::info(kLogTarget, "Navigation session cancelled");
      co_return;
    }
    asio::steady_timer timer(ex, timing.tick_period);
    const auto woke = co_await (timer.async_wait(asio::use_awaitable) || cancel.changed());
    if (woke.index() == 1) {
      // changed() yields false once the handle is gone without a stop.
      if (!std::get<1>(woke) || cancel.borrow()) {
        support::log::info(kLogTarget, "Navigation session cancelled");
        co_return;
      }
      continue;
    }

    double lat = 0.0, lon = 0.0, soc = 0.0;
    if (telemetry) {
      const auto snap = telemetry->snapshot();
      lat = snap.latitude;
      lon = snap.longitude;
      soc = snap.soc_percent;
    }
    // No fix yet: assume the vehicle waits at the start of the route.
    if (lat == 0.0 && lon == 0.0 && !state.polyline.empty()) std::tie(lat, lon) = state.polyline.front();
    if (lat == 0.0 && lon == 0.0) continue;

    const NearestVertex nearest = nearest_vertex(state.polyline, lat, lon);
    proto::NavigationUpdate update;
    bool rerouting = false;
    if (nearest.distance_m <= kOnRouteMaxDistanceM) {
      state.off_route_since.reset();
      update = progress_update(state, nearest.travelled_m, soc);
    } else {
      const Clock::time_point t = now();
      if (!state.off_route_since) {
        state.off_route_since = t;
        update = progress_update(state, nearest.travelled_m, soc);
      } else {
        const Clock::duration off_for = t - *state.off_route_since;
        if (off_for > kRerouteAfter) {
          support::log::info(kLogTarget, "Deviation detected: {:.0f} m off-route for {:.0f}s, triggering re-route",
                             nearest.distance_m, seconds_of(off_for));
          update = rerouting_update(state, nearest.travelled_m, soc);
          rerouting = true;
        } else {
          update = progress_update(state, nearest.travelled_m, soc);
        }
      }
    }

    // Waits while the client lags 32 updates behind; no tick and no look at the flag
    // meanwhile, so a slow client stretches the interval instead of losing updates.
    if (!co_await updates.send(UpdateItem{std::move(update)})) {
      support::log::info(kLogTarget, "Navigation stream closed by client");
      co_return;
    }
    // Still off the route next tick: a new 30 s period begins.
    if (rerouting) state.off_route_since.reset();
  }
}

NavigationSessionHandle NavigationSessionHandle::start(const asio::any_io_executor& ex,
                                                       proto::PlanRouteResponse initial_route,
                                                       std::optional<telemetry_sub::TelemetryHandle> telemetry,
                                                       UpdateSender updates) {
  return start_with_timing(ex, std::move(initial_route), std::move(telemetry), std::move(updates), {});
}

NavigationSessionHandle NavigationSessionHandle::start_with_timing(
    const asio::any_io_executor& ex, proto::PlanRouteResponse initial_route,
    std::optional<telemetry_sub::TelemetryHandle> telemetry, UpdateSender updates, detail::SessionTiming timing) {
  auto [flag_tx, flag_rx] = support::make_watch<bool>(false);
  // A strand of its own: the timer and the flag wait race inside one task, and their
  // completions must not run on two workers at once.
  asio::co_spawn(asio::make_strand(ex),
                 nav_loop(std::move(initial_route), std::move(telemetry), std::move(updates), std::move(flag_rx),
                          std::move(timing)),
                 asio::detached);
  return NavigationSessionHandle(std::move(flag_tx));
}

void NavigationSessionHandle::stop() && {
  if (!cancel) return;
  cancel->send(true);
  cancel.reset();  // the last writer gone closes the cell
}

}  // namespace torvo_router::nav_session

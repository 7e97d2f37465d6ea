// Road-level route search between two graph nodes under a routing profile.
//
// Which search runs depends only on the graph's restriction data: an edge-based A*
// (state = node and incoming edge) when the graph has restriction pairs, an A* over
// (previous OSM id, node) when it has only triples, and a bidirectional A* over nodes
// when it has neither. All three are safe to run concurrently on a shared graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"

namespace brevane_routing::router {

inline constexpr std::string_view kLogTarget = "brevane_routing::router";

struct RouteResult {
  std::vector<std::uint32_t> nodes;  // start .. end, both included
  double cost = 0.0;                 // turn penalties included
  std::uint64_t steps = 0;           // queue removals, stale ones included
};

struct RouteFindError {
  enum class Kind { NoRoute, StepLimit };
  Kind kind = Kind::NoRoute;
  std::uint64_t budget = 0;  // StepLimit only

  static RouteFindError no_route() { return {Kind::NoRoute, 0}; }
  static RouteFindError step_limit(std::uint64_t budget) { return {Kind::StepLimit, budget}; }
  // The text that reaches clients inside response messages.
  std::string to_string() const;
  bool operator==(const RouteFindError&) const = default;
};

// Either the route or why there is none.
class RouteOutcome {
 public:
  RouteOutcome(RouteResult r) : v_(std::move(r)) {}  // NOLINT
  RouteOutcome(RouteFindError e) : v_(e) {}          // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  RouteResult& value() { return std::get<0>(v_); }
  const RouteResult& value() const { return std::get<0>(v_); }
  const RouteFindError& error() const { return std::get<1>(v_); }

 private:
  std::variant<RouteResult, RouteFindError> v_;
};

inline constexpr double kTurnPenalty = 500.0;
inline constexpr double kUTurnAngleDeg = 150.0;
inline constexpr std::uint64_t kPostMeetingAllowance = 1'200'000;

// The cheapest path from start to end (both below node_count()). With an approach the
// vehicle reaches start coming from the node with that OSM id (edge-based and triple
// searches only). Start or end outside the graph yields NoRoute.
RouteOutcome find_route_with_approach(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                      const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach);

// The three variants, reachable directly for tests and benchmarks.
RouteOutcome find_route_edge_based(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                   const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                   std::optional<std::int64_t> approach);
RouteOutcome find_route_osm_triples(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                    const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                    std::optional<std::int64_t> approach);
RouteOutcome find_route_bidirectional(const graph::MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                      const profile::RoutingProfile& profile, std::uint64_t max_steps);

// Turn angle in degrees at b between a → b and b → c: 0 straight on, 180 a full reversal.
double turn_angle_deg(double lat_a, double lon_a, double lat_b, double lon_b, double lat_c, double lon_c);

}  // namespace brevane_routing::router

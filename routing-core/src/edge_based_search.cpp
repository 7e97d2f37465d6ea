// The edge-based search, for graphs with restriction pairs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "brevane_routing/route_query.hpp"
#include "brevane_routing/router.hpp"
#include "search_common.hpp"
#include "search_costs.hpp"
#include "stamped_array.hpp"
#include "support/cancel.hpp"
#include "support/geo.hpp"
#include "support/log.hpp"

namespace brevane_routing::router {

using graph::MappedGraph;
using namespace impl;

namespace impl {

// Edge-based search: state = incoming edge (its target is the node), or the start
// node without an incoming edge. Labels live in a per-edge stamped array.

struct EdgeSlot {
  double g;  // label; kInf: reached but not labelled
  std::uint32_t parent;
  std::uint32_t stamp;
};
constexpr std::uint32_t kLabelled = 1u;
// The edge's cost lies in the search's cost array, set when the edge was first labelled:
// the later states at its source that need it read it there rather than its record.
constexpr std::uint32_t kCostKnown = 2u;
static_assert(sizeof(EdgeSlot) == 16);

// Per node, set when the node is first reached: the heuristic, the sine and cosine of its
// latitude (the heuristic's cosine too) and its longitude. A turn test reads the slots of
// its three nodes, which the row's targets have loaded already, and not their records.
struct NodeTurnSlot {
  double h;
  double sin_lat;
  double cos_lat;
  std::uint32_t stamp;
  float lon;  // the node's longitude as stored
};
static_assert(sizeof(NodeTurnSlot) == 32);

struct EdgeEntry {
  double f;
  double g;
  std::uint32_t edge;  // state key
  std::uint32_t node;  // the state's node: the edge's target, or the start
  std::uint32_t src;   // the edge's source (unused for the start state without an edge)
  std::uint32_t unused;
  bool operator<(const EdgeEntry& o) const {
    // The heap pops the largest: invert. Equal f: lower key first (any order is valid).
    if (f != o.f) return f > o.f;
    return edge > o.edge;
  }
};
static_assert(sizeof(EdgeEntry) == 32);

struct EdgeBasedState {
  detail::StampedArray<EdgeSlot> edges;
  detail::StampedArray<NodeTurnSlot> nodes;
  // Edge costs worked out by this search, valid where the edge's slot says kCostKnown.
  detail::MappedArray<float> costs;
  Heap<EdgeEntry> heap;
  // The start state without an incoming edge.
  double start_g = kInf;

  void release() {
    edges.release();
    nodes.release();
    costs.release();
    heap.release();
  }
};

}  // namespace impl

template class SearchQuery<EdgeBasedState>;

namespace {

template <class Costs>
RouteOutcome edge_based(EdgeBasedState& st, const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                        const Costs& cost_of, const search::HeuristicParams& hp, std::uint64_t max_steps,
                        std::optional<std::int64_t> approach) {
  const Heuristic heuristic(g, hp, end);
  auto& E = st.edges;
  auto& H = st.nodes;
  E.begin(g.edge_count());
  auto& C = st.costs;
  C.reserve(g.edge_count());
  H.begin(g.node_count());
  st.heap.clear();
  auto node_slot = [&](std::uint32_t v) -> const NodeTurnSlot& {
    NodeTurnSlot& s = H[v];
    if (!H.current(s)) {
      const double p = static_cast<double>(g.node_lat(v)) * support::geo::kDegToRad;
      const double cos_lat = std::cos(p);
      s = NodeTurnSlot{heuristic(v, cos_lat), std::sin(p), cos_lat, H.stamp(0), g.node_lon(v)};
    }
    return s;
  };
  auto h = [&](std::uint32_t v) { return node_slot(v).h; };
  auto lon_rad = [](const NodeTurnSlot& from, const NodeTurnSlot& to) {
    return (static_cast<double>(to.lon) - static_cast<double>(from.lon)) * support::geo::kDegToRad;
  };
  // The exact test, as turn_angle_deg measures the angle.
  auto exact_reversal = [&](std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return turn_angle_deg(g.node_lat(a), g.node_lon(a), g.node_lat(b), g.node_lon(b), g.node_lat(c), g.node_lon(c)) >
           kUTurnAngleDeg;
  };

  std::uint32_t start_key = kNoEdge;
  std::uint32_t start_src = 0;
  if (approach) {
    if (auto a = g.incoming_edge_idx_from_source_osm(start, *approach)) {
      start_key = *a;
      start_src = edge_source(g, *a);
    }
  }
  if (start_key == kNoEdge) {
    st.start_g = 0.0;
  } else {
    E[start_key] = EdgeSlot{0.0, kNoParent, E.stamp(kLabelled)};
  }
  st.heap.push({h(start), 0.0, start_key, start, start_src, 0});
  auto label_of = [&](std::uint32_t key) { return key == kNoEdge ? st.start_g : E[key].g; };
  const auto pairs = g.restriction_pairs();
  const auto triples = g.restriction_triples();
  std::uint64_t steps = 0;

  while (true) {
    if (st.heap.empty()) return RouteFindError::no_route();
    const EdgeEntry top = st.heap.pop();
    if (steps == max_steps) return RouteFindError::step_limit(max_steps);
    ++steps;
    // The caller gave up on this search: what it returns is never used.
    if ((steps & kCancelCheckMask) == 0 && support::CancelScope::cancelled()) return RouteFindError::no_route();
    if (top.g > label_of(top.edge) + kStaleTolerance) continue;
    const std::uint32_t node = top.node;
    if (node == end) {
      auto path = rebuild_path(
          top.edge, [&](std::uint32_t key) { return key == kNoEdge ? start : g.edge_target(key); },
          [&](std::uint32_t key) -> std::optional<std::uint32_t> {
            const std::uint32_t parent = E[key].parent;
            if (parent == kNoParent) return std::nullopt;
            return parent;
          },
          [&](std::uint32_t, std::uint32_t v) { return v == start; }, std::size_t{g.edge_count()} + 1);
      if (!path) return RouteFindError::no_route();
      return RouteResult{std::move(*path), top.g, steps};
    }

    const bool has_in = top.edge != kNoEdge;
    const graph::IndexRange row = g.out_edges(node);
    // Restrictions that can apply to this state's ways out, found once for the whole row.
    std::span<const graph::RestrictionPair> row_pairs;
    std::span<const graph::RestrictionTriple> row_triples;
    if (has_in) {
      if (g.starts_restriction_pair(top.edge)) {
        row_pairs = prefix_range(pairs, graph::RestrictionPair{top.edge, 0},
                                 [](const auto& a, const auto& b) { return a.from_edge < b.from_edge; });
      }
      if (g.is_triple_via(node)) {
        row_triples = triples_from(triples, g.osm_id(top.src), g.osm_id(node));
      }
    } else if (node == start && approach && g.is_triple_via(node)) {
      row_triples = triples_from(triples, *approach, g.osm_id(node));
    }
    const bool turn_check = has_in && row.size() >= 3;
    // The direction of the way in is the same for every way out.
    TurnVector in{};
    double in_sq = 0.0;
    double node_sin = 0.0, node_cos = 0.0;
    const NodeTurnSlot* here = nullptr;
    if (turn_check) {
      const NodeTurnSlot& a = node_slot(top.src);
      const NodeTurnSlot& b = node_slot(node);
      here = &b;
      node_sin = b.sin_lat;
      node_cos = b.cos_lat;
      in = turn_vector(a.sin_lat, a.cos_lat, node_sin, node_cos, lon_rad(a, b));
      in_sq = in.x * in.x + in.y * in.y;
    }
    // The targets' node slots, loaded side by side rather than one after each push.
    for (const std::uint32_t j : row) __builtin_prefetch(&H[g.edge_target(j)]);
    // No edge costs less than the profile's lower bound and a turn adds to it, so a state
    // whose label is already at most reach - kRelaxTolerance keeps it whatever the way out
    // costs: its cost, its restrictions and its turn test are not needed.
    const double reach = top.g + static_cast<double>(cost_of.lower_bound());
    for (const std::uint32_t j : row) {
      // Nothing below writes this slot before the label is set.
      EdgeSlot& l = E[j];
      const bool current = E.current(l);
      const bool labelled = current && (l.stamp & kLabelled);
      if (labelled && !(reach < l.g - kRelaxTolerance)) continue;
      const float cost = current && (l.stamp & kCostKnown) ? C[j] : cost_of(j);
      if (cost >= search::kImpassable) continue;
      // The same with the edge's cost: a turn only adds to it (g + cost + p >= g + cost, the
      // rounding being monotonic), so where the way out without a turn cannot lower the
      // label, its restrictions and turn test cannot change that.
      const double reached = top.g + static_cast<double>(cost);
      if (labelled && !(reached < l.g - kRelaxTolerance)) continue;
      const std::uint32_t w = g.edge_target(j);
      if (!row_pairs.empty() &&
          std::binary_search(row_pairs.begin(), row_pairs.end(), graph::RestrictionPair{top.edge, j})) {
        continue;
      }
      if (!row_triples.empty() &&
          std::binary_search(row_triples.begin(), row_triples.end(),
                             graph::RestrictionTriple{row_triples.front().from, row_triples.front().via, g.osm_id(w)})) {
        continue;
      }
      double p = 0.0;
      if (turn_check) {
        const NodeTurnSlot& c = node_slot(w);
        int reversal =
            turn_is_reversal(in, in_sq, turn_vector(node_sin, node_cos, c.sin_lat, c.cos_lat, lon_rad(*here, c)));
        if (reversal < 0) reversal = exact_reversal(top.src, node, w) ? 1 : 0;
        if (reversal) p = kTurnPenalty;
      }
      const double g_new = reached + p;
      if (!improves(labelled, l.g, g_new)) continue;
      if (!current) l = EdgeSlot{kInf, kNoParent, E.stamp(0)};
      l.g = g_new;
      l.parent = top.edge;
      l.stamp |= kLabelled | kCostKnown;
      C[j] = cost;
      // w's row bounds are read when this state leaves the queue.
      g.prefetch_row_bounds(w);
      st.heap.push({g_new + h(w), g_new, j, w, node, 0});
    }
    // The next removal reads its label and filter bits, then its node's row of records
    // and labels: start loading them while the queue sifts.
    if (!st.heap.empty()) {
      const EdgeEntry& next = st.heap.top();
      if (next.edge != kNoEdge) {
        __builtin_prefetch(&E[next.edge]);
        g.prefetch_restriction_filters(next.edge, next.node);
      }
      const graph::IndexRange next_row = g.out_edges(next.node);
      if (!next_row.empty()) {
        g.prefetch_edges(next_row.first, next_row.last);
        __builtin_prefetch(&E[next_row.first]);
        __builtin_prefetch(&E[next_row.last - 1]);
        __builtin_prefetch(&C[next_row.first]);
      }
    }
  }
}

}  // namespace

RouteOutcome EdgeBasedQuery::run(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                 const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                 std::optional<std::int64_t> approach) {
  return run_search(g, start, end, profile, [&](const auto& cost_of, const search::HeuristicParams& hp) {
    return edge_based(*s_, g, start, end, cost_of, hp, max_steps, approach);
  });
}

RouteOutcome find_route_edge_based(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                   const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                   std::optional<std::int64_t> approach) {
  return EdgeBasedQuery().run(g, start, end, profile, max_steps, approach);
}

}  // namespace brevane_routing::router

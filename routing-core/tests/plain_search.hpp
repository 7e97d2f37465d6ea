// The road searches as first written: hash maps for the edge-based and triple states,
// fresh per-node lists for the bidirectional search, every edge decoded and costed from
// its record. The tests compare the production searches with these, result for result.
#pragma once

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <queue>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "brevane_routing/router.hpp"
#include "flat_map.hpp"
#include "../src/search_costs.hpp"

namespace plain_search {

using brevane_routing::graph::MappedGraph;
using brevane_routing::router::kPostMeetingAllowance;
using brevane_routing::router::kTurnPenalty;
using brevane_routing::router::kUTurnAngleDeg;
using brevane_routing::router::RouteFindError;
using brevane_routing::router::RouteOutcome;
using brevane_routing::router::RouteResult;
namespace graph = brevane_routing::graph;
namespace search = brevane_routing::search;
namespace detail = brevane_routing::detail;

// The searches' log lines are not compared here.
template <class... A>
void log_info(A&&...) {}


constexpr double kInf = std::numeric_limits<double>::max();  // "unreached"
// A popped entry whose g is more than this above its state's stored label comes from an earlier,
// costlier push and is skipped.
constexpr double kStaleTolerance = 1e-9;
// A new cost must undercut the stored label by more than this to replace it, so a tie within
// rounding keeps the first parent found.
constexpr double kRelaxTolerance = 1e-12;
// kNoEdge is the edge search's key for the start state without an incoming edge, and it can itself
// be stored as a parent; kNoParent must therefore differ from it to mark "no predecessor".
constexpr std::uint32_t kNoEdge = 0xFFFFFFFFu;
constexpr std::uint32_t kNoParent = 0xFFFFFFFEu;

// The relaxation rule shared by the edge-based and triple searches.
inline bool improves(bool has_label, double label, double g_new) {
  // Without a label, any finite cost is accepted, so a state is never labelled with kInf itself.
  // With a label of 10.0, a g_new of 10.0 or anything within 1e-12 below it is rejected.
  if (!has_label) return g_new < kInf;
  return g_new < label - kRelaxTolerance;
}

// std::binary_search gives correct answers only if restriction_pairs() is sorted in
// RestrictionPair's ordering; a pair bans continuing from edge from_edge onto edge to_edge.
inline bool has_pair(const MappedGraph& g, std::uint32_t from_edge, std::uint32_t to_edge) {
  const auto pairs = g.restriction_pairs();
  return std::binary_search(pairs.begin(), pairs.end(), graph::RestrictionPair{from_edge, to_edge});
}

// The triple is (previous node's OSM id, via node's OSM id, next node's OSM id). As with pairs,
// the lookup depends on the triples being sorted.
inline bool has_triple(const MappedGraph& g, std::int64_t a, std::int64_t b, std::int64_t c) {
  const auto triples = g.restriction_triples();
  return std::binary_search(triples.begin(), triples.end(), graph::RestrictionTriple{a, b, c});
}

// Source node of edge i: the largest node whose first edge is at most i.
inline std::uint32_t edge_source(const MappedGraph& g, std::uint32_t i) {
  // This relies on edges being stored grouped by source, with out_edges(v).first non-decreasing in
  // v. With 0 or 1 nodes the answer is node 0.
  const std::uint32_t n = g.node_count();
  if (n < 2) return 0;
  std::uint32_t lo = 0, hi = n;  // answer in [lo, hi)
  // Invariant: out_edges(lo).first <= i, and hi is n or a node whose first edge is above i.
  // Example: first edges 0,2,2,5 and i = 3 ends at lo = 2. Node 1 has an empty row, and taking the
  // largest node skips it.
  while (hi - lo > 1) {
    const std::uint32_t mid = lo + (hi - lo) / 2;
    if (g.out_edges(mid).first <= i) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return lo;
}

inline double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2) {
  // Degrees to radians. The formula gives the spherical forward azimuth from point 1 toward point
  // 2, clockwise from north.
  constexpr double k = 0.017453292519943295;
  const double p1 = lat1 * k, p2 = lat2 * k;
  const double dl = (lon2 - lon1) * k;
  const double y = std::sin(dl) * std::cos(p2);
  const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
  // atan2 returns a value in (-180, 180] degrees. Adding 360 and taking fmod maps it into [0,
  // 360), so -90 becomes 270.
  return std::fmod(std::atan2(y, x) * 57.29577951308232 + 360.0, 360.0);
}

inline double angle_between_bearings(double t1, double t2) {
  // Smallest angle between two bearings, in [0, 180]: bearings 350 and 10 give 340, folded to 20.
  double angle = std::fmod(std::fabs(t1 - t2), 360.0);
  if (angle > 180.0) angle = 360.0 - angle;
  return angle;
}

// ---------------------------------------------------------------------------
// Edge-based search: state = incoming edge (its target is the node), or the start
// node without an incoming edge.

struct EdgeLabel {
  // g is the best cost found so far for reaching this state. parent is the key of the state it was
  // reached from.
  double g = 0.0;
  std::uint32_t parent = kNoParent;
};

struct U32Hash {
  std::size_t operator()(std::uint32_t k) const { return detail::mix64(k); }
};

// f is g plus the heuristic at the state's node, and orders the queue. g is the cost at push time;
// it is compared with the label to spot stale entries.
struct EdgeEntry {
  double f;
  double g;
  std::uint32_t edge;  // state key
  bool operator<(const EdgeEntry& o) const {
    // std::priority_queue pops the largest: invert. Equal f: lower key first (any order is valid).
    if (f != o.f) return f > o.f;
    return edge > o.edge;
  }
};

// A* over incoming-edge states, so a move can be banned by the pair (incoming edge, outgoing edge)
// or by the OSM triple through the node. It also adds kTurnPenalty for sharp turns. Each label
// lives in a hash map keyed by edge index.
template <class Costs>
RouteOutcome edge_based(const MappedGraph& g, std::uint32_t start, std::uint32_t end, const Costs& costs,
                        std::uint64_t max_steps, bool use_approach, std::int64_t approach) {
  const search::Heuristic h(g, costs.heuristic(), end);
  std::uint32_t start_key = kNoEdge;
  if (use_approach) {
    // If an edge enters start from a node with OSM id approach, the search begins on that edge.
    // Its pair and triple restrictions and the turn penalty then apply to the first move.
    if (auto a = g.incoming_edge_idx_from_source_osm(start, approach)) start_key = *a;
  }
  auto node_of = [&](std::uint32_t key) { return key == kNoEdge ? start : g.edge_target(key); };

  detail::FlatMap<std::uint32_t, EdgeLabel, U32Hash> labels;
  bool inserted = false;
  // Every key that is pushed gets a label first, so labels.find on a popped key never returns
  // null.
  labels.find_or_insert(start_key, inserted) = EdgeLabel{0.0, kNoParent};
  std::priority_queue<EdgeEntry> queue;
  queue.push({h(start), 0.0, start_key});
  std::uint64_t steps = 0;

  while (true) {
    if (queue.empty()) return RouteFindError::no_route();
    const EdgeEntry top = queue.top();
    queue.pop();
    // The limit is checked after the pop and stale pops also count. With max_steps 0, the first
    // pop returns step_limit.
    if (steps == max_steps) return RouteFindError::step_limit(max_steps);
    ++steps;
    const EdgeLabel* label = labels.find(top.edge);
    if (top.g > label->g + kStaleTolerance) continue;
    const std::uint32_t node = node_of(top.edge);
    // The goal is tested when a state is popped, not when it is pushed.
    if (node == end) {
      // Each state's node goes in front of those after it on the path.
      std::deque<std::uint32_t> path;
      std::unordered_set<std::uint32_t> walked;
      for (std::uint32_t key = top.edge;;) {
        // Parents cannot cycle with positive costs; a file with negative lengths could.
        if (!walked.insert(key).second) return RouteFindError::no_route();
        path.push_front(node_of(key));
        // The walk stops at the first state whose node is start. That may be the approach edge
        // rather than kNoEdge.
        if (path.front() == start) break;
        const EdgeLabel* l = labels.find(key);
        // A missing label or parent before start is reached means the chain is broken.
        if (!l || l->parent == kNoParent) return RouteFindError::no_route();
        key = l->parent;
      }
      return RouteResult{{path.begin(), path.end()}, top.g, steps};
    }

    const bool has_in = top.edge != kNoEdge;
    std::uint32_t src = 0;
    std::int64_t src_osm = 0;
    if (has_in) {
      // The incoming edge's source is found by binary search. Its OSM id is the "previous" id for
      // triple checks.
      src = edge_source(g, top.edge);
      src_osm = g.osm_id(src);
    }
    const std::int64_t node_osm = g.osm_id(node);
    const graph::IndexRange row = g.out_edges(node);
    // Turn penalties apply only when the node has an incoming edge and at least three ways out.
    const bool turn_check = has_in && row.size() >= 3;
    // The bearing into the node is the same for every way out.
    const double in_bearing = turn_check ? initial_bearing_deg(g.node_lat(src), g.node_lon(src), g.node_lat(node),
                                                               g.node_lon(node))
                                         : 0.0;
    // No incoming state at start while an approach was requested means no approach edge was found.
    // Triples are still checked with the approach id as the previous node.
    const bool start_triples = !has_in && node == start && use_approach;
    for (const std::uint32_t j : row) {
      const graph::EdgeView e = g.edge(j);
      const float cost = costs.edge_cost(e);
      if (cost >= search::kImpassable) continue;
      const std::uint32_t w = e.target;
      if (has_in) {
        if (has_pair(g, top.edge, j)) continue;
        if (has_triple(g, src_osm, node_osm, g.osm_id(w))) continue;
      } else if (start_triples) {
        if (has_triple(g, approach, node_osm, g.osm_id(w))) continue;
      }
      double p = 0.0;
      if (turn_check) {
        const double angle = angle_between_bearings(
            in_bearing, initial_bearing_deg(g.node_lat(node), g.node_lon(node), g.node_lat(w), g.node_lon(w)));
        // Heading east and then west gives 180 degrees, the widest possible angle. Angles above
        // kUTurnAngleDeg cost kTurnPenalty on top of the edge cost.
        if (angle > kUTurnAngleDeg) p = kTurnPenalty;
      }
      // The edge cost is added before the penalty. Changing the order of the sums can change the
      // last bits, and with them tie-breaks and the compared costs.
      const double g_new = (top.g + static_cast<double>(cost)) + p;
      EdgeLabel& l = labels.find_or_insert(j, inserted);
      // A freshly inserted EdgeLabel holds g = 0. If g_new is rejected (possible only when g_new
      // is not below kInf), the slot is reset to kInf. Otherwise a later visit would compare
      // against a false 0.
      if (!improves(!inserted, l.g, g_new)) {
        if (inserted) l = EdgeLabel{kInf, kNoParent};  // reached but not labelled: keep "no label"
        continue;
      }
      l.g = g_new;
      // The parent may be kNoEdge, the start state.
      l.parent = top.edge;
      queue.push({g_new + h(w), g_new, j});
    }
  }
}

// ---------------------------------------------------------------------------
// Triple search: state = (previous node's OSM id or none, node).

struct TripleKey {
  std::int64_t prev = 0;
  std::uint32_t node = 0;
  // This is a uint32 so the hash can fold it into the low bit. Defaulted equality compares prev
  // too, so prev must be 0 whenever has_prev is 0, as start_key keeps it.
  std::uint32_t has_prev = 0;
  bool operator==(const TripleKey&) const = default;
};

struct TripleKeyHash {
  std::size_t operator()(const TripleKey& k) const {
    // The node index is shifted left one bit with has_prev in the low bit, XORed with the
    // multiplied prev, then mixed by mix64.
    return detail::mix64(static_cast<std::uint64_t>(k.prev) * 0x9E3779B97F4A7C15ULL ^
                         (std::uint64_t{k.node} << 1 | k.has_prev));
  }
};

struct TripleLabel {
  // The default g is kInf, unlike EdgeLabel. A fresh slot therefore already reads as "no label"
  // and needs no reset.
  double g = kInf;
  TripleKey parent{};
  bool has_parent = false;
};

struct TripleEntry {
  double f;
  double g;
  TripleKey key;
  // Smallest f first; equal f: larger node first; equal node: larger previous id first,
  // no previous id below every id.
  bool operator<(const TripleEntry& o) const {
    if (f != o.f) return f > o.f;
    if (key.node != o.key.node) return key.node < o.key.node;
    if (key.has_prev != o.key.has_prev) return key.has_prev < o.key.has_prev;
    return key.prev < o.key.prev;
  }
};

// A* over (previous node's OSM id, node) states. Only triple restrictions apply: there are no pair
// checks and no turn penalty. Two edges from the same node into w share one state.
template <class Costs>
RouteOutcome osm_triples(const MappedGraph& g, std::uint32_t start, std::uint32_t end, const Costs& costs,
                         std::uint64_t max_steps, bool use_approach, std::int64_t approach) {
  const search::Heuristic h(g, costs.heuristic(), end);
  // With an approach, the start key carries it as the previous id, so the first move is checked
  // against (approach, start, w).
  const TripleKey start_key{use_approach ? approach : 0, start, use_approach ? 1u : 0u};
  detail::FlatMap<TripleKey, TripleLabel, TripleKeyHash> labels;
  bool inserted = false;
  labels.find_or_insert(start_key, inserted) = TripleLabel{0.0, {}, false};
  std::priority_queue<TripleEntry> queue;
  queue.push({h(start), 0.0, start_key});
  std::uint64_t steps = 0;

  while (true) {
    if (queue.empty()) return RouteFindError::no_route();
    const TripleEntry top = queue.top();
    queue.pop();
    if (steps == max_steps) return RouteFindError::step_limit(max_steps);
    ++steps;
    const TripleLabel* label = labels.find(top.key);
    if (top.g > label->g + kStaleTolerance) continue;
    const std::uint32_t node = top.key.node;
    if (node == end) {
      std::deque<std::uint32_t> path;
      std::unordered_set<TripleKey, TripleKeyHash> walked;
      for (TripleKey key = top.key;;) {
        if (!walked.insert(key).second) return RouteFindError::no_route();
        path.push_front(key.node);
        // Unlike the edge search, the walk ends only at the exact start key, not at any state at
        // start.
        if (key == start_key) break;
        const TripleLabel* l = labels.find(key);
        if (!l || !l->has_parent) return RouteFindError::no_route();
        key = l->parent;
      }
      return RouteResult{{path.begin(), path.end()}, top.g, steps};
    }
    const std::int64_t node_osm = g.osm_id(node);
    for (const std::uint32_t j : g.out_edges(node)) {
      const graph::EdgeView e = g.edge(j);
      const float cost = costs.edge_cost(e);
      if (cost >= search::kImpassable) continue;
      const std::uint32_t w = e.target;
      if (top.key.has_prev && has_triple(g, top.key.prev, node_osm, g.osm_id(w))) continue;
      const double g_new = top.g + static_cast<double>(cost);
      // The next state's previous id is this node's OSM id, which is what the triple check for w's
      // onward edges needs.
      const TripleKey next{node_osm, w, 1u};
      TripleLabel& l = labels.find_or_insert(next, inserted);
      if (!improves(!inserted, l.g, g_new)) continue;  // a fresh slot holds kInf: "no label"
      l.g = g_new;
      l.parent = top.key;
      l.has_parent = true;
      queue.push({g_new + h(w), g_new, next});
    }
  }
}

// ---------------------------------------------------------------------------
// Bidirectional search over nodes. Per-node state lives in flat arrays that are reused
// across queries: an entry belongs to the current query only when its stamp matches, so
// a query touches only the nodes it reaches.

struct NodeSlot {
  double dist;
  std::int32_t parent;
  // The upper 31 bits hold the query epoch and the low bit is the settled flag.
  std::uint32_t stamp;  // (query epoch << 1) | settled
};

struct SideState {
  std::vector<NodeSlot> slots;
  std::uint32_t epoch = 0;

  // Slots are reallocated only when the node count changes. Otherwise bumping the epoch
  // invalidates every old entry without touching them.
  void begin(std::uint32_t n) {
    if (slots.size() != n) {
      slots.assign(n, NodeSlot{kInf, -1, 0});
      epoch = 0;
    }
    ++epoch;
    // epoch << 1 must fit in 32 bits, so at 2^31 every slot is cleared and counting restarts at 1.
    if (epoch >= (1u << 31)) {  // stamps would wrap: start over
      std::fill(slots.begin(), slots.end(), NodeSlot{kInf, -1, 0});
      epoch = 1;
    }
  }
  bool fresh(std::uint32_t v) const { return (slots[v].stamp >> 1) == epoch; }
  double dist(std::uint32_t v) const { return fresh(v) ? slots[v].dist : kInf; }
  std::int32_t parent(std::uint32_t v) const { return fresh(v) ? slots[v].parent : -1; }
  bool settled(std::uint32_t v) const { return fresh(v) && (slots[v].stamp & 1u); }
  // The settled bit is kept only if the slot already belongs to this query. A stale slot starts
  // unsettled.
  void set(std::uint32_t v, double d, std::int32_t parent) {
    NodeSlot& s = slots[v];
    const std::uint32_t settled_bit = fresh(v) ? (s.stamp & 1u) : 0u;
    s = NodeSlot{d, parent, (epoch << 1) | settled_bit};
  }
  void settle(std::uint32_t v) {
    NodeSlot& s = slots[v];
    // A stale slot is reset to unreached before being marked settled, so dist() then reads kInf.
    if (!fresh(v)) s = NodeSlot{kInf, -1, epoch << 1};
    s.stamp |= 1u;
  }
};

struct BidirState {
  SideState fwd, bwd;
};

// There is no g here, so repeat entries are dropped by the settled check when popped rather than
// by a cost comparison.
struct QEntry {
  double f;
  std::uint32_t node;
  bool operator<(const QEntry& o) const {
    if (f != o.f) return f > o.f;
    return node > o.node;
  }
};

// Two A* searches, from start and from end, each expand the side whose queue top has the smaller
// f. mu is the cheapest start-to-end cost found where the sides touch. The search stops once both
// tops reach mu, after kPostMeetingAllowance more steps past the first meeting, when the budget
// runs out, or when both queues are empty. Restrictions and approach are ignored.
template <class Costs>
RouteOutcome bidirectional(const MappedGraph& g, std::uint32_t start, std::uint32_t end, const Costs& costs,
                           std::uint64_t budget) {
  const search::Heuristic hf(g, costs.heuristic(), end);
  const search::Heuristic hb(g, costs.heuristic(), start);
  const std::uint32_t n = g.node_count();

  BidirState state;
  SideState& F = state.fwd;
  SideState& B = state.bwd;
  F.begin(n);
  B.begin(n);

  std::priority_queue<QEntry> qf, qb;
  F.set(start, 0.0, -1);
  qf.push({hf(start), start});
  B.set(end, 0.0, -1);
  qb.push({hb(end), end});

  double mu = kInf;
  std::int64_t meet = -1;
  bool met = false;
  std::uint64_t meet_step = 0;
  std::uint64_t steps = 0;
  bool limit = false;

  while (true) {
    if (qf.empty() && qb.empty()) break;
    // The budget is checked before each pop, and every pop counts, settled skips included.
    if (steps >= budget) {
      log_info( "Route search hit step limit ({} steps)", budget);
      limit = true;
      break;
    }
    const double top_f = qf.empty() ? kInf : qf.top().f;
    const double top_b = qb.empty() ? kInf : qb.top().f;
    if (mu < kInf && top_f >= mu && top_b >= mu) break;
    if (met) {
      // Saturating add: near the uint64 maximum, the allowance end is clamped instead of wrapping
      // around.
      const std::uint64_t allowance_end =
          meet_step > std::numeric_limits<std::uint64_t>::max() - kPostMeetingAllowance
              ? std::numeric_limits<std::uint64_t>::max()
              : meet_step + kPostMeetingAllowance;
      if (steps > allowance_end) {
        log_info( "Bidirectional A*: stopping after {} post-meeting expansions (best cost {:.1f})",
                           kPostMeetingAllowance, mu);
        break;
      }
    }
    // An empty side is never chosen. Ties go forward.
    const bool forward = qb.empty() ? true : qf.empty() ? false : top_f <= top_b;
    auto& q = forward ? qf : qb;
    SideState& X = forward ? F : B;
    SideState& Y = forward ? B : F;
    const QEntry top = q.top();
    q.pop();
    ++steps;
    const std::uint32_t u = top.node;
    if (X.settled(u)) continue;
    X.settle(u);
    // The other side need only have a tentative distance at u, not a settled one. F.dist 4 and
    // B.dist 6 give a candidate of 10.
    if (Y.dist(u) < kInf) {
      const double c = F.dist(u) + B.dist(u);
      if (c < mu) {
        // meet_step records only the first meeting. Later cheaper meetings move mu and meet but
        // not the allowance window.
        const bool first = !(mu < kInf);
        mu = c;
        meet = u;
        if (first) {
          meet_step = steps;
          met = true;
        }
      }
    }
    const double du = X.dist(u);
    if (forward) {
      for (const std::uint32_t j : g.out_edges(u)) {
        const graph::EdgeView e = g.edge(j);
        const float cost = costs.edge_cost(e);
        if (cost >= search::kImpassable) continue;
        const double c2 = du + static_cast<double>(cost);
        const std::uint32_t w = e.target;
        if (c2 < X.dist(w)) {
          X.set(w, c2, static_cast<std::int32_t>(u));
          q.push({c2 + hf(w), w});
        }
      }
    } else {
      // reverse_row(u) lists the edges entering u with their sources. The same edge cost is used,
      // and w's parent is u, the next node toward end.
      for (const std::uint32_t k : g.reverse_row(u)) {
        const graph::ReversePair rp = g.reverse_pair(k);
        const graph::EdgeView e = g.edge(rp.edge);
        const float cost = costs.edge_cost(e);
        if (cost >= search::kImpassable) continue;
        const double c2 = du + static_cast<double>(cost);
        const std::uint32_t w = rp.source;
        if (c2 < X.dist(w)) {
          X.set(w, c2, static_cast<std::int32_t>(u));
          q.push({c2 + hb(w), w});
        }
      }
    }
  }

  // From v back to the start over the forward parents, each node put in front; then,
  // when `onwards`, from v on to the end over the backward parents, each put behind.
  // A node met twice on one side means the parents cycle: no path.
  auto join = [&](std::uint32_t v, bool onwards) -> std::optional<std::vector<std::uint32_t>> {
    std::deque<std::uint32_t> path{v};
    // One seen vector of n flags per join guards each side's walk against cycles.
    std::vector<bool> seen(n, false);
    seen[v] = true;
    for (std::uint32_t u = v; u != start;) {
      const std::int32_t p = F.parent(u);
      if (p < 0 || seen[static_cast<std::uint32_t>(p)]) return std::nullopt;
      u = static_cast<std::uint32_t>(p);
      seen[u] = true;
      path.push_front(u);
    }
    if (onwards) {
      std::fill(seen.begin(), seen.end(), false);
      seen[v] = true;
      // Backward parents lead toward end, and the walk stops at the -1 parent set for end, or for
      // an unreached node.
      for (std::int32_t p = B.parent(v); p >= 0; p = B.parent(static_cast<std::uint32_t>(p))) {
        if (seen[static_cast<std::uint32_t>(p)]) return std::nullopt;
        seen[static_cast<std::uint32_t>(p)] = true;
        path.push_back(static_cast<std::uint32_t>(p));
      }
    }
    return std::vector<std::uint32_t>(path.begin(), path.end());
  };

  if (meet >= 0 && mu < kInf) {
    auto path = join(static_cast<std::uint32_t>(meet), true);
    // The joined path is accepted only if it runs from start to end.
    if (!path || path->front() != start || path->back() != end) return RouteFindError::no_route();
    return RouteResult{std::move(*path), mu, steps};
  }

  // This is reached when no meeting was recorded, for example when the budget ran out after end
  // got a forward distance. The cost is then that tentative forward distance.
  const double fwd_end = F.dist(end);
  if (fwd_end < kInf) {
    log_info( "Forward search DID reach end node with cost={:.1f}, using forward-only path",
                       fwd_end);
    auto path = join(end, false);
    if (!path) return RouteFindError::no_route();
    return RouteResult{std::move(*path), fwd_end, steps};
  }
  // step_limit is reported only when the budget stopped the loop. An exhausted search reports
  // no_route.
  return limit ? RouteFindError::step_limit(budget) : RouteFindError::no_route();
}


// A profile's edge costs from the decoded edge, and its heuristic parameters.
template <class P>
struct Costs {
  // Held by reference, so the profile must outlive this Costs.
  const P& profile;
  search::HeuristicParams params;
  float edge_cost(const graph::EdgeView& e) const { return profile.edge_cost(e); }
  const search::HeuristicParams& heuristic() const { return params; }
};

// Calls run(costs) with the concrete profile's costs.
template <class F>
RouteOutcome with_costs(const brevane_routing::profile::RoutingProfile& profile, F&& run) {
  // visit hands the concrete profile type to the lambda, so each search is instantiated with that
  // profile's edge_cost.
  return profile.visit([&](const auto& p) {
    using P = std::decay_t<decltype(p)>;
    return run(Costs<P>{p, search::heuristic_params(p)});
  });
}

inline RouteOutcome find_route(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                               const brevane_routing::profile::RoutingProfile& profile, std::uint64_t max_steps,
                               bool use_approach, std::int64_t approach) {
  // Out-of-range node indices give no_route before any search starts.
  if (start >= g.node_count() || end >= g.node_count()) return RouteFindError::no_route();
  return with_costs(profile, [&](const auto& costs) -> RouteOutcome {
    // Pair restrictions select the edge search, otherwise triples select the triple search.
    // Without either, the bidirectional search runs, with max_steps as its budget and the approach
    // unused.
    if (!g.restriction_pairs().empty()) return edge_based(g, start, end, costs, max_steps, use_approach, approach);
    if (!g.restriction_triples().empty()) return osm_triples(g, start, end, costs, max_steps, use_approach, approach);
    return bidirectional(g, start, end, costs, max_steps);
  });
}

}  // namespace plain_search

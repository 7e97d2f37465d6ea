#include "brevane_routing/router.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "brevane_routing/route_query.hpp"
#include "search_costs.hpp"
#include "stamped_array.hpp"
#include "support/cancel.hpp"
#include "support/geo.hpp"
#include "support/log.hpp"

namespace brevane_routing::router {

using graph::MappedGraph;
using support::geo::initial_bearing_deg;

namespace {

constexpr double kInf = std::numeric_limits<double>::max();  // "unreached"
constexpr double kStaleTolerance = 1e-9;
constexpr double kRelaxTolerance = 1e-12;
constexpr std::uint32_t kNoEdge = 0xFFFFFFFFu;
constexpr std::uint32_t kNoParent = 0xFFFFFFFEu;
// Queue removals between two looks at the caller's cancellation (every 4096).
constexpr std::uint64_t kCancelCheckMask = 4096 - 1;

// The relaxation rule shared by the edge-based and triple searches.
inline bool improves(bool has_label, double label, double g_new) {
  if (!has_label) return g_new < kInf;
  return g_new < label - kRelaxTolerance;
}

// Source node of edge i: the largest node whose first edge is at most i.
std::uint32_t edge_source(const MappedGraph& g, std::uint32_t i) {
  const std::uint32_t n = g.node_count();
  if (n < 2) return 0;
  std::uint32_t lo = 0, hi = n;  // answer in [lo, hi)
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

double angle_between_bearings(double t1, double t2) {
  double angle = std::fabs(t1 - t2);
  // Bearings lie in [0, 360): the remainder is the difference itself (fmod is exact).
  if (!(angle < 360.0)) angle = std::fmod(angle, 360.0);
  if (angle > 180.0) angle = 360.0 - angle;
  return angle;
}

// ---------------------------------------------------------------------------
// Edge costs, worked out from the record of each edge the search relaxes.

template <class Kernel>
struct RecordCosts {
  const MappedGraph* g;
  Kernel kernel;
  float operator()(std::uint32_t j) const { return kernel(g->cost_fields(j)); }
};

// Calls run(costs, heuristic parameters) with the concrete profile's costs.
template <class F>
RouteOutcome with_costs(const MappedGraph& g, const profile::RoutingProfile& profile, F&& run) {
  return profile.visit([&](const auto& p) -> RouteOutcome {
    const search::HeuristicParams hp = search::heuristic_params(p);
    using Kernel = decltype(profile::cost_kernel(p));
    return run(RecordCosts<Kernel>{&g, profile::cost_kernel(p)}, hp);
  });
}

// h(v) towards a goal, as search::Heuristic computes it, kept per node by the callers.
using search::Heuristic;

// Binary heap on a vector the query keeps between searches; pops in the order a
// std::priority_queue with the same comparison would.
template <class Entry>
struct Heap {
  std::vector<Entry> v;
  bool empty() const { return v.empty(); }
  const Entry& top() const { return v.front(); }
  void push(const Entry& e) {
    v.push_back(e);
    std::push_heap(v.begin(), v.end());
  }
  Entry pop() {
    std::pop_heap(v.begin(), v.end());
    const Entry e = v.back();
    v.pop_back();
    return e;
  }
  void clear() { v.clear(); }
  void release() { std::vector<Entry>().swap(v); }
};

// The part of a sorted restriction list that starts with a given prefix; a search looks
// it up once per removal, so the ways out of a node with no restriction cost nothing.
template <class T, class Less>
std::span<const T> prefix_range(std::span<const T> list, const T& probe, Less less) {
  const auto [lo, hi] = std::equal_range(list.begin(), list.end(), probe, less);
  return {lo, hi};
}

// ---------------------------------------------------------------------------
// Edge-based search: state = incoming edge (its target is the node), or the start
// node without an incoming edge. Labels live in a per-edge stamped array.

struct EdgeSlot {
  double g;  // label; kInf: reached but not labelled
  std::uint32_t parent;
  std::uint32_t stamp;
};
constexpr std::uint32_t kLabelled = 1u;
static_assert(sizeof(EdgeSlot) == 16);

// Per node: the heuristic, computed when the node is first reached, and the sine and
// cosine of its latitude, computed when a turn test first needs them.
struct NodeTurnSlot {
  double h;
  double sin_lat;
  double cos_lat;
  std::uint32_t stamp;  // flag: sin_lat and cos_lat are set
  std::uint32_t unused;
};
constexpr std::uint32_t kLatTrig = 1u;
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

// The U-turn test of the edge-based search without an arc tangent per edge.
//
// The exact test takes the two initial bearings (atan2 of a direction vector (y, x) per
// edge, in degrees) and compares their folded difference with kUTurnAngleDeg. That
// difference is the angle between the two direction vectors, so the cosine of the angle,
// from their dot product, decides the same way wherever it is clearly away from the
// cosine of the limit. The vectors are the exact test's own, from the same sines and
// cosines of the latitudes; only sin Δλ and cos Δλ of short edges come from their Taylor
// polynomials, within 1e-15 of the library's values. A vector of length m whose
// components are off by at most ε points within 2.3 ε / m of the exact one, so with
// m ≥ 3e-8 each vector is within 8e-8 rad, the cosine of the angle between them within
// 1.6e-7 plus rounding: a margin of 3e-7 keeps the answer that of the exact test.
// Vectors shorter than that, angles inside the margin and anything not finite go to the
// exact test.
struct TurnVector {
  double x, y;
};

inline TurnVector turn_vector(double sin_p1, double cos_p1, double sin_p2, double cos_p2, double dl) {
  double sin_dl, cos_dl;
  if (std::fabs(dl) <= 1e-3) {
    const double dl2 = dl * dl;
    sin_dl = dl - dl * dl2 / 6.0;
    cos_dl = 1.0 - dl2 / 2.0 + dl2 * dl2 / 24.0;
  } else {
    sin_dl = std::sin(dl);
    cos_dl = std::cos(dl);
  }
  return {cos_p1 * sin_p2 - sin_p1 * cos_p2 * cos_dl, sin_dl * cos_p2};
}

constexpr double kMinTurnVectorSq = 9e-16;  // (3e-8)²
constexpr double kTurnCosMargin = 3e-7;
// cos(kUTurnAngleDeg), within 1e-16.
const double kUTurnCos = std::cos(kUTurnAngleDeg * support::geo::kDegToRad);

// 1: a reversal, 0: not, -1: too close to tell (ask the exact test).
inline int turn_is_reversal(const TurnVector& a, double a_sq, const TurnVector& b) {
  const double b_sq = b.x * b.x + b.y * b.y;
  if (!(a_sq >= kMinTurnVectorSq && b_sq >= kMinTurnVectorSq)) return -1;
  const double c = (a.x * b.x + a.y * b.y) / std::sqrt(a_sq * b_sq);
  if (c < kUTurnCos - kTurnCosMargin) return 1;
  if (c > kUTurnCos + kTurnCosMargin) return 0;
  return -1;
}

}  // namespace

struct EdgeBasedQuery::State {
  detail::StampedArray<EdgeSlot> edges;
  detail::StampedArray<NodeTurnSlot> nodes;
  Heap<EdgeEntry> heap;
  // The start state without an incoming edge.
  double start_g = kInf;
};

namespace {

template <class Costs>
RouteOutcome edge_based(EdgeBasedQuery::State& st, const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                        const Costs& cost_of, const search::HeuristicParams& hp, std::uint64_t max_steps,
                        std::optional<std::int64_t> approach) {
  const Heuristic heuristic(g, hp, end);
  auto& E = st.edges;
  auto& H = st.nodes;
  E.begin(g.edge_count());
  H.begin(g.node_count());
  st.heap.clear();
  auto h = [&](std::uint32_t v) {
    NodeTurnSlot& s = H[v];
    if (!H.current(s)) s = NodeTurnSlot{heuristic(v), 0.0, 0.0, H.stamp(0), 0};
    return s.h;
  };
  // The node's slot with the sine and cosine of its latitude set.
  auto lat_trig = [&](std::uint32_t v) -> const NodeTurnSlot& {
    h(v);
    NodeTurnSlot& s = H[v];
    if (!(s.stamp & kLatTrig)) {
      const double p = static_cast<double>(g.node_lat(v)) * support::geo::kDegToRad;
      s.sin_lat = std::sin(p);
      s.cos_lat = std::cos(p);
      s.stamp |= kLatTrig;
    }
    return s;
  };
  auto lon_rad = [&](std::uint32_t from, std::uint32_t to) {
    return (static_cast<double>(g.node_lon(to)) - static_cast<double>(g.node_lon(from))) * support::geo::kDegToRad;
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
      std::vector<std::uint32_t> path;
      std::uint32_t key = top.edge;
      while (true) {
        const std::uint32_t v = key == kNoEdge ? start : g.edge_target(key);
        path.push_back(v);
        if (v == start) break;
        // Parents cannot cycle with positive costs; a file with negative lengths could.
        const std::uint32_t parent = E[key].parent;
        if (parent == kNoParent || path.size() > std::size_t{g.edge_count()} + 1) return RouteFindError::no_route();
        key = parent;
      }
      std::reverse(path.begin(), path.end());
      return RouteResult{std::move(path), top.g, steps};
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
        row_triples = prefix_range(triples, graph::RestrictionTriple{g.osm_id(top.src), g.osm_id(node), 0},
                                   [](const auto& a, const auto& b) {
                                     return a.from != b.from ? a.from < b.from : a.via < b.via;
                                   });
      }
    } else if (node == start && approach && g.is_triple_via(node)) {
      row_triples = prefix_range(triples, graph::RestrictionTriple{*approach, g.osm_id(node), 0},
                                 [](const auto& a, const auto& b) {
                                   return a.from != b.from ? a.from < b.from : a.via < b.via;
                                 });
    }
    const bool turn_check = has_in && row.size() >= 3;
    // The direction of the way in is the same for every way out.
    TurnVector in{};
    double in_sq = 0.0;
    double node_sin = 0.0, node_cos = 0.0;
    if (turn_check) {
      const NodeTurnSlot& a = lat_trig(top.src);
      const NodeTurnSlot& b = lat_trig(node);
      node_sin = b.sin_lat;
      node_cos = b.cos_lat;
      in = turn_vector(a.sin_lat, a.cos_lat, node_sin, node_cos, lon_rad(top.src, node));
      in_sq = in.x * in.x + in.y * in.y;
    }
    // The targets' node slots, loaded side by side rather than one after each push.
    for (const std::uint32_t j : row) __builtin_prefetch(&H[g.edge_target(j)]);
    for (const std::uint32_t j : row) {
      const float cost = cost_of(j);
      if (cost >= search::kImpassable) continue;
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
        const NodeTurnSlot& c = lat_trig(w);
        int reversal = turn_is_reversal(in, in_sq, turn_vector(node_sin, node_cos, c.sin_lat, c.cos_lat, lon_rad(node, w)));
        if (reversal < 0) reversal = exact_reversal(top.src, node, w) ? 1 : 0;
        if (reversal) p = kTurnPenalty;
      }
      const double g_new = (top.g + static_cast<double>(cost)) + p;
      EdgeSlot& l = E[j];
      const bool has_label = E.current(l) && (l.stamp & kLabelled);
      if (!improves(has_label, l.g, g_new)) continue;
      if (!E.current(l)) l = EdgeSlot{kInf, kNoParent, E.stamp(0)};
      l.g = g_new;
      l.parent = top.edge;
      l.stamp |= kLabelled;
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
      if (next_row.first < g.edge_count()) {
        g.prefetch_edges(next_row.first, next_row.last);
        __builtin_prefetch(&E[next_row.first]);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Triple search: state = (previous node's OSM id or none, node).
//
// A state (p, w) with a previous id is labelled in the slot of the first pair of w's
// reverse row whose source carries id p: every such state is reached over an edge from
// a node with id p, so that pair exists, and distinct states get distinct pairs. The
// start state has a slot of its own past the pairs unless it is such a state itself.
// An embedded reverse section is only checked against its bounds when the file opens,
// so its rows need not mirror the forward edges; a state whose pair is missing gets a
// spare slot past the start slot: at most one per edge, and the start state.

struct HSlot {
  double h;
  std::uint32_t stamp;
  std::uint32_t unused;
};

struct TripleKey {
  std::int64_t prev = 0;
  std::uint32_t node = 0;
  std::uint32_t has_prev = 0;
};

struct TripleSlot {
  double g;
  std::uint32_t parent;  // slot of the state it was reached from, kNoParent for none
  std::uint32_t node;
  std::uint32_t stamp;
  std::uint32_t unused;
};

struct TripleEntry {
  double f;
  double g;
  TripleKey key;
  std::uint32_t slot;  // the key's slot
  // Smallest f first; equal f: larger node first; equal node: larger previous id first,
  // no previous id below every id.
  bool operator<(const TripleEntry& o) const {
    if (f != o.f) return f > o.f;
    if (key.node != o.key.node) return key.node < o.key.node;
    if (key.has_prev != o.key.has_prev) return key.has_prev < o.key.has_prev;
    return key.prev < o.key.prev;
  }
};

}  // namespace

struct TripleQuery::State {
  detail::StampedArray<TripleSlot> states;
  detail::StampedArray<HSlot> nodes;
  Heap<TripleEntry> heap;
  // Spare slots of states whose pair the reverse rows lack (previous id, node).
  std::map<std::pair<std::int64_t, std::uint32_t>, std::uint32_t> spare;
};

namespace {

template <class Costs>
RouteOutcome osm_triples(TripleQuery::State& st, const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                         const Costs& cost_of, const search::HeuristicParams& hp, std::uint64_t max_steps,
                         std::optional<std::int64_t> approach) {
  const Heuristic heuristic(g, hp, end);
  auto& H = st.nodes;
  H.begin(g.node_count());
  st.heap.clear();
  auto h = [&](std::uint32_t v) {
    HSlot& s = H[v];
    if (!H.current(s)) s = HSlot{heuristic(v), H.stamp(0), 0};
    return s.h;
  };
  auto& S = st.states;
  const std::uint32_t pairs = g.edge_count();  // reverse pairs: one per edge
  S.begin(2 * std::size_t{pairs} + 2);
  st.spare.clear();
  // The slot of state (p, w): see above.
  auto slot_of = [&](std::int64_t p, std::uint32_t w) -> std::uint32_t {
    for (const std::uint32_t k : g.reverse_row(w)) {
      if (g.osm_id(g.reverse_pair(k).source) == p) return k;
    }
    const auto [it, added] =
        st.spare.try_emplace({p, w}, pairs + 1 + static_cast<std::uint32_t>(st.spare.size()));
    return it->second;
  };
  const TripleKey start_key{approach ? *approach : 0, start, approach ? 1u : 0u};
  const std::uint32_t start_slot = approach ? slot_of(*approach, start) : pairs;
  S[start_slot] = TripleSlot{0.0, kNoParent, start, S.stamp(0), 0};
  st.heap.push({h(start), 0.0, start_key, start_slot});
  const auto triples = g.restriction_triples();
  std::uint64_t steps = 0;

  while (true) {
    if (st.heap.empty()) return RouteFindError::no_route();
    const TripleEntry top = st.heap.pop();
    if (steps == max_steps) return RouteFindError::step_limit(max_steps);
    ++steps;
    // The caller gave up on this search: what it returns is never used.
    if ((steps & kCancelCheckMask) == 0 && support::CancelScope::cancelled()) return RouteFindError::no_route();
    if (top.g > S[top.slot].g + kStaleTolerance) continue;
    const std::uint32_t node = top.key.node;
    if (node == end) {
      std::vector<std::uint32_t> path;
      std::uint32_t slot = top.slot;
      while (true) {
        path.push_back(S[slot].node);
        if (slot == start_slot) break;
        // Parents cannot cycle with positive costs; a file with negative lengths could.
        const std::uint32_t parent = S[slot].parent;
        if (parent == kNoParent || path.size() > std::size_t{pairs} + 1) return RouteFindError::no_route();
        slot = parent;
      }
      std::reverse(path.begin(), path.end());
      return RouteResult{std::move(path), top.g, steps};
    }
    const std::int64_t node_osm = g.osm_id(node);
    std::span<const graph::RestrictionTriple> row_triples;
    if (top.key.has_prev && g.is_triple_via_id(node_osm)) {
      row_triples = prefix_range(triples, graph::RestrictionTriple{top.key.prev, node_osm, 0},
                                 [](const auto& a, const auto& b) {
                                   return a.from != b.from ? a.from < b.from : a.via < b.via;
                                 });
    }
    for (const std::uint32_t j : g.out_edges(node)) {
      const float cost = cost_of(j);
      if (cost >= search::kImpassable) continue;
      const std::uint32_t w = g.edge_target(j);
      if (!row_triples.empty() && std::binary_search(row_triples.begin(), row_triples.end(),
                                                     graph::RestrictionTriple{top.key.prev, node_osm, g.osm_id(w)})) {
        continue;
      }
      const double g_new = top.g + static_cast<double>(cost);
      const std::uint32_t next = slot_of(node_osm, w);  // found: edge j comes from this id
      TripleSlot& l = S[next];
      const bool has_label = S.current(l);
      if (!improves(has_label, has_label ? l.g : kInf, g_new)) continue;
      l = TripleSlot{g_new, top.slot, w, S.stamp(0), 0};
      st.heap.push({g_new + h(w), g_new, TripleKey{node_osm, w, 1u}, next});
    }
  }
}

// ---------------------------------------------------------------------------
// Bidirectional search over nodes, one stamped array per side.

struct NodeSlot {
  double dist;
  double h;  // heuristic towards this side's goal, computed when the node is first reached
  std::int32_t parent;
  std::uint32_t stamp;  // flag: settled
};
constexpr std::uint32_t kSettled = 1u;

struct QEntry {
  double f;
  std::uint32_t node;
  bool operator<(const QEntry& o) const {
    if (f != o.f) return f > o.f;
    return node > o.node;
  }
};

struct Side {
  detail::StampedArray<NodeSlot> slots;
  Heap<QEntry> heap;

  double dist(std::uint32_t v) const {
    const NodeSlot& s = slots[v];
    return slots.current(s) ? s.dist : kInf;
  }
  std::int32_t parent(std::uint32_t v) const {
    const NodeSlot& s = slots[v];
    return slots.current(s) ? s.parent : -1;
  }
};

}  // namespace

struct BidirectionalQuery::State {
  Side fwd, bwd;
};

namespace {

template <class Costs>
RouteOutcome bidirectional(BidirectionalQuery::State& st, const MappedGraph& g, std::uint32_t start,
                           std::uint32_t end, const Costs& cost_of, const search::HeuristicParams& hp,
                           std::uint64_t budget) {
  const Heuristic hf(g, hp, end);
  const Heuristic hb(g, hp, start);
  const std::uint32_t n = g.node_count();
  Side& F = st.fwd;
  Side& B = st.bwd;
  F.slots.begin(n);
  B.slots.begin(n);
  F.heap.clear();
  B.heap.clear();

  // Labels w with cost c from u on side X; the heuristic is computed on first reach only.
  // w's row bounds are asked for now: they are read when w leaves the queue.
  auto relax = [&g](Side& X, const Heuristic& h, std::uint32_t w, double c, std::uint32_t u, bool forward) {
    if (forward) {
      g.prefetch_row_bounds(w);
    } else {
      g.prefetch_reverse_row_bounds(w);
    }
    NodeSlot& s = X.slots[w];
    if (!X.slots.current(s)) {
      s = NodeSlot{c, h(w), static_cast<std::int32_t>(u), X.slots.stamp(0)};
    } else {
      s.dist = c;
      s.parent = static_cast<std::int32_t>(u);
    }
    X.heap.push({c + s.h, w});
  };
  F.slots[start] = NodeSlot{0.0, hf(start), -1, F.slots.stamp(0)};
  F.heap.push({F.slots[start].h, start});
  B.slots[end] = NodeSlot{0.0, hb(end), -1, B.slots.stamp(0)};
  B.heap.push({B.slots[end].h, end});

  double mu = kInf;
  std::int64_t meet = -1;
  bool met = false;
  std::uint64_t meet_step = 0;
  std::uint64_t steps = 0;
  bool limit = false;

  while (true) {
    if (F.heap.empty() && B.heap.empty()) break;
    if (steps >= budget) {
      support::log::info(kLogTarget, "Route search hit step limit ({} steps)", budget);
      limit = true;
      break;
    }
    const double top_f = F.heap.empty() ? kInf : F.heap.top().f;
    const double top_b = B.heap.empty() ? kInf : B.heap.top().f;
    if (mu < kInf && top_f >= mu && top_b >= mu) break;
    if (met) {
      const std::uint64_t allowance_end =
          meet_step > std::numeric_limits<std::uint64_t>::max() - kPostMeetingAllowance
              ? std::numeric_limits<std::uint64_t>::max()
              : meet_step + kPostMeetingAllowance;
      if (steps > allowance_end) {
        support::log::info(kLogTarget, "Bidirectional A*: stopping after {} post-meeting expansions (best cost {:.1f})",
                           kPostMeetingAllowance, mu);
        break;
      }
    }
    const bool forward = B.heap.empty() ? true : F.heap.empty() ? false : top_f <= top_b;
    Side& X = forward ? F : B;
    Side& Y = forward ? B : F;
    // Start loading what this removal reads (both sides' labels of the node, the start of
    // its row) while the queue sifts.
    {
      const std::uint32_t next = X.heap.top().node;
      __builtin_prefetch(&X.slots[next]);
      __builtin_prefetch(&Y.slots[next]);
      if (forward) {
        const graph::IndexRange row = g.out_edges(next);
        g.prefetch_edges(row.first, row.last);
      } else {
        const graph::IndexRange row = g.reverse_row(next);
        g.prefetch_reverse_pairs(row.first, row.last);
      }
    }
    const std::uint32_t u = X.heap.pop().node;
    ++steps;
    // The caller gave up on this search: what it returns is never used.
    if ((steps & kCancelCheckMask) == 0 && support::CancelScope::cancelled()) return RouteFindError::no_route();
    NodeSlot& su = X.slots[u];  // labelled: only labelled nodes enter a queue
    if (su.stamp & kSettled) continue;
    su.stamp |= kSettled;
    const double du = su.dist;
    const double dy = Y.dist(u);
    if (dy < kInf) {
      const double c = forward ? du + dy : dy + du;
      if (c < mu) {
        const bool first = !(mu < kInf);
        mu = c;
        meet = u;
        if (first) {
          meet_step = steps;
          met = true;
        }
      }
    }
    // The neighbours' labels and backward costs, loaded side by side rather than one
    // after each push.
    if (forward) {
      for (const std::uint32_t j : g.out_edges(u)) __builtin_prefetch(&F.slots[g.edge_target(j)]);
    } else {
      for (const std::uint32_t k : g.reverse_row(u)) {
        const graph::ReversePair rp = g.reverse_pair(k);
        __builtin_prefetch(&B.slots[rp.source]);
        g.prefetch_edge(rp.edge);
      }
    }
    if (forward) {
      for (const std::uint32_t j : g.out_edges(u)) {
        const float cost = cost_of(j);
        if (cost >= search::kImpassable) continue;
        const double c2 = du + static_cast<double>(cost);
        const std::uint32_t w = g.edge_target(j);
        if (c2 < F.dist(w)) relax(F, hf, w, c2, u, true);
      }
    } else {
      for (const std::uint32_t k : g.reverse_row(u)) {
        const graph::ReversePair rp = g.reverse_pair(k);
        const float cost = cost_of(rp.edge);
        if (cost >= search::kImpassable) continue;
        const double c2 = du + static_cast<double>(cost);
        if (c2 < B.dist(rp.source)) relax(B, hb, rp.source, c2, u, false);
      }
    }
  }

  if (meet >= 0 && mu < kInf) {
    std::vector<std::uint32_t> path;
    std::int64_t v = meet;
    while (true) {
      path.push_back(static_cast<std::uint32_t>(v));
      if (static_cast<std::uint32_t>(v) == start) break;
      const std::int32_t p = F.parent(static_cast<std::uint32_t>(v));
      if (p < 0 || path.size() > n) return RouteFindError::no_route();
      v = p;
    }
    std::reverse(path.begin(), path.end());
    std::int32_t p = B.parent(static_cast<std::uint32_t>(meet));
    while (p >= 0) {
      if (path.size() > std::size_t{n} * 2) return RouteFindError::no_route();
      path.push_back(static_cast<std::uint32_t>(p));
      p = B.parent(static_cast<std::uint32_t>(p));
    }
    if (path.front() != start || path.back() != end) return RouteFindError::no_route();
    return RouteResult{std::move(path), mu, steps};
  }

  const double fwd_end = F.dist(end);
  if (fwd_end < kInf) {
    support::log::info(kLogTarget, "Forward search DID reach end node with cost={:.1f}, using forward-only path",
                       fwd_end);
    std::vector<std::uint32_t> path;
    std::uint32_t v = end;
    while (true) {
      path.push_back(v);
      if (v == start) break;
      const std::int32_t p = F.parent(v);
      if (p < 0 || path.size() > n) return RouteFindError::no_route();
      v = static_cast<std::uint32_t>(p);
    }
    std::reverse(path.begin(), path.end());
    return RouteResult{std::move(path), fwd_end, steps};
  }
  return limit ? RouteFindError::step_limit(budget) : RouteFindError::no_route();
}

bool in_graph(const MappedGraph& g, std::uint32_t v) { return v < g.node_count(); }

}  // namespace

std::string RouteFindError::to_string() const {
  if (kind == Kind::NoRoute) {
    return "No drivable route found between these points on the loaded map (disconnected network or impassable "
           "roads).";
  }
  return fmt::format(
      "Route search hit the step budget ({}). The trip may be too long for this limit\u2014try increasing MaxSteps or "
      "splitting into shorter legs.",
      budget);
}

double turn_angle_deg(double lat_a, double lon_a, double lat_b, double lon_b, double lat_c, double lon_c) {
  return angle_between_bearings(initial_bearing_deg(lat_a, lon_a, lat_b, lon_b),
                                initial_bearing_deg(lat_b, lon_b, lat_c, lon_c));
}

// ---------------------------------------------------------------------------
// Query objects

BidirectionalQuery::BidirectionalQuery() : s_(std::make_unique<State>()) {}
BidirectionalQuery::~BidirectionalQuery() = default;

RouteOutcome BidirectionalQuery::run(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                     const profile::RoutingProfile& profile, std::uint64_t max_steps) {
  if (!in_graph(g, start) || !in_graph(g, end)) return RouteFindError::no_route();
  return with_costs(g, profile, [&](const auto& cost_of, const search::HeuristicParams& hp) {
    return bidirectional(*s_, g, start, end, cost_of, hp, max_steps);
  });
}

void BidirectionalQuery::release() {
  for (Side* side : {&s_->fwd, &s_->bwd}) {
    side->slots.release();
    side->heap.release();
  }
}

EdgeBasedQuery::EdgeBasedQuery() : s_(std::make_unique<State>()) {}
EdgeBasedQuery::~EdgeBasedQuery() = default;

RouteOutcome EdgeBasedQuery::run(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                 const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                 std::optional<std::int64_t> approach) {
  if (!in_graph(g, start) || !in_graph(g, end)) return RouteFindError::no_route();
  return with_costs(g, profile, [&](const auto& cost_of, const search::HeuristicParams& hp) {
    return edge_based(*s_, g, start, end, cost_of, hp, max_steps, approach);
  });
}

void EdgeBasedQuery::release() {
  s_->edges.release();
  s_->nodes.release();
  s_->heap.release();
}

TripleQuery::TripleQuery() : s_(std::make_unique<State>()) {}
TripleQuery::~TripleQuery() = default;

RouteOutcome TripleQuery::run(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                              const profile::RoutingProfile& profile, std::uint64_t max_steps,
                              std::optional<std::int64_t> approach) {
  if (!in_graph(g, start) || !in_graph(g, end)) return RouteFindError::no_route();
  return with_costs(g, profile, [&](const auto& cost_of, const search::HeuristicParams& hp) {
    return osm_triples(*s_, g, start, end, cost_of, hp, max_steps, approach);
  });
}

void TripleQuery::release() {
  s_->states.release();
  s_->nodes.release();
  s_->heap.release();
}

RouteOutcome RouteQuery::find_route(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                    const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                    std::optional<std::int64_t> approach) {
  if (!g.restriction_pairs().empty()) {
    if (!edge_based_) edge_based_ = std::make_unique<EdgeBasedQuery>();
    return edge_based_->run(g, start, end, profile, max_steps, approach);
  }
  if (!g.restriction_triples().empty()) {
    if (!triples_) triples_ = std::make_unique<TripleQuery>();
    return triples_->run(g, start, end, profile, max_steps, approach);
  }
  if (!bidirectional_) bidirectional_ = std::make_unique<BidirectionalQuery>();
  return bidirectional_->run(g, start, end, profile, max_steps);
}

void RouteQuery::release() {
  if (bidirectional_) bidirectional_->release();
  if (edge_based_) edge_based_->release();
  if (triples_) triples_->release();
}

RouteQueryPool::RouteQueryPool(std::size_t max_queries, std::size_t keep_warm,
                               std::optional<std::chrono::milliseconds> release_after)
    : max_queries_(max_queries), keep_warm_(keep_warm), release_after_(release_after) {
  if (release_after_) releaser_ = std::thread([this] { release_when_idle(); });
}

RouteQueryPool::~RouteQueryPool() {
  if (!releaser_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  returned_.notify_one();
  releaser_.join();
}

RouteQueryPool::Lease RouteQueryPool::take() {
  std::lock_guard lock(mu_);
  if (!idle_.empty()) {
    auto q = std::move(idle_.back());
    idle_.pop_back();
    if (warm_ > 0) --warm_;
    return Lease(this, std::move(q));
  }
  if (made_ < max_queries_) {
    ++made_;
    return Lease(this, std::make_unique<RouteQuery>());
  }
  return Lease(nullptr, std::make_unique<RouteQuery>());  // beyond the bound: not pooled
}

void RouteQueryPool::give(std::unique_ptr<RouteQuery> q) {
  bool first_warm = false;
  std::unique_ptr<RouteQuery> cold;
  {
    std::lock_guard lock(mu_);
    first_warm = warm_ == 0;
    idle_.push_back(std::move(q));
    // Only the most recently returned queries stay warm; the one that just fell out of
    // that group gives its memory back (older ones already did).
    if (warm_ + 1 > keep_warm_ && idle_.size() > keep_warm_) {
      const auto it = idle_.end() - 1 - static_cast<std::ptrdiff_t>(keep_warm_);
      cold = std::move(*it);
      idle_.erase(it);
      ++releasing_;
    }
    warm_ = std::min(warm_ + 1, keep_warm_);
    last_return_ = std::chrono::steady_clock::now();
  }
  // The releaser waits without a deadline only while nothing is warm; otherwise it
  // wakes at the old deadline and finds the later return by itself.
  if (release_after_ && first_warm) returned_.notify_one();
  if (cold) {
    std::vector<std::unique_ptr<RouteQuery>> one;
    one.push_back(std::move(cold));
    put_back_cold(std::move(one));
  }
}

// Giving memory back can take tens of milliseconds for a query that searched far; it
// runs outside the lock, so that other threads take and give queries meanwhile. The
// queries are out of the idle list until then (a take that finds none makes its own).
void RouteQueryPool::put_back_cold(std::vector<std::unique_ptr<RouteQuery>> queries) {
  for (auto& q : queries) q->release();
  std::lock_guard lock(mu_);
  for (auto& q : queries) idle_.insert(idle_.begin(), std::move(q));
  releasing_ -= queries.size();
}

void RouteQueryPool::release_when_idle() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (warm_ == 0) {
      returned_.wait(lock);
      continue;
    }
    const auto due = last_return_ + *release_after_;
    if (std::chrono::steady_clock::now() < due) {
      returned_.wait_until(lock, due);
      continue;
    }
    std::vector<std::unique_ptr<RouteQuery>> warm;
    for (auto it = idle_.end() - static_cast<std::ptrdiff_t>(warm_); it != idle_.end(); ++it) {
      warm.push_back(std::move(*it));
    }
    idle_.resize(idle_.size() - warm_);
    releasing_ += warm_;
    warm_ = 0;
    lock.unlock();
    put_back_cold(std::move(warm));
    lock.lock();
  }
}

std::size_t RouteQueryPool::made() const {
  std::lock_guard lock(mu_);
  return made_;
}

std::size_t RouteQueryPool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size() + releasing_;
}

std::size_t RouteQueryPool::warm() const {
  std::lock_guard lock(mu_);
  return warm_;
}

RouteQueryPool::Lease::~Lease() {
  if (pool_ && query_) pool_->give(std::move(query_));
}

// ---------------------------------------------------------------------------
// One-off searches: a query of their own, dropped at the end.

RouteOutcome find_route_edge_based(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                   const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                   std::optional<std::int64_t> approach) {
  return EdgeBasedQuery().run(g, start, end, profile, max_steps, approach);
}

RouteOutcome find_route_osm_triples(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                    const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                    std::optional<std::int64_t> approach) {
  return TripleQuery().run(g, start, end, profile, max_steps, approach);
}

RouteOutcome find_route_bidirectional(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                      const profile::RoutingProfile& profile, std::uint64_t max_steps) {
  return BidirectionalQuery().run(g, start, end, profile, max_steps);
}

RouteOutcome find_route_with_approach(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                      const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                      std::optional<std::int64_t> approach) {
  return RouteQuery().find_route(g, start, end, profile, max_steps, approach);
}

}  // namespace brevane_routing::router

// Pieces the road searches share: constants, the relaxation rule, the heap, restriction
// lookups, the U-turn test, per-edge costs from the records, path rebuilding, and the
// scaffolding of the query objects.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "brevane_routing/route_query.hpp"
#include "brevane_routing/router.hpp"
#include "search_costs.hpp"
#include "support/geo.hpp"

namespace brevane_routing::router {

template <class State>
SearchQuery<State>::SearchQuery() : s_(std::make_unique<State>()) {}
template <class State>
SearchQuery<State>::~SearchQuery() = default;
template <class State>
void SearchQuery<State>::release() {
  s_->release();
}

namespace impl {

using graph::MappedGraph;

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
inline std::uint32_t edge_source(const MappedGraph& g, std::uint32_t i) {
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
inline double angle_between_bearings(double t1, double t2) {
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
  // No edge costs less (impassable edges aside).
  float lower_bound() const { return kernel.lower_bound(); }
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

// Storage whose first element starts a cache line.
template <class T>
struct LineAligned {
  using value_type = T;
  static constexpr std::align_val_t kAlign{64};
  LineAligned() = default;
  template <class U>
  LineAligned(const LineAligned<U>&) {}  // NOLINT
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
  // The unsized form: clang declares the sized one only with -fsized-deallocation.
  void deallocate(T* p, std::size_t) { ::operator delete(p, kAlign); }
  friend bool operator==(const LineAligned&, const LineAligned&) { return true; }
};

// Binary heap on a vector the query keeps between searches. push and pop move the
// entries exactly as std::push_heap and std::pop_heap of libstdc++ do (the pop sifts the
// hole down to a leaf along the larger children, the larger right one on a tie, then
// the last entry up from there), so the heap pops in the order a std::priority_queue
// with the same comparison would; the tests check every state against theirs. Written
// out so that the sift picks the child without a branch (which child is larger is a
// coin toss the processor would guess wrong half the time) and loads the level below
// the next one ahead.
//
// Entry k of the heap lies in slot k + 1 of a buffer that starts a cache line, so that
// with entries of 16 or 32 bytes the two children of an entry (2k + 1 and 2k + 2) share
// a line: a removal's sift loads one line per level instead of two.
template <class Entry>
struct Heap {
  std::vector<Entry, LineAligned<Entry>> v = std::vector<Entry, LineAligned<Entry>>(1);  // slot 0 unused
  bool empty() const { return v.size() == 1; }
  const Entry& top() const { return v[1]; }
  void push(const Entry& e) {
    v.push_back(e);
    sift_up(v.data() + 1, static_cast<std::ptrdiff_t>(v.size()) - 2, e);
  }
  Entry pop() {
    Entry* a = v.data() + 1;
    const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(v.size()) - 2;  // entries left after the pop
    const Entry top = a[0];
    if (len > 0) {
      const Entry last = a[len];
      std::ptrdiff_t hole = 0, child = 0;
      while (child < (len - 1) / 2) {
        child = 2 * (child + 1);
        // The grandchildren, in the two lines of the level below, load meanwhile.
        if (2 * child + 1 < len) {
          __builtin_prefetch(a + 2 * child - 1);
          __builtin_prefetch(a + 2 * child + 1);
        }
        child -= static_cast<std::ptrdiff_t>(a[child] < a[child - 1]);
        a[hole] = a[child];
        hole = child;
      }
      if ((len & 1) == 0 && child == (len - 2) / 2) {
        child = 2 * (child + 1);
        a[hole] = a[child - 1];
        hole = child - 1;
      }
      sift_up(a, hole, last);
    }
    v.pop_back();
    return top;
  }
  void clear() { v.resize(1); }
  void release() { std::vector<Entry, LineAligned<Entry>>(1).swap(v); }

 private:
  // Moves e up from the hole at `hole` while its parent is smaller.
  static void sift_up(Entry* a, std::ptrdiff_t hole, const Entry& e) {
    std::ptrdiff_t parent = (hole - 1) / 2;
    while (hole > 0 && a[parent] < e) {
      a[hole] = a[parent];
      hole = parent;
      parent = (hole - 1) / 2;
    }
    a[hole] = e;
  }
};

// The part of a sorted restriction list that starts with a given prefix; a search looks
// it up once per removal, so the ways out of a node with no restriction cost nothing.
template <class T, class Less>
std::span<const T> prefix_range(std::span<const T> list, const T& probe, Less less) {
  const auto [lo, hi] = std::equal_range(list.begin(), list.end(), probe, less);
  return {lo, hi};
}
// The restriction triples that start with (from, via): those that can refuse a way out of
// `via` reached from `from`.
inline std::span<const graph::RestrictionTriple> triples_from(std::span<const graph::RestrictionTriple> triples,
                                                              std::int64_t from, std::int64_t via) {
  return prefix_range(triples, graph::RestrictionTriple{from, via, 0},
                      [](const auto& a, const auto& b) { return a.from != b.from ? a.from < b.from : a.via < b.via; });
}
inline bool in_graph(const MappedGraph& g, std::uint32_t v) { return v < g.node_count(); }

// Runs search(costs, heuristic parameters) when both ends lie in the graph.
template <class Search>
RouteOutcome run_search(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                        const profile::RoutingProfile& profile, Search&& search) {
  if (!in_graph(g, start) || !in_graph(g, end)) return RouteFindError::no_route();
  return with_costs(g, profile, search);
}

// The nodes of the states from the start state to `goal`, start first, rebuilt from the
// parent links backwards: node_of(key) is a state's node, parent_of(key) the state it was
// reached from (std::nullopt for none), and the walk stops at the first state for which
// at_start(key, node) holds. Parents cannot cycle with positive costs; a file with
// negative lengths could: a state without a parent before the start, or a walk longer
// than `max_states`, yields std::nullopt.
template <class Key, class NodeOf, class ParentOf, class AtStart>
std::optional<std::vector<std::uint32_t>> rebuild_path(Key goal, NodeOf node_of, ParentOf parent_of,
                                                       AtStart at_start, std::size_t max_states) {
  std::vector<std::uint32_t> path;
  Key key = goal;
  while (true) {
    const std::uint32_t v = node_of(key);
    path.push_back(v);
    if (at_start(key, v)) break;
    const std::optional<Key> parent = parent_of(key);
    if (!parent || path.size() > max_states) return std::nullopt;
    key = *parent;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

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
inline const double kUTurnCos = std::cos(kUTurnAngleDeg * support::geo::kDegToRad);

// The squares of the two ends of the margin, both negative cosines.
inline const double kReversalCosSq = (kUTurnCos - kTurnCosMargin) * (kUTurnCos - kTurnCosMargin);
inline const double kStraighterCosSq = (kUTurnCos + kTurnCosMargin) * (kUTurnCos + kTurnCosMargin);

// 1: a reversal, 0: not, -1: too close to tell (ask the exact test). The cosine is
// dot ÷ √(a_sq × b_sq); it is compared with the negative ends of the margin through the
// squares, without the root and the division (a rounding of some 1e-16, well inside the
// margin's room).
inline int turn_is_reversal(const TurnVector& a, double a_sq, const TurnVector& b) {
  const double b_sq = b.x * b.x + b.y * b.y;
  if (!(a_sq >= kMinTurnVectorSq && b_sq >= kMinTurnVectorSq)) return -1;
  const double dot = a.x * b.x + a.y * b.y;
  const double dot_sq = dot * dot;
  const double len_sq = a_sq * b_sq;
  if (dot < 0.0 && dot_sq > kReversalCosSq * len_sq) return 1;
  if (dot >= 0.0 || dot_sq < kStraighterCosSq * len_sq) return 0;
  return -1;
}
}  // namespace impl
}  // namespace brevane_routing::router

// The triple search, for graphs with restriction triples only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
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

struct TripleState {
  detail::StampedArray<TripleSlot> states;
  detail::StampedArray<HSlot> nodes;
  Heap<TripleEntry> heap;
  // Spare slots of states whose pair the reverse rows lack (previous id, node).
  std::map<std::pair<std::int64_t, std::uint32_t>, std::uint32_t> spare;

  void release() {
    states.release();
    nodes.release();
    heap.release();
  }
};

}  // namespace impl

template class SearchQuery<TripleState>;

namespace {

template <class Costs>
RouteOutcome osm_triples(TripleState& st, const MappedGraph& g, std::uint32_t start, std::uint32_t end,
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
      auto path = rebuild_path(
          top.slot, [&](std::uint32_t slot) { return S[slot].node; },
          [&](std::uint32_t slot) -> std::optional<std::uint32_t> {
            const std::uint32_t parent = S[slot].parent;
            if (parent == kNoParent) return std::nullopt;
            return parent;
          },
          [&](std::uint32_t slot, std::uint32_t) { return slot == start_slot; }, std::size_t{pairs} + 1);
      if (!path) return RouteFindError::no_route();
      return RouteResult{std::move(*path), top.g, steps};
    }
    const std::int64_t node_osm = g.osm_id(node);
    std::span<const graph::RestrictionTriple> row_triples;
    if (top.key.has_prev && g.is_triple_via_id(node_osm)) {
      row_triples = triples_from(triples, top.key.prev, node_osm);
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

}  // namespace

RouteOutcome TripleQuery::run(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                              const profile::RoutingProfile& profile, std::uint64_t max_steps,
                              std::optional<std::int64_t> approach) {
  return run_search(g, start, end, profile, [&](const auto& cost_of, const search::HeuristicParams& hp) {
    return osm_triples(*s_, g, start, end, cost_of, hp, max_steps, approach);
  });
}

RouteOutcome find_route_osm_triples(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                    const profile::RoutingProfile& profile, std::uint64_t max_steps,
                                    std::optional<std::int64_t> approach) {
  return TripleQuery().run(g, start, end, profile, max_steps, approach);
}

}  // namespace brevane_routing::router

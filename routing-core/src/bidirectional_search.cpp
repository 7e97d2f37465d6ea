// The bidirectional search, for graphs without turn restrictions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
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

struct BidirectionalState {
  Side fwd, bwd;

  void release() {
    for (Side* side : {&fwd, &bwd}) {
      side->slots.release();
      side->heap.release();
    }
  }
};

}  // namespace impl

template class SearchQuery<BidirectionalState>;

namespace {

template <class Costs>
RouteOutcome bidirectional(BidirectionalState& st, const MappedGraph& g, std::uint32_t start,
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
    // No edge costs less than the profile's lower bound, so a neighbour whose label is at
    // most du + that bound keeps it whatever the edge costs: its cost, and on the backward
    // side its record at a random place, are not needed.
    const double reach = du + static_cast<double>(cost_of.lower_bound());
    if (forward) {
      // The neighbours' labels and coordinates (a first reach works out h from them),
      // loaded side by side rather than one after each push.
      for (const std::uint32_t j : g.out_edges(u)) {
        const std::uint32_t w = g.edge_target(j);
        __builtin_prefetch(&F.slots[w]);
        g.prefetch_node(w);
      }
      for (const std::uint32_t j : g.out_edges(u)) {
        const std::uint32_t w = g.edge_target(j);
        if (!(reach < F.dist(w))) continue;
        const float cost = cost_of(j);
        if (cost >= search::kImpassable) continue;
        const double c2 = du + static_cast<double>(cost);
        if (c2 < F.dist(w)) relax(F, hf, w, c2, u, true);
      }
    } else {
      // The neighbours' labels, then the records of the edges that can still lower them
      // and the coordinates of their sources.
      const graph::IndexRange row = g.reverse_row(u);
      for (const std::uint32_t k : row) __builtin_prefetch(&B.slots[g.reverse_pair(k).source]);
      for (const std::uint32_t k : row) {
        const graph::ReversePair rp = g.reverse_pair(k);
        if (reach < B.dist(rp.source)) {
          g.prefetch_cost_fields(rp.edge);
          g.prefetch_node(rp.source);
        }
      }
      for (const std::uint32_t k : row) {
        const graph::ReversePair rp = g.reverse_pair(k);
        if (!(reach < B.dist(rp.source))) continue;
        const float cost = cost_of(rp.edge);
        if (cost >= search::kImpassable) continue;
        const double c2 = du + static_cast<double>(cost);
        if (c2 < B.dist(rp.source)) relax(B, hb, rp.source, c2, u, false);
      }
    }
  }

  // The forward labels' path from the start to v.
  auto forward_path = [&](std::uint32_t v) {
    return rebuild_path(
        v, [](std::uint32_t u) { return u; },
        [&](std::uint32_t u) -> std::optional<std::uint32_t> {
          const std::int32_t p = F.parent(u);
          if (p < 0) return std::nullopt;
          return static_cast<std::uint32_t>(p);
        },
        [&](std::uint32_t, std::uint32_t u) { return u == start; }, n);
  };

  if (meet >= 0 && mu < kInf) {
    auto walked = forward_path(static_cast<std::uint32_t>(meet));
    if (!walked) return RouteFindError::no_route();
    std::vector<std::uint32_t> path = std::move(*walked);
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
    auto path = forward_path(end);
    if (!path) return RouteFindError::no_route();
    return RouteResult{std::move(*path), fwd_end, steps};
  }
  return limit ? RouteFindError::step_limit(budget) : RouteFindError::no_route();
}

}  // namespace

RouteOutcome BidirectionalQuery::run(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                     const profile::RoutingProfile& profile, std::uint64_t max_steps) {
  return run_search(g, start, end, profile, [&](const auto& cost_of, const search::HeuristicParams& hp) {
    return bidirectional(*s_, g, start, end, cost_of, hp, max_steps);
  });
}

RouteOutcome find_route_bidirectional(const MappedGraph& g, std::uint32_t start, std::uint32_t end,
                                      const profile::RoutingProfile& profile, std::uint64_t max_steps) {
  return BidirectionalQuery().run(g, start, end, profile, max_steps);
}

}  // namespace brevane_routing::router

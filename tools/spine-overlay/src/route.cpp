#include "spine_overlay/route.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/geo.hpp"

namespace spine_overlay::route {
namespace {

using brevane_routing::profile::RoutingProfile;
using brevane_routing::profile::TollTable;

constexpr double kUnusable = std::numeric_limits<double>::max();
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

enum class Column { shortest, fastest, ev };

// What pricing a candidate needs from the profile; derived once per search.
struct Pricing {
  Column column = Column::ev;
  std::uint64_t avoided_countries = 0;  // country bits of the toll countries to avoid
};

Pricing pricing_of(const RoutingProfile& profile) {
  Pricing p;
  const TollTable* tolls = nullptr;
  if (const auto* car = profile.car()) {
    p.column = car->shortest ? Column::shortest : Column::fastest;
    tolls = &car->avoid_tolls();
  } else {
    p.column = Column::ev;
    tolls = &profile.ev()->avoid_tolls();
  }
  // Codes without a country bit cannot match any link's mask and are ignored.
  for (const auto& [code, avoid] : *tolls) {
    if (!avoid) continue;
    if (auto bit = brevane_routing::graph::country_code_to_bit(code)) p.avoided_countries |= std::uint64_t{1} << *bit;
  }
  return p;
}

double priced(const SpineOverlay& overlay, std::uint32_t candidate, const Pricing& p) {
  if (candidate >= overlay.candidates.size()) return kUnusable;
  const overlay::SpineCandidate& c = overlay.candidates[candidate];
  if ((c.toll_country_mask & p.avoided_countries) != 0) return kUnusable;
  switch (p.column) {
    case Column::shortest: return static_cast<double>(c.cost_shortest);
    case Column::fastest: return static_cast<double>(c.cost_fastest);
    case Column::ev: break;
  }
  return static_cast<double>(c.cost_ev);
}

// Great-circle distance to the goal centroid, scaled: s × 2 × asin(√a) × 6,371,000.
class Heuristic {
 public:
  Heuristic(const overlay::Centroid& goal, double scale)
      : goal_(static_cast<double>(goal.lat), static_cast<double>(goal.lon)), scale_(scale) {}

  double operator()(const overlay::Centroid& c) const {
    return support::geo::arc_2r(goal_.term(static_cast<double>(c.lat), static_cast<double>(c.lon)), scale_);
  }

 private:
  support::geo::Goal goal_;
  double scale_;
};

struct OpenEntry {
  double f;  // estimated total cost
  double g;  // cost so far
  std::uint32_t cluster;
};

// Heap order for a min-heap on f; a NaN f sorts after every number.
struct PopsLater {
  bool operator()(const OpenEntry& a, const OpenEntry& b) const {
    if (std::isnan(a.f)) return !std::isnan(b.f);
    return b.f < a.f;
  }
};

}  // namespace

double candidate_routing_cost(const RoutingProfile& profile, const SpineOverlay& overlay, std::uint32_t candidate) {
  if (candidate >= overlay.candidates.size()) return kUnusable;
  return priced(overlay, candidate, pricing_of(profile));
}

std::optional<MacroPath> macro_dijkstra(const SpineOverlay& overlay, const RoutingProfile& profile,
                                        std::uint32_t start, std::uint32_t goal) {
  if (start == goal) return MacroPath{{start}, {}};
  const std::uint32_t n = overlay.cluster_count;
  if (start >= n || goal >= n) return std::nullopt;

  double scale = 1.0;
  if (const auto* car = profile.car(); car && !car->shortest) scale = 1.0 / car->max_speed_ms();
  const Heuristic h(overlay.centroids[goal], scale);
  const Pricing pricing = pricing_of(profile);

  std::vector<double> best(n, kUnusable);
  std::vector<std::uint32_t> parent(n, kNone);
  std::vector<std::uint32_t> arriving(n, kNone);
  // Links of the path that set each best cost. With non-negative costs a relaxation
  // never closes a cycle, so this stays below n; reaching n means the overlay holds a
  // negative-cost cycle, which would otherwise keep the search improving forever.
  std::vector<std::uint32_t> hops(n, 0);
  std::vector<OpenEntry> open;
  const PopsLater pops_later;

  best[start] = 0.0;
  open.push_back({h(overlay.centroids[start]), 0.0, start});
  while (!open.empty()) {
    std::pop_heap(open.begin(), open.end(), pops_later);
    const OpenEntry e = open.back();
    open.pop_back();
    if (e.g > best[e.cluster]) continue;  // superseded by a cheaper entry
    if (e.cluster == goal) break;
    for (const overlay::MacroLink& link : overlay.macro_adjacency(e.cluster)) {
      if (link.neighbour >= n) continue;
      const double c = e.g + priced(overlay, link.candidate, pricing);
      if (c < best[link.neighbour]) {
        const std::uint32_t via_hops = hops[e.cluster] + 1;
        if (via_hops >= n) return std::nullopt;
        best[link.neighbour] = c;
        parent[link.neighbour] = e.cluster;
        arriving[link.neighbour] = link.candidate;
        hops[link.neighbour] = via_hops;
        open.push_back({c + h(overlay.centroids[link.neighbour]), c, link.neighbour});
        std::push_heap(open.begin(), open.end(), pops_later);
      }
    }
  }
  if (best[goal] == kUnusable) return std::nullopt;

  MacroPath path;
  path.clusters.push_back(goal);
  std::uint32_t cur = goal;
  // A chain has at most n clusters; the bound only guards against a corrupt parent cycle.
  for (std::uint32_t step = 0; step < n; ++step) {
    const std::uint32_t p = parent[cur];
    if (p == kNone) return std::nullopt;
    path.candidates.push_back(arriving[cur]);
    path.clusters.push_back(p);
    if (p == start) {
      std::reverse(path.clusters.begin(), path.clusters.end());
      std::reverse(path.candidates.begin(), path.candidates.end());
      return path;
    }
    cur = p;
  }
  return std::nullopt;
}

}  // namespace spine_overlay::route

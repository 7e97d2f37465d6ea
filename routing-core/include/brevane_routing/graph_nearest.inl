// Nearest-node search over the graph's spatial grid; included by graph.hpp.
// The filter is a template parameter so the per-node test inlines into the cell scan.
#pragma once

#include <algorithm>
#include <unordered_set>

namespace brevane_routing::graph {

namespace nearest_detail {

// Clamp that lets NaN through and never traps on reversed or NaN bounds.
inline double clamp_to(double x, double a, double b) {
  const double lo = a < b ? a : b;
  const double hi = a < b ? b : a;
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return x;
}

// A cell waiting in the queue, ordered by (lower bound under the IEEE total order, row, column).
struct CellLb {
  double lower_bound;
  std::int32_t row;
  std::int32_t col;
};

inline std::int64_t total_order_key(double d) {
  std::int64_t bits = std::bit_cast<std::int64_t>(d);
  // Negative values (sign bit set) sort in reverse of their magnitude bits.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

inline bool cell_lb_less(const CellLb& a, const CellLb& b) {
  const std::int64_t ka = total_order_key(a.lower_bound);
  const std::int64_t kb = total_order_key(b.lower_bound);
  if (ka != kb) return ka < kb;
  if (a.row != b.row) return a.row < b.row;
  return a.col < b.col;
}

inline std::uint64_t cell_key(std::int32_t row, std::int32_t col) {
  return (std::uint64_t{static_cast<std::uint32_t>(row)} << 32) | static_cast<std::uint32_t>(col);
}

}  // namespace nearest_detail

template <class Filter>
void MappedGraph::scan_cell(std::int32_t row, std::int32_t col, Filter& filter, const nearest_detail::QueryPoint& q,
                            double radius_m, std::optional<NearestNode>& best) const {
  if (row < 0 || col < 0 || static_cast<std::uint32_t>(row) >= rows_ || static_cast<std::uint32_t>(col) >= cols_) {
    return;
  }
  // Cell number in 32 bits; even if rows × columns overflowed, k and k + 1 stay inside
  // the index, which holds rows × columns + 1 entries.
  const std::uint32_t k = static_cast<std::uint32_t>(row) * cols_ + static_cast<std::uint32_t>(col);
  for (const std::uint32_t p : grid_cell(k)) {
    const std::uint32_t node = cell_list_entry(p);
    if (node >= n_) continue;  // not a node index: skipped
    if (!filter(node)) continue;
    const double d = q.haversine_m(static_cast<double>(node_lat(node)), static_cast<double>(node_lon(node)));
    if (d <= radius_m && (!best || d < best->dist_m)) best = NearestNode{node, d};
  }
}

template <class Filter>
std::optional<NearestNode> MappedGraph::find_nearest(double lat, double lon, double radius_m,
                                                     Filter&& filter) const {
  const nearest_detail::QueryPoint q(lat, lon);
  const std::optional<QueryCell> qc = query_cell(q);
  if (!qc) return std::nullopt;
  std::optional<NearestNode> best;
  scan_cell(qc->row, qc->col, filter, q, radius_m, best);
  if (best && best->dist_m < qc->boundary_m) return best;
  search_neighbours(*qc, filter, q, radius_m, best);
  return best;
}

template <class Filter>
void MappedGraph::search_neighbours(const QueryCell& qc, Filter& filter, const nearest_detail::QueryPoint& q,
                                    double radius_m, std::optional<NearestNode>& best) const {
  using nearest_detail::CellLb;
  const double s = static_cast<double>(cell_size_);
  const double lat0 = static_cast<double>(lat0_);
  const double lon0 = static_cast<double>(lon0_);

  std::vector<CellLb> heap;
  heap.reserve(32);
  std::unordered_set<std::uint64_t> visited;
  visited.insert(nearest_detail::cell_key(qc.row, qc.col));
  const auto greater = [](const CellLb& a, const CellLb& b) { return nearest_detail::cell_lb_less(b, a); };

  const auto push_neighbours = [&](std::int32_t i, std::int32_t j) {
    const std::int64_t cand[4][2] = {{std::int64_t{i} - 1, j}, {std::int64_t{i} + 1, j},
                                     {i, std::int64_t{j} - 1}, {i, std::int64_t{j} + 1}};
    for (const auto& c : cand) {
      if (c[0] < 0 || c[1] < 0 || c[0] >= std::int64_t{rows_} || c[1] >= std::int64_t{cols_}) continue;
      if (c[0] > std::numeric_limits<std::int32_t>::max() || c[1] > std::numeric_limits<std::int32_t>::max()) continue;
      const auto r = static_cast<std::int32_t>(c[0]);
      const auto col = static_cast<std::int32_t>(c[1]);
      const double la = s * static_cast<double>(r) + lat0;
      const double lo = s * static_cast<double>(col) + lon0;
      const double plat = nearest_detail::clamp_to(q.lat, la, la + s);
      const double plon = nearest_detail::clamp_to(q.lon, lo, lo + s);
      const double lb = q.haversine_m(plat, plon);
      if (lb <= radius_m) {
        heap.push_back(CellLb{lb, r, col});
        std::push_heap(heap.begin(), heap.end(), greater);
      }
    }
  };

  push_neighbours(qc.row, qc.col);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), greater);
    const CellLb cell = heap.back();
    heap.pop_back();
    if (cell.lower_bound > radius_m) continue;
    if (best && !(cell.lower_bound < best->dist_m)) continue;
    if (!visited.insert(nearest_detail::cell_key(cell.row, cell.col)).second) continue;
    scan_cell(cell.row, cell.col, filter, q, radius_m, best);
    if (best && best->dist_m < qc.boundary_m) return;
    push_neighbours(cell.row, cell.col);
  }
}

}  // namespace brevane_routing::graph

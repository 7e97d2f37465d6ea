// The road graph: a read-only, memory-mapped file of nodes, out-edge rows, edge
// records, a spatial grid and turn restrictions, plus the reverse adjacency and the
// main connected component (embedded in the file or computed at open).
//
// Everything a caller can reach through the accessors below was checked by open():
// out-edge rows stay inside the edge table, edge targets are below node_count(),
// reverse rows and pairs stay in range. The grid is the exception: its index and
// cell-list entries are read as stored, so grid_cell() clamps and the nearest-node
// search skips entries that are not node indices.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brevane_routing/key_filter.hpp"
#include "support/error.hpp"
#include "support/geo.hpp"
#include "support/mapped_file.hpp"

namespace brevane_routing::graph {

static_assert(std::endian::native == std::endian::little, "graph files are read in place as little-endian");

inline constexpr std::string_view kLogTarget = "brevane_routing::graph";

// Unaligned little-endian reads from mapped bytes.
template <class T>
inline T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// A half-open range of 32-bit indices that range-for can walk.
struct IndexRange {
  std::uint32_t first = 0;
  std::uint32_t last = 0;

  struct iterator {
    std::uint32_t i;
    std::uint32_t operator*() const { return i; }
    iterator& operator++() {
      ++i;
      return *this;
    }
    bool operator==(const iterator&) const = default;
  };
  iterator begin() const { return {first}; }
  iterator end() const { return {last}; }
  std::uint32_t size() const { return last - first; }
  bool empty() const { return first == last; }
};

// One decoded edge record; built on the stack per use, texts point into static tables.
struct EdgeView {
  std::optional<std::string_view> class_name;
  std::optional<std::string_view> country;
  std::uint32_t target = 0;
  float length_m = 0.0f;
  float elev_from_m = 0.0f;
  float elev_to_m = 0.0f;
  std::uint32_t extra = 0;
  std::uint8_t maxspeed_kmh = 0;
  bool toll = false;
  bool flag_bit1 = false;
  bool flag_bit2 = false;
  bool has_elevation = false;
  // The stored class and country bytes, for per-class and per-country tables that
  // avoid comparing texts in the search loop (class_name/country are their names).
  std::uint8_t class_code = 0;
  std::uint8_t country_code = 0;
};

// A stored count of decimetres in metres: the 32-bit quotient raw ÷ 10, from a product in 64
// bits rather than a division. The product is within 2^-52 of raw ÷ 10, which is either a
// float or at least 2^-28 of its size away from every point halfway between two floats, so
// both round to the same float (the tests try every 16-bit count).
inline float decimetres_to_m(std::uint16_t raw) { return static_cast<float>(static_cast<double>(raw) * 0.1); }

// The fields of an edge record that its search cost reads, decoded in place without
// the texts of EdgeView: what MappedGraph::edge gives for the same edge, field by field.
struct EdgeCostFields {
  float length_m = 0.0f;
  std::uint16_t elev_from_dm = 0;
  std::uint16_t elev_to_dm = 0;
  std::uint8_t class_code = 0;
  std::uint8_t maxspeed_kmh = 0;
  std::uint8_t flags = 0;
  std::uint8_t country_code = 0;

  bool toll() const { return (flags & 0x01) != 0; }
  bool has_elevation() const { return (flags & 0x08) != 0; }
  float elev_from_m() const { return decimetres_to_m(elev_from_dm); }
  float elev_to_m() const { return decimetres_to_m(elev_to_dm); }
};

inline constexpr std::uint8_t kRoadClassCount = 14;
inline constexpr std::uint8_t kCountryCount = 46;

// Road class name of a class byte (0..13), none otherwise.
std::optional<std::string_view> road_class_name(std::uint8_t code);
// Two-letter country code of a country byte (1..46), none otherwise.
std::optional<std::string_view> country_name(std::uint8_t code);
// The country bit (edge byte − 1) of an upper-case two-letter code; none for anything else.
std::optional<std::uint8_t> country_code_to_bit(std::string_view code);

struct RestrictionPair {
  std::uint32_t from_edge = 0;
  std::uint32_t to_edge = 0;
  auto operator<=>(const RestrictionPair&) const = default;
};

struct RestrictionTriple {
  std::int64_t from = 0;
  std::int64_t via = 0;
  std::int64_t to = 0;
  auto operator<=>(const RestrictionTriple&) const = default;
};

// One entry of a reverse row: edge `edge` of node `source`'s out-edge row ends at the row's node.
struct ReversePair {
  std::uint32_t source = 0;
  std::uint32_t edge = 0;
};
static_assert(sizeof(ReversePair) == 8);

// The reverse adjacency when it is built at open rather than read from the file.
struct ReverseCsr {
  std::vector<std::uint32_t> offsets;  // n + 1 entries
  std::vector<ReversePair> pairs;      // e entries, grouped by target
};

// Where the turn-reference section lies; kept, never read.
struct TurnRefs {
  std::uint64_t offsets_pos = 0;
  std::uint64_t payload_pos = 0;
  std::uint32_t count = 0;
};

struct NearestNode {
  std::uint32_t node = 0;
  double dist_m = 0.0;
};

namespace nearest_detail {
// The query point of a nearest-node search, its cosine computed once.
using QueryPoint = support::geo::Origin;
}

// Distance in metres from a point to the nearest side of a cell, measured along the
// meridian and the parallel through the point clamped into the cell.
double dist_query_inside_cell_to_boundary_m(double lat, double lon, double lat_min, double lat_max,
                                            double lon_min, double lon_max);

class MappedGraph {
 public:
  MappedGraph(MappedGraph&&) noexcept = default;
  MappedGraph& operator=(MappedGraph&&) noexcept = default;
  MappedGraph(const MappedGraph&) = delete;
  MappedGraph& operator=(const MappedGraph&) = delete;

  static support::Result<MappedGraph> open(const std::string& path);

  std::uint32_t version() const { return version_; }
  std::uint32_t node_count() const { return n_; }
  std::uint32_t edge_count() const { return e_; }
  std::uint64_t file_size() const { return file_.size(); }

  // Grid header values, as stored.
  float cell_size() const { return cell_size_; }
  float grid_lat0() const { return lat0_; }
  float grid_lon0() const { return lon0_; }
  std::uint32_t grid_rows() const { return rows_; }
  std::uint32_t grid_cols() const { return cols_; }
  std::uint32_t long_length_count() const { return long_count_; }

  // --- nodes (i < node_count()) ---
  float node_lat(std::uint32_t i) const { return load<float>(nodes_ + i * node_size_); }
  float node_lon(std::uint32_t i) const { return load<float>(nodes_ + i * node_size_ + 4); }
  std::int64_t osm_id(std::uint32_t i) const { return load<std::int64_t>(osm_ids_ + std::uint64_t{i} * 8); }

  // Edge indices of node i's out-edge row, ascending.
  IndexRange out_edges(std::uint32_t i) const {
    const std::uint32_t first = first_edge(i);
    return {first, i + 1 < n_ ? first_edge(i + 1) : e_};
  }
  std::uint32_t out_degree(std::uint32_t i) const { return out_edges(i).size(); }
  // The first edge of u's out-edge row that ends at w; none when there is no such edge
  // or u is not a node.
  std::optional<std::uint32_t> find_edge(std::uint32_t u, std::uint32_t w) const {
    if (u >= n_) return std::nullopt;
    for (const std::uint32_t e : out_edges(u)) {
      if (edge_target(e) == w) return e;
    }
    return std::nullopt;
  }

  // --- edges (i < edge_count()) ---
  std::uint32_t edge_target(std::uint32_t i) const { return load<std::uint32_t>(edge_ptr(i)); }
  EdgeView edge(std::uint32_t i) const;
  // The cost-relevant fields of edge i, as edge(i) decodes them.
  EdgeCostFields cost_fields(std::uint32_t i) const {
    const std::uint8_t* p = edge_ptr(i);
    EdgeCostFields f;
    f.class_code = p[6];
    f.maxspeed_kmh = p[7];
    f.flags = p[8];
    f.country_code = p[9];
    f.elev_from_dm = load<std::uint16_t>(p + 10);
    f.elev_to_dm = load<std::uint16_t>(p + 12);
    f.length_m = record_length_m(load<std::uint16_t>(p + 4), f.flags, f);
    return f;
  }
  // A hint that node i's row bounds (out_edges) or reverse row bounds are read soon.
  void prefetch_row_bounds(std::uint32_t i) const { __builtin_prefetch(nodes_ + std::uint64_t{i} * node_size_ + 8); }
  void prefetch_reverse_row_bounds(std::uint32_t i) const { __builtin_prefetch(rev_offsets_ + std::uint64_t{i} * 4); }
  // A hint that node i's coordinates (node_lat, node_lon) are read soon.
  void prefetch_node(std::uint32_t i) const { __builtin_prefetch(nodes_ + std::uint64_t{i} * node_size_); }
  // A hint that cost_fields(i) is read soon: the lines of the bytes it reads (all but the
  // target), which lie in one line more often than the whole record.
  void prefetch_cost_fields(std::uint32_t i) const {
    __builtin_prefetch(edge_ptr(i) + 4);
    __builtin_prefetch(edge_ptr(i) + 13);
  }
  // A hint that the records of edges first..last-1 (a node's row) are read soon, line by line.
  void prefetch_edges(std::uint32_t first, std::uint32_t last) const {
    if (first >= last) return;
    const std::uint8_t* end = edge_ptr(last - 1) + edge_size_ - 1;
    for (const std::uint8_t* p = edge_ptr(first); p < end; p += 64) __builtin_prefetch(p);
    __builtin_prefetch(end);
  }

  // --- turn restrictions, sorted ascending ---
  std::span<const RestrictionPair> restriction_pairs() const { return pairs_; }
  std::span<const RestrictionTriple> restriction_triples() const { return triples_; }
  // Filters worked out at open from the lists alone, so that a search looks the lists
  // up only where they can match. Whether edge i is the first edge of some restriction pair:
  bool starts_restriction_pair(std::uint32_t i) const { return pair_starts_.contains(i); }
  // Whether node i's (< node_count()) OSM id is the middle id of some restriction triple:
  bool is_triple_via(std::uint32_t i) const { return !triple_vias_.empty() && is_triple_via_id(osm_id(i)); }
  // The same for an OSM id the caller has already read.
  bool is_triple_via_id(std::int64_t id) const { return triple_vias_.contains(static_cast<std::uint64_t>(id)); }
  // A hint that starts_restriction_pair(edge) and is_triple_via(node) are asked soon.
  void prefetch_restriction_filters(std::uint32_t edge, std::uint32_t node) const {
    pair_starts_.prefetch(edge);
    if (!triple_vias_.empty()) __builtin_prefetch(osm_ids_ + std::uint64_t{node} * 8);
  }

  // --- reverse adjacency ---
  // Pair indices of node v's reverse row.
  IndexRange reverse_row(std::uint32_t v) const {
    return {load<std::uint32_t>(rev_offsets_ + std::uint64_t{v} * 4),
            load<std::uint32_t>(rev_offsets_ + std::uint64_t{v} * 4 + 4)};
  }
  ReversePair reverse_pair(std::uint32_t k) const { return load<ReversePair>(rev_pairs_ + std::uint64_t{k} * 8); }
  // A hint that reverse_pair(k) is read soon; reads nothing.
  void prefetch_reverse_pair(std::uint32_t k) const { __builtin_prefetch(rev_pairs_ + std::uint64_t{k} * 8); }
  // The same for pairs first..last-1 (a node's reverse row), line by line.
  void prefetch_reverse_pairs(std::uint32_t first, std::uint32_t last) const {
    if (first >= last) return;
    const std::uint8_t* end = rev_pairs_ + std::uint64_t{last} * 8 - 1;
    for (const std::uint8_t* p = rev_pairs_ + std::uint64_t{first} * 8; p < end; p += 64) __builtin_prefetch(p);
    __builtin_prefetch(end);
  }
  std::uint32_t in_degree(std::uint32_t v) const { return reverse_row(v).size(); }
  // The edge of the first pair in v's reverse row whose source carries OSM id `source_osm`.
  std::optional<std::uint32_t> incoming_edge_idx_from_source_osm(std::uint32_t v, std::int64_t source_osm) const;

  // --- main component ---
  bool in_main_component(std::uint32_t i) const {
    if (mccm_bits_) return (mccm_bits_[i >> 3] >> (i & 7)) & 1u;
    return main_owned_[i] != 0;
  }
  // Member of the main component with at least one outgoing or incoming edge.
  bool is_routable(std::uint32_t i) const {
    return in_main_component(i) && (!out_edges(i).empty() || !reverse_row(i).empty());
  }

  bool reverse_is_embedded() const { return rev_owned_.offsets.empty(); }
  bool main_component_is_embedded() const { return mccm_bits_ != nullptr; }
  const std::optional<TurnRefs>& turn_refs() const { return tref_; }

  // --- spatial grid ---
  // Cell-list positions of cell k (= row × columns + column, k < rows × columns),
  // clamped to the cell list; an index pair that runs backwards gives an empty range.
  // The entries themselves are as stored: callers skip those not below node_count().
  IndexRange grid_cell(std::uint32_t k) const {
    std::uint32_t a = load<std::uint32_t>(grid_index_ + std::uint64_t{k} * 4);
    std::uint32_t b = load<std::uint32_t>(grid_index_ + std::uint64_t{k} * 4 + 4);
    if (b > n_) b = n_;
    if (a > b) a = b;
    return {a, b};
  }
  // Entry p of the cell list (p < node_count()), as stored.
  std::uint32_t cell_list_entry(std::uint32_t p) const {
    return load<std::uint32_t>(cell_list_ + std::uint64_t{p} * 4);
  }

  // --- nearest-node search ---
  // The node nearest to (lat, lon) among those `filter` accepts and within radius_m.
  // The filter is called as filter(node) -> bool. Allocates only when the query's own
  // cell does not settle the answer.
  //
  // A damaged grid never fails the search nor reads outside the mapping: a cell size or
  // origin that is not finite makes every query miss; a grid-index pair is clamped to
  // the cell list (an end past it ends at the list's end, a start past the end gives an
  // empty cell); cell-list entries that are not node indices are skipped.
  template <class Filter>
  std::optional<NearestNode> find_nearest(double lat, double lon, double radius_m, Filter&& filter) const;

 private:
  MappedGraph() = default;

  // Sets pair_starts_ and triple_vias_ from the sorted lists.
  void build_restriction_filters();

  // An edge's length from its stored length field and flags; version 1 counts the climb
  // between its elevations too.
  float record_length_m(std::uint16_t len_raw, std::uint8_t flags, const EdgeCostFields& elev) const {
    float length;
    if (flags & 0x10) {
      length = len_raw < long_count_ ? load<float>(long_lengths_ + std::uint64_t{len_raw} * 4) : 0.0f;
    } else {
      length = decimetres_to_m(len_raw);
    }
    if (version_ == 1 && (flags & 0x08)) {
      const float dh = elev.elev_to_m() - elev.elev_from_m();
      const double dh64 = dh;
      const double len64 = length;
      length = static_cast<float>(std::sqrt(dh64 * dh64 + len64 * len64));
    }
    return length;
  }
  const std::uint8_t* edge_ptr(std::uint32_t i) const { return edges_ + std::uint64_t{i} * edge_size_; }
  std::uint32_t first_edge(std::uint32_t i) const { return load<std::uint32_t>(nodes_ + std::uint64_t{i} * node_size_ + 8); }

  // Query cell and the bounds of the search; nothing when the query lies outside the grid.
  struct QueryCell {
    std::int32_t row, col;
    double boundary_m;
  };
  std::optional<QueryCell> query_cell(const nearest_detail::QueryPoint& q) const;
  template <class Filter>
  void scan_cell(std::int32_t row, std::int32_t col, Filter& filter, const nearest_detail::QueryPoint& q,
                 double radius_m, std::optional<NearestNode>& best) const;
  // The slow part of find_nearest: best-first search over the neighbouring cells.
  template <class Filter>
  void search_neighbours(const QueryCell& qc, Filter& filter, const nearest_detail::QueryPoint& q, double radius_m,
                         std::optional<NearestNode>& best) const;

  support::MappedFile file_;
  std::string path_;
  std::uint32_t version_ = 0;
  std::uint32_t n_ = 0;
  std::uint32_t e_ = 0;
  float cell_size_ = 0.0f;
  float lat0_ = 0.0f;
  float lon0_ = 0.0f;
  std::uint32_t rows_ = 0;
  std::uint32_t cols_ = 0;
  std::uint32_t long_count_ = 0;
  std::uint64_t node_size_ = 12;
  std::uint64_t edge_size_ = 14;

  const std::uint8_t* nodes_ = nullptr;
  const std::uint8_t* osm_ids_ = nullptr;
  const std::uint8_t* edges_ = nullptr;
  const std::uint8_t* grid_index_ = nullptr;
  const std::uint8_t* cell_list_ = nullptr;
  const std::uint8_t* long_lengths_ = nullptr;

  std::vector<RestrictionPair> pairs_;
  std::vector<RestrictionTriple> triples_;
  // The first edges of the pairs and the middle ids of the triples.
  KeyFilter pair_starts_;
  KeyFilter triple_vias_;

  // Reverse adjacency: either into the mapping or into rev_owned_ (both read as bytes).
  ReverseCsr rev_owned_;
  const std::uint8_t* rev_offsets_ = nullptr;
  const std::uint8_t* rev_pairs_ = nullptr;

  // Main component: the embedded bit set, or one byte per node.
  const std::uint8_t* mccm_bits_ = nullptr;
  std::vector<std::uint8_t> main_owned_;

  std::optional<TurnRefs> tref_;

};

}  // namespace brevane_routing::graph

#include "brevane_routing/graph_nearest.inl"

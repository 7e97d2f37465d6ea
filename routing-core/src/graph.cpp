/*
 * Memory-maps a graph file, checks its 64-byte header and derives each section's position from the
 * header's counts. Once the forward rows and targets pass check_forward, later sections are taken
 * from the file when their checks pass and rebuilt otherwise: restrictions from version 3, the
 * reverse adjacency from version 4 (else built by counting sort), the main strongly connected
 * component bitset from version 5 (else found by two breadth-first searches) and turn references
 * in version 6. It also maps class and country codes to names and finds a query point's grid cell.
 */
#include "brevane_routing/graph.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "support/log.hpp"
#include "support/text.hpp"

namespace brevane_routing::graph {

namespace {

// Indexed by the road class code stored in each edge; road_class_name gives nullopt for any code
// at or past the table's end.
constexpr std::array<std::string_view, kRoadClassCount> kClassNames = {
    "motorway",  "motorway_link", "trunk",          "trunk_link",  "primary",
    "primary_link", "secondary", "secondary_link", "tertiary",    "tertiary_link",
    "unclassified", "residential", "service",       "living_street"};

// Two-letter country codes, in the order the lookups below index them.
constexpr std::array<std::string_view, kCountryCount> kCountries = {
    "AT", "BE", "CH", "CZ", "DE", "DK", "ES", "FI", "FR", "GB", "HR", "HU", "IE", "IT", "LU", "NL",
    "NO", "PL", "PT", "RO", "SE", "SI", "SK", "BA", "BG", "GR", "LT", "LV", "EE", "RS", "ME", "MK",
    "AL", "XK", "BY", "UA", "MD", "AD", "MC", "LI", "SM", "VA", "MT", "CY", "IS", "TR"};

constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Saturating add: an overflowing section offset becomes the maximum, which the truncation check in
// open then rejects instead of letting a wrapped, small offset pass.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kU64Max : r;
}
// Saturating multiply, used with sat_add on header-derived counts so that no offset can wrap.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kU64Max : r;
}

// True when [pos, pos + size) lies inside a file of length len, without wrapping.
bool fits(std::uint64_t pos, std::uint64_t size, std::uint64_t len) { return pos <= len && size <= len - pos; }

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1000.0;
}

// K ÷ n × 100 with one decimal; a graph without nodes gives NaN, spelled as such.
std::string percent(std::uint64_t k, std::uint32_t n) {
  // Example: k = 3 and n = 4 give 75.0; with n = 0 and k = 0 the division is 0 / 0, which is NaN.
  const double p = static_cast<double>(k) / static_cast<double>(n) * 100.0;
  if (std::isnan(p)) return "NaN";
  return fmt::format("{:.1f}", p);
}

// Great-circle distance from q to the nearest of the box's four sides. Each side is measured where
// q's other coordinate, clamped into the box, meets it, so for q inside the box this is how far q
// is from leaving it.
double boundary_dist(const nearest_detail::QueryPoint& q, double lat_min, double lat_max, double lon_min,
                     double lon_max) {
  const double latc = nearest_detail::clamp_to(q.lat, lat_min, lat_max);
  const double lonc = nearest_detail::clamp_to(q.lon, lon_min, lon_max);
  const double d1 = q.haversine_m(lat_min, lonc);
  const double d2 = q.haversine_m(lat_max, lonc);
  const double d3 = q.haversine_m(latc, lon_min);
  const double d4 = q.haversine_m(latc, lon_max);
  return std::fmin(std::fmin(std::fmin(d1, d2), d3), d4);
}

}  // namespace

std::optional<std::string_view> road_class_name(std::uint8_t code) {
  if (code < kClassNames.size()) return kClassNames[code];
  return std::nullopt;
}

std::optional<std::string_view> country_name(std::uint8_t code) {
  // Code c names entry c - 1: stored code 0 means no country, 1 gives the first entry, and codes
  // past the table give nullopt.
  if (code >= 1 && code <= kCountries.size()) return kCountries[code - 1];
  return std::nullopt;
}

std::optional<std::uint8_t> country_code_to_bit(std::string_view code) {
  // Only exactly two-character codes are looked up; the result is the zero-based position in the
  // table, so the first entry gives 0.
  if (code.size() != 2) return std::nullopt;
  for (std::size_t i = 0; i < kCountries.size(); ++i) {
    if (kCountries[i] == code) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

EdgeView MappedGraph::edge(std::uint32_t i) const {
  const EdgeCostFields f = cost_fields(i);
  EdgeView v;
  v.target = edge_target(i);
  v.class_code = f.class_code;
  v.maxspeed_kmh = f.maxspeed_kmh;
  v.country_code = f.country_code;
  v.class_name = road_class_name(f.class_code);
  v.country = country_name(f.country_code);
  v.toll = f.toll();
  v.flag_bit1 = (f.flags & 0x02) != 0;
  v.flag_bit2 = (f.flags & 0x04) != 0;
  v.has_elevation = f.has_elevation();
  v.elev_from_m = f.elev_from_m();
  v.elev_to_m = f.elev_to_m();
  v.length_m = f.length_m;
  // Only 18-byte edge records, used by version 6, carry four extra bytes at offset 14; shorter
  // records give 0.
  v.extra = edge_size_ == 18 ? load<std::uint32_t>(edge_ptr(i) + 14) : 0;
  return v;
}

// Scans v's reverse row in order and returns the first incoming edge whose source has the given
// OSM id, or nullopt if none does.
std::optional<std::uint32_t> MappedGraph::incoming_edge_idx_from_source_osm(std::uint32_t v,
                                                                            std::int64_t source_osm) const {
  for (const std::uint32_t k : reverse_row(v)) {
    const ReversePair pr = reverse_pair(k);
    if (osm_id(pr.source) == source_osm) return pr.edge;
  }
  return std::nullopt;
}

std::optional<MappedGraph::QueryCell> MappedGraph::query_cell(const nearest_detail::QueryPoint& q) const {
  const double lat = q.lat;
  const double lon = q.lon;
  // A grid whose cell size or origin is not a finite number has no usable cells.
  if (!std::isfinite(cell_size_) || !std::isfinite(lat0_) || !std::isfinite(lon0_)) return std::nullopt;
  // Float-to-int conversion as the grid was built: floor, NaN to 0, saturating.
  const auto to_i32 = [](float x) -> std::int32_t {
    if (std::isnan(x)) return 0;
    // -2147483648.0f is exactly INT32_MIN as a float; values at or beyond 2^31 cannot convert, so
    // both ends clamp.
    if (x <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
    if (x >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(x);
  };
  // Example: lat0 = 40, cell size 0.5 and lat 41.3 give floor(2.6), so row 2, whose cell runs from
  // 41.0 to 41.5.
  const std::int32_t row = to_i32(std::floor((static_cast<float>(lat) - lat0_) / cell_size_));
  const std::int32_t col = to_i32(std::floor((static_cast<float>(lon) - lon0_) / cell_size_));
  // Points below the origin, or past the last row or column, lie outside the grid and have no
  // cell.
  if (row < 0 || col < 0 || static_cast<std::uint32_t>(row) >= rows_ || static_cast<std::uint32_t>(col) >= cols_) {
    return std::nullopt;
  }
  // The cell's bounds are rebuilt in double from its row and column, and the distance to its
  // nearest side is returned with them.
  const double s = static_cast<double>(cell_size_);
  const double lat_min = s * static_cast<double>(row) + static_cast<double>(lat0_);
  const double lon_min = s * static_cast<double>(col) + static_cast<double>(lon0_);
  const double b = boundary_dist(q, lat_min, lat_min + s, lon_min, lon_min + s);
  return QueryCell{row, col, b};
}

double dist_query_inside_cell_to_boundary_m(double lat, double lon, double lat_min, double lat_max,
                                            double lon_min, double lon_max) {
  return boundary_dist(nearest_detail::QueryPoint(lat, lon), lat_min, lat_max, lon_min, lon_max);
}

// ---------------------------------------------------------------------------
// Derived structures, built from a graph whose forward rows and targets are valid.

ReverseCsr build_reverse_adjacency_from_mmap(const MappedGraph& g) {
  // Counting sort by target: count each node's incoming edges, prefix-sum the counts into row
  // offsets, then place each (source, edge) pair at its row's cursor. Example: targets 2, 0, 2
  // with n = 3 give counts 1, 0, 2 and offsets 0, 1, 1, 3.
  const std::uint32_t n = g.node_count();
  const std::uint32_t e = g.edge_count();
  ReverseCsr out;
  std::vector<std::uint32_t> counts(n, 0);
  for (std::uint32_t j = 0; j < e; ++j) counts[g.edge_target(j)] += 1;
  out.offsets.resize(std::size_t{n} + 1);
  out.offsets[0] = 0;
  for (std::uint32_t v = 0; v < n; ++v) out.offsets[v + 1] = out.offsets[v] + counts[v];
  std::vector<std::uint32_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
  counts = {};
  out.pairs.resize(e);
  // Sources are walked in ascending order, so each reverse row comes out sorted by source node.
  for (std::uint32_t u = 0; u < n; ++u) {
    for (const std::uint32_t j : g.out_edges(u)) {
      const std::uint32_t v = g.edge_target(j);
      out.pairs[cursor[v]++] = ReversePair{u, j};
    }
  }
  return out;
}

std::vector<std::uint8_t> compute_main_component_from_mmap(const MappedGraph& g) {
  const std::uint32_t n = g.node_count();
  if (n == 0) return {};
  support::log::info(kLogTarget, "Computing main strongly connected component...");
  const auto start = std::chrono::steady_clock::now();

  // The seed is the node with the largest out-degree; because of >=, ties go to the highest index.
  // The component returned is the seed's.
  std::uint32_t seed = 0;
  std::uint32_t best_deg = g.out_degree(0);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t d = g.out_degree(i);
    if (d >= best_deg) {
      best_deg = d;
      seed = i;
    }
  }

  // Both searches share this queue. Each node is queued at most once per search, so n slots
  // suffice, and tail ends as the number of nodes reached.
  std::vector<std::uint32_t> queue(n);
  const auto bfs = [&](std::vector<std::uint8_t>& reached, auto&& for_each_next) {
    std::size_t head = 0;
    std::size_t tail = 0;
    reached[seed] = 1;
    queue[tail++] = seed;
    while (head < tail) {
      const std::uint32_t u = queue[head++];
      for_each_next(u, [&](std::uint32_t w) {
        if (!reached[w]) {
          reached[w] = 1;
          queue[tail++] = w;
        }
      });
    }
    return static_cast<std::uint32_t>(tail);
  };

  std::vector<std::uint8_t> fwd(n, 0);
  // The forward search marks the nodes the seed reaches; the backward search, over reverse rows,
  // marks the nodes that reach the seed.
  const std::uint32_t fwd_reach = bfs(fwd, [&](std::uint32_t u, auto&& visit) {
    for (const std::uint32_t j : g.out_edges(u)) visit(g.edge_target(j));
  });
  std::vector<std::uint8_t> bwd(n, 0);
  const std::uint32_t bwd_reach = bfs(bwd, [&](std::uint32_t u, auto&& visit) {
    for (const std::uint32_t k : g.reverse_row(u)) visit(g.reverse_pair(k).source);
  });

  std::uint64_t members = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    // A node both reaches the seed and is reached from it exactly when it lies in the seed's
    // strongly connected component. fwd is reused to hold that result, one byte (0 or 1) per node.
    fwd[i] = static_cast<std::uint8_t>(fwd[i] & bwd[i]);
    members += fwd[i];
  }
  support::log::info(kLogTarget, "Main SCC: {} nodes ({}%), fwd-reach={}, bwd-reach={}, computed in {:.1f}ms",
                     members, percent(members, n), fwd_reach, bwd_reach, elapsed_ms(start));
  return fwd;
}

// Accepts an embedded reverse section only under these conditions: it carries the 'RCSR' tag and
// node and edge counts equal to the graph's. Its 12 header bytes, n + 1 four-byte offsets and e
// eight-byte pairs must fit in the file, and its last offset must equal e.
bool validate_embedded_rcsr(const std::uint8_t* file, std::uint64_t len, std::uint64_t offset, std::uint32_t n,
                            std::uint32_t e) {
  if (!fits(offset, 12, len)) return false;
  const std::uint8_t* p = file + offset;
  if (std::memcmp(p, "RCSR", 4) != 0) return false;
  if (load<std::uint32_t>(p + 4) != n || load<std::uint32_t>(p + 8) != e) return false;
  const std::uint64_t size = 16 + 4 * std::uint64_t{n} + 8 * std::uint64_t{e};
  if (!fits(offset, size, len)) return false;
  return load<std::uint32_t>(p + 12 + 4 * std::uint64_t{n}) == e;
}

// The bitset header holds the 'MCCM' tag, the node count and a byte count of one bit per node
// rounded up (n = 10 gives 2 bytes). Returns where the bits begin, once they fit in the file.
std::optional<std::uint64_t> mccm_bitset_base_if_valid(const std::uint8_t* file, std::uint64_t len,
                                                       std::uint64_t pos, std::uint32_t n) {
  if (!fits(pos, 12, len)) return std::nullopt;
  const std::uint8_t* p = file + pos;
  const std::uint64_t bytes = (std::uint64_t{n} + 7) / 8;
  if (std::memcmp(p, "MCCM", 4) != 0 || load<std::uint32_t>(p + 4) != n || load<std::uint32_t>(p + 8) != bytes) {
    return std::nullopt;
  }
  if (!fits(pos + 12, bytes, len)) return std::nullopt;
  return pos + 12;
}

// Turn references follow the component bitset, so the bitset header is checked again to locate
// them. The section holds the 'TREF' tag, a count c, then c + 1 offsets whose last gives the
// payload's size, then the payload. The result records where the offsets and the payload start,
// and c.
std::optional<TurnRefs> parse_tref_after_mccm(const std::uint8_t* file, std::uint64_t len, std::uint64_t pos,
                                              std::uint32_t n) {
  if (!fits(pos, 12, len)) return std::nullopt;
  const std::uint8_t* p = file + pos;
  const std::uint64_t bytes = (std::uint64_t{n} + 7) / 8;
  if (std::memcmp(p, "MCCM", 4) != 0 || load<std::uint32_t>(p + 4) != n || load<std::uint32_t>(p + 8) != bytes) {
    return std::nullopt;
  }
  const std::uint64_t t = pos + 12 + bytes;  // pos + 12 ≤ len, bytes < 2^30: no wrap
  if (!fits(t, 8, len)) return std::nullopt;
  if (std::memcmp(file + t, "TREF", 4) != 0) return std::nullopt;
  const std::uint32_t c = load<std::uint32_t>(file + t + 4);
  const std::uint64_t offsets_end = t + 12 + 4 * std::uint64_t{c};
  if (offsets_end > len) return std::nullopt;  // t ≤ len: no wrap
  const std::uint32_t payload = load<std::uint32_t>(file + t + 8 + 4 * std::uint64_t{c});
  if (!fits(offsets_end, payload, len)) return std::nullopt;
  return TurnRefs{t + 8, offsets_end, c};
}

namespace {

// The checks that make every accessor of the forward graph safe: rows inside the
// edge table and never running backwards, targets below n. One pass over each table.
support::Status check_forward(const MappedGraph& g) {
  const std::uint32_t n = g.node_count();
  const std::uint32_t e = g.edge_count();
  // out_edges(i) reads first_edge(i) and first_edge(i + 1) (or e for the last node).
  for (std::uint32_t i = 0; i < n; ++i) {
    const IndexRange row = g.out_edges(i);
    if (row.first > row.last || row.last > e) {
      return support::Error(fmt::format(
          "Graph file corrupt: out-edge row of node {} runs from edge {} to {}, outside the {} edges of the file", i,
          row.first, row.last, e));
    }
  }
  for (std::uint32_t j = 0; j < e; ++j) {
    const std::uint32_t t = g.edge_target(j);
    if (t >= n) {
      return support::Error(
          fmt::format("Graph file corrupt: edge {} ends at node {}, but the file has {} nodes", j, t, n));
    }
  }
  return {};
}

// The limits users of an embedded reverse section rely on: rows that never run
// backwards and stay within the pairs, sources below n, edge indices below e.
bool embedded_rcsr_within_limits(const MappedGraph& g) {
  // Reads through reverse_row and reverse_pair, so open must point the reverse accessors at the
  // embedded section before calling this.
  const std::uint32_t n = g.node_count();
  const std::uint32_t e = g.edge_count();
  for (std::uint32_t v = 0; v < n; ++v) {
    const IndexRange row = g.reverse_row(v);
    if (row.first > row.last || row.last > e) return false;
  }
  for (std::uint32_t k = 0; k < e; ++k) {
    const ReversePair pr = g.reverse_pair(k);
    if (pr.source >= n || pr.edge >= e) return false;
  }
  return true;
}

// The header gives the payload offset at byte 40 and the expected pair and triple counts at 48 and
// 52. The payload holds a pair count with 8-byte pairs of two edge indices, then a triple count
// with 24-byte triples of three 64-bit ids. Failures only log, and the graph opens with what was
// read.
void load_restrictions(const std::uint8_t* file, std::uint64_t len, std::uint64_t base_end, const std::string& path,
                       std::vector<RestrictionPair>& pairs, std::vector<RestrictionTriple>& triples) {
  const std::uint64_t o = load<std::uint64_t>(file + 40);
  const std::uint32_t hp = load<std::uint32_t>(file + 48);
  const std::uint32_t ht = load<std::uint32_t>(file + 52);
  // The payload must start at or after the base sections and inside the file; otherwise both lists
  // stay empty.
  if (o < base_end || o >= len) {
    support::log::warn(kLogTarget,
                       "V3 graph {}: restriction_payload_offset {} invalid (base_file_end={}, len={}); header lists {} "
                       "pairs + {} triples \u2014 turn restrictions were NOT loaded (routing behaves like unrestricted)",
                       path, o, base_end, len, hp, ht);
    return;
  }
  std::uint64_t cur = o;
  // An early return keeps whatever was read. Truncated pairs leave both lists empty, while
  // truncated triples leave the pairs loaded.
  [&] {
    if (!fits(cur, 4, len)) return;
    const std::uint32_t p_count = load<std::uint32_t>(file + cur);
    cur += 4;
    const std::uint64_t pair_bytes = 8 * std::uint64_t{p_count};
    if (!fits(cur, pair_bytes, len)) {
      support::log::warn(kLogTarget, "V3 graph {}: restriction pairs truncated at offset {} (expected {} bytes past count)",
                         path, cur, pair_bytes);
      return;
    }
    pairs.resize(p_count);
    for (std::uint32_t i = 0; i < p_count; ++i) {
      pairs[i] = RestrictionPair{load<std::uint32_t>(file + cur + 8 * std::uint64_t{i}),
                                 load<std::uint32_t>(file + cur + 8 * std::uint64_t{i} + 4)};
    }
    cur += pair_bytes;
    if (!fits(cur, 4, len)) return;
    const std::uint32_t t_count = load<std::uint32_t>(file + cur);
    cur += 4;
    const std::uint64_t triple_bytes = 24 * std::uint64_t{t_count};
    if (!fits(cur, triple_bytes, len)) {
      support::log::warn(kLogTarget,
                         "V3 graph {}: restriction triples truncated at offset {} (expected {} bytes past count)", path,
                         cur, triple_bytes);
      return;
    }
    triples.resize(t_count);
    for (std::uint32_t i = 0; i < t_count; ++i) {
      const std::uint8_t* q = file + cur + 24 * std::uint64_t{i};
      triples[i] = RestrictionTriple{load<std::int64_t>(q), load<std::int64_t>(q + 8), load<std::int64_t>(q + 16)};
    }
  }();
  // Every early return from the lambda, including the silent ones, shows up here when the loaded
  // counts differ from the header's.
  if (pairs.size() != hp || triples.size() != ht) {
    support::log::warn(kLogTarget,
                       "V3 graph {}: restriction payload/header mismatch \u2014 loaded {} pairs + {} triples vs header "
                       "{} + {} (file may be corrupt or from an incompatible writer)",
                       path, pairs.size(), triples.size(), hp, ht);
  }
}

}  // namespace

// Builds key sets from the first edges of pairs_ and the via ids of triples_, so it must run after
// those are loaded.
void MappedGraph::build_restriction_filters() {
  // A pair whose first edge is not an edge of this graph never matches: no key.
  std::vector<std::uint64_t> starts;
  starts.reserve(pairs_.size());
  for (const RestrictionPair& p : pairs_) {
    if (p.from_edge < e_) starts.push_back(p.from_edge);
  }
  pair_starts_ = KeyFilter(std::move(starts));
  std::vector<std::uint64_t> vias;
  vias.reserve(triples_.size());
  for (const RestrictionTriple& t : triples_) vias.push_back(static_cast<std::uint64_t>(t.via));
  triple_vias_ = KeyFilter(std::move(vias));
}

support::Result<MappedGraph> MappedGraph::open(const std::string& path) {
  // Messages show the path with U+FFFD for bytes that are not UTF-8.
  const std::string shown = support::text::utf8_lossy(path);
  const int fd = support::MappedFile::open_for_mapping(path);
  if (fd < 0) return support::Error(support::os_error_text(errno)).context("Failed to open graph file: " + shown);
  auto mapped = support::MappedFile::map_regular_file(fd);
  ::close(fd);
  if (!mapped.ok()) return std::move(mapped).error().context("Failed to memory-map graph file");

  MappedGraph g;
  g.file_ = std::move(mapped).value();
  g.path_ = path;
  const std::uint8_t* f = g.file_.data();
  const std::uint64_t len = g.file_.size();

  if (len < kHeaderSize) return support::Error(fmt::format("Graph file too small for header ({} bytes)", len));
  if (std::memcmp(f, "BRVG", 4) != 0) {
    return support::Error(fmt::format("Invalid magic bytes: [{}, {}, {}, {}]", f[0], f[1], f[2], f[3]));
  }
  g.version_ = load<std::uint32_t>(f + 4);
  // Format features by version: restrictions from 3, an embedded reverse section from 4, the
  // component bitset from 5, wider node and edge records and turn references in 6.
  if (g.version_ < 1 || g.version_ > 6) {
    return support::Error(fmt::format("Unsupported graph format version: {} (expected 1\u20136)", g.version_));
  }
  g.n_ = load<std::uint32_t>(f + 8);
  g.e_ = load<std::uint32_t>(f + 12);
  g.cell_size_ = load<float>(f + 16);
  g.lat0_ = load<float>(f + 20);
  g.lon0_ = load<float>(f + 24);
  g.rows_ = load<std::uint32_t>(f + 28);
  g.cols_ = load<std::uint32_t>(f + 32);
  g.long_count_ = load<std::uint32_t>(f + 36);
  g.node_size_ = g.version_ == 6 ? 16 : 12;
  g.edge_size_ = g.version_ == 6 ? 18 : 14;

  const std::uint64_t n = g.n_;
  const std::uint64_t e = g.e_;
  // Sections follow the header in this order: node records, 8-byte OSM ids, edge records, rows ×
  // cols + 1 four-byte grid entries, 4n cell-list bytes, then 4 bytes per long length. Example: n
  // = 2 in version 1 puts the ids at 88 and the edges at 104.
  const std::uint64_t osm_pos = kHeaderSize + n * g.node_size_;
  const std::uint64_t edges_pos = osm_pos + 8 * n;
  const std::uint64_t grid_pos = edges_pos + e * g.edge_size_;  // all < 2^40 so far
  // From the grid on, header-chosen sizes could overflow, so these sums saturate and a huge result
  // fails the length check below.
  const std::uint64_t cells = sat_add(sat_mul(std::uint64_t{g.rows_}, g.cols_), 1);
  const std::uint64_t cell_list_pos = sat_add(grid_pos, sat_mul(4, cells));
  const std::uint64_t long_pos = sat_add(cell_list_pos, 4 * n);
  const std::uint64_t base_end = sat_add(long_pos, 4 * std::uint64_t{g.long_count_});
  if (len < base_end) {
    return support::Error(fmt::format("Graph file truncated: {} bytes, expected at least {}", len, base_end));
  }
  g.nodes_ = f + kHeaderSize;
  g.osm_ids_ = f + osm_pos;
  g.edges_ = f + edges_pos;
  g.grid_index_ = f + grid_pos;
  g.cell_list_ = f + cell_list_pos;
  g.long_lengths_ = f + long_pos;

  if (g.version_ >= 3) load_restrictions(f, len, base_end, shown, g.pairs_, g.triples_);
  // Sorted so the edge-based search can binary-search the lists and take a state's pairs as a
  // prefix range by first edge.
  std::sort(g.pairs_.begin(), g.pairs_.end());
  std::sort(g.triples_.begin(), g.triples_.end());

  support::log::info(kLogTarget,
                     "Opened graph: {} nodes, {} edges, {}x{} grid, {} restriction pairs, {} OSM triples, {:.1f} MB",
                     g.n_, g.e_, g.rows_, g.cols_, g.pairs_.size(), g.triples_.size(),
                     static_cast<double>(len) / 1048576.0);

  // Every later step, and every caller, walks the rows and follows the targets.
  TORVO_TRY_VOID(check_forward(g));
  g.build_restriction_filters();

  // Byte 56 holds the reverse section's offset from version 4 onwards; 0 means none is embedded.
  const std::uint64_t rev_off = g.version_ >= 4 ? load<std::uint64_t>(f + 56) : 0;
  bool rev_embedded = false;
  if (rev_off != 0) {
    if (validate_embedded_rcsr(f, len, rev_off, g.n_, g.e_)) {
      // The offsets start past the 12 header bytes, and the pairs follow the n + 1 offsets at 16 +
      // 4n. These pointers must be set before the limits check, which reads through them.
      g.rev_offsets_ = f + rev_off + 12;
      g.rev_pairs_ = f + rev_off + 16 + 4 * n;
      rev_embedded = embedded_rcsr_within_limits(g);
    }
    if (rev_embedded) {
      support::log::info(kLogTarget, "Reverse CSR: mmap-backed at offset {} (zero-copy, {} edges)", rev_off, g.e_);
    } else {
      support::log::warn(kLogTarget, "V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR",
                         rev_off);
    }
  }
  if (!rev_embedded) {
    support::log::info(kLogTarget, "Building reverse adjacency ({} edges)...", g.e_);
    const auto start = std::chrono::steady_clock::now();
    // A rejected or absent section is replaced by arrays the graph owns, and the reverse accessors
    // are re-pointed at their data.
    g.rev_owned_ = build_reverse_adjacency_from_mmap(g);
    g.rev_offsets_ = reinterpret_cast<const std::uint8_t*>(g.rev_owned_.offsets.data());
    g.rev_pairs_ = reinterpret_cast<const std::uint8_t*>(g.rev_owned_.pairs.data());
    support::log::info(kLogTarget, "Reverse adjacency built in {:.1f}ms", elapsed_ms(start));
  }

  // The bitset is expected right after the reverse section, which takes 16 + 4n + 8e bytes. This
  // holds even when that section was rejected, and the sum saturates for a huge offset.
  const std::uint64_t mccm_pos = sat_add(rev_off, 16 + 4 * n + 8 * e);
  bool main_embedded = false;
  if (g.version_ >= 5 && rev_off != 0) {
    if (auto bits = mccm_bitset_base_if_valid(f, len, mccm_pos, g.n_)) {
      main_embedded = true;
      g.mccm_bits_ = f + *bits;
      std::uint64_t members = 0;
      // Counts whole bytes first, then only the low n mod 8 bits of the last byte. Example: n = 10
      // counts byte 0 fully and the two low bits of byte 1.
      const std::uint64_t full = n / 8;
      for (std::uint64_t b = 0; b < full; ++b) members += static_cast<unsigned>(std::popcount(g.mccm_bits_[b]));
      if (n % 8) {
        const unsigned mask = (1u << (n % 8)) - 1u;
        members += static_cast<unsigned>(std::popcount(static_cast<unsigned>(g.mccm_bits_[full] & mask)));
      }
      support::log::info(kLogTarget, "Main SCC: mmap-backed bitset at offset {} \u2014 {} nodes ({}%)", *bits, members,
                         percent(members, g.n_));
    } else {
      support::log::warn(kLogTarget, "V5 graph {}: embedded main SCC at offset {} invalid; computing at open", shown,
                         mccm_pos);
    }
  }
  if (!main_embedded) g.main_owned_ = compute_main_component_from_mmap(g);

  // Turn references are looked for only in version 6 with a reverse offset, and only when the
  // bitset header before them checks out.
  if (g.version_ == 6 && rev_off != 0) g.tref_ = parse_tref_after_mccm(f, len, mccm_pos, g.n_);
  return g;
}

}  // namespace brevane_routing::graph

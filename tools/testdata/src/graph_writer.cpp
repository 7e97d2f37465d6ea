/*
 * Serialises a graph assembled in GraphBuilder into a binary image. The image holds a 64-byte
 * header, node records, OSM ids, edges grouped by source, a spatial grid and long edge lengths;
 * depending on version and options, restriction, RCSR reverse-adjacency, MCCM component and TREF
 * sections and raw trailing bytes follow. write_graph is a single template over a byte sink, so
 * build() yields an in-memory GraphImage that records the section offsets, while write() streams
 * the same bytes to a buffered file. WriteOptions fields and the builder's override vectors
 * replace computed header values or sections.
 */
#include "testdata/graph_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

namespace testdata {

namespace {

// country_byte returns a code's position plus one ("AT" gives 1, "BE" gives 2) and 0 for anything
// not listed, so appending keeps existing bytes while reordering changes them.
constexpr std::array<std::string_view, 46> kCountryTable = {
    "AT", "BE", "CH", "CZ", "DE", "DK", "ES", "FI", "FR", "GB", "HR", "HU", "IE", "IT", "LU", "NL",
    "NO", "PL", "PT", "RO", "SE", "SI", "SK", "BA", "BG", "GR", "LT", "LV", "EE", "RS", "ME", "MK",
    "AL", "XK", "BY", "UA", "MD", "AD", "MC", "LI", "SM", "VA", "MT", "CY", "IS", "TR"};

// Byte sinks: an in-memory image or a buffered file.
struct VectorSink {
  std::vector<std::uint8_t>& out;
  void put(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
};

struct FileSink {
  std::FILE* f;
  bool failed = false;
  int err = 0;
  void put(const void* p, std::size_t n) {
    // After the first short write every later put is ignored, so err keeps the errno of that first
    // failure.
    if (failed || n == 0) return;
    if (std::fwrite(p, 1, n, f) != n) {
      failed = true;
      err = errno;
    }
  }
};

template <class Sink, class T>
void put(Sink& s, T v) {
  s.put(&v, sizeof(T));
}

// Independent of the loader: the cell of a coordinate as the grid is defined,
// floor((value as 32-bit float − origin) ÷ size) in 32-bit floats, clamped into the grid.
std::uint32_t cell_coord(float value, float origin, float size, std::uint32_t count) {
  const float x = std::floor((value - origin) / size);
  // NaN and values below the origin fall into cell 0, and an empty axis gives 0; with origin 44.5
  // and size 0.5, the value 44.4 gives floor(-0.2) = -1 and so cell 0.
  if (!(x >= 0.0f) || count == 0) return 0;
  if (x >= static_cast<float>(count)) return count - 1;
  return static_cast<std::uint32_t>(x);
}

}  // namespace

std::uint8_t country_byte(std::string_view code) {
  for (std::size_t i = 0; i < kCountryTable.size(); ++i) {
    if (kCountryTable[i] == code) return static_cast<std::uint8_t>(i + 1);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// GraphImage

void GraphImage::put_bytes(std::uint64_t pos, std::span<const std::uint8_t> v) {
  // A write past the end first grows the image with zero bytes.
  if (pos + v.size() > bytes.size()) bytes.resize(pos + v.size(), 0);
  std::memcpy(bytes.data() + pos, v.data(), v.size());
}
void GraphImage::put_u8(std::uint64_t pos, std::uint8_t v) { put_bytes(pos, {&v, 1}); }
void GraphImage::put_u16(std::uint64_t pos, std::uint16_t v) {
  put_bytes(pos, {reinterpret_cast<const std::uint8_t*>(&v), 2});
}
void GraphImage::put_u32(std::uint64_t pos, std::uint32_t v) {
  put_bytes(pos, {reinterpret_cast<const std::uint8_t*>(&v), 4});
}
void GraphImage::put_u64(std::uint64_t pos, std::uint64_t v) {
  put_bytes(pos, {reinterpret_cast<const std::uint8_t*>(&v), 8});
}
void GraphImage::put_f32(std::uint64_t pos, float v) {
  put_bytes(pos, {reinterpret_cast<const std::uint8_t*>(&v), 4});
}
void GraphImage::truncate(std::uint64_t size) {
  // Only shrinks; a larger size leaves the image as it is.
  if (size < bytes.size()) bytes.resize(size);
}

support::Status GraphImage::write(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return support::Error(support::os_error_text(errno)).context("create " + path);
  // An empty image skips fwrite, so the file is created empty.
  const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int err = errno;
  // A failed fwrite reports its own saved errno; otherwise the error comes from fclose.
  if (std::fclose(f) != 0 || !ok) return support::Error(support::os_error_text(ok ? errno : err)).context("write " + path);
  return {};
}

// ---------------------------------------------------------------------------
// GraphBuilder

std::uint32_t GraphBuilder::add_node(double lat, double lon, std::int64_t osm_id) {
  // Coordinates are narrowed to float, as they are stored in the file; the node's last field
  // starts at 0.
  return add_node(NodeSpec{static_cast<float>(lat), static_cast<float>(lon), osm_id, 0});
}

std::uint32_t GraphBuilder::add_node(const NodeSpec& node) {
  nodes_.push_back(node);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// The returned id is a builder id; the file reorders edges by source, so edge_index gives the file
// position.
std::uint32_t GraphBuilder::add_edge(const EdgeSpec& edge) {
  edges_.push_back(edge);
  return static_cast<std::uint32_t>(edges_.size() - 1);
}

std::uint32_t GraphBuilder::add_long_length(float metres) {
  long_lengths_.push_back(metres);
  return static_cast<std::uint32_t>(long_lengths_.size() - 1);
}

// A length is kept in decimetres when it rounds into 0..65535; otherwise length_dm holds an index
// into the long-length table and the flag is set. 1234.56 m gives 12346 dm, while 7000 m (70000
// dm) or a negative length goes to the table.
void GraphBuilder::set_length_m(std::uint32_t edge_id, double metres) {
  EdgeSpec& e = edges_[edge_id];
  const double dm = std::round(metres * 10.0);
  if (dm >= 0.0 && dm <= 65535.0) {
    e.length_dm = static_cast<std::uint16_t>(dm);
    e.flags = static_cast<std::uint8_t>(e.flags & ~kFlagLongLength);
  } else {
    e.length_dm = static_cast<std::uint16_t>(add_long_length(static_cast<float>(metres)));
    e.flags = static_cast<std::uint8_t>(e.flags | kFlagLongLength);
  }
}

void GraphBuilder::add_restriction_pair(std::uint32_t from_edge, std::uint32_t to_edge) {
  // Stored and later written as given, with no translation into file order.
  pairs_.push_back({from_edge, to_edge});
}

void GraphBuilder::add_restriction_triple(std::int64_t from_osm, std::int64_t via_osm, std::int64_t to_osm) {
  triples_.push_back({from_osm, via_osm, to_osm});
}

// Counts the edges with a lower source, or the same source and a lower id, which is exactly the
// position the stable sort in write_graph assigns. With sources [1, 0, 1], edge 2 lands at index 2
// because the file order is 1, 0, 2. Each call scans every edge.
std::uint32_t GraphBuilder::edge_index(std::uint32_t id) const {
  const std::uint32_t s = edges_[id].source;
  std::uint32_t idx = 0;
  for (std::uint32_t k = 0; k < edges_.size(); ++k) {
    if (edges_[k].source < s || (edges_[k].source == s && k < id)) ++idx;
  }
  return idx;
}

// A set grid_ is returned as is. Otherwise the origin is one cell below the floored minimum, and
// rows and cols reach one cell past the maximum's cell; cell 0.5 and latitudes 45.2 to 46.1 give
// lat0 44.5 and 5 rows.
GridSpec GraphBuilder::grid() const {
  if (grid_) return *grid_;
  GridSpec g;
  g.cell_size = auto_cell_size_;
  // With no nodes only the cell size is set, and the other fields keep their defaults.
  if (nodes_.empty()) return g;
  float min_lat = nodes_[0].lat, max_lat = nodes_[0].lat, min_lon = nodes_[0].lon, max_lon = nodes_[0].lon;
  for (const auto& n : nodes_) {
    min_lat = std::min(min_lat, n.lat);
    max_lat = std::max(max_lat, n.lat);
    min_lon = std::min(min_lon, n.lon);
    max_lon = std::max(max_lon, n.lon);
  }
  const float s = g.cell_size;
  g.lat0 = std::floor(min_lat / s) * s - s;
  g.lon0 = std::floor(min_lon / s) * s - s;
  g.rows = static_cast<std::uint32_t>(std::floor((max_lat - g.lat0) / s)) + 2;
  g.cols = static_cast<std::uint32_t>(std::floor((max_lon - g.lon0) / s)) + 2;
  return g;
}

// Serialises the builder's graph. Positions are computed first so the header can
// point at the optional sections behind the base sections.
template <class Sink>
void write_graph(const GraphBuilder& b, const WriteOptions& o, Sink& sink, GraphLayout& lay) {
  const std::uint32_t v = o.version;
  const bool v6 = v == 6;
  const std::uint64_t n = b.nodes_.size();

  // Edges grouped by source (stable): order[k] is the builder id of file edge k.
  std::vector<std::uint32_t> order(b.edges_.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // stable_sort keeps builder order among edges with the same source, which is the order
  // edge_index reproduces.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t x, std::uint32_t y) { return b.edges_[x].source < b.edges_[y].source; });
  const std::uint64_t e = order.size();

  // first[i] is the file index of the first edge whose source is at least i; sources 0, 0, 2 give
  // first = 0, 2, 2, so node 1 has no edges.
  std::vector<std::uint32_t> first(n, 0);
  {
    std::uint32_t k = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      while (k < e && b.edges_[order[k]].source < i) ++k;
      first[i] = k;
    }
  }
  // The override replaces only the entries it has, and the remaining nodes keep their computed
  // values.
  if (b.first_edge_override_) {
    for (std::size_t i = 0; i < n && i < b.first_edge_override_->size(); ++i) first[i] = (*b.first_edge_override_)[i];
  }

  const GridSpec grid = b.grid();
  const std::uint64_t cells = std::uint64_t{grid.rows} * grid.cols;
  std::vector<std::uint32_t> grid_index;
  std::vector<std::uint32_t> cell_list;
  // When both overrides are set, the bucketing is skipped; when only one is set, it replaces its
  // computed array afterwards.
  if (b.grid_index_override_ && b.cell_list_override_) {
    grid_index = *b.grid_index_override_;
    cell_list = *b.cell_list_override_;
  } else {
    std::vector<std::uint64_t> cell_of(n);
    // A counting sort counts nodes per cell and turns the counts into prefix sums in grid_index
    // (cells + 1 entries). It then scatters node ids in ascending order, so cells 1, 0, 1 for
    // nodes 0, 1, 2 give grid_index 0, 1, 3 and cell_list 1, 0, 2.
    std::vector<std::uint32_t> count(cells + 1, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint64_t r = cell_coord(b.nodes_[i].lat, grid.lat0, grid.cell_size, grid.rows);
      const std::uint64_t c = cell_coord(b.nodes_[i].lon, grid.lon0, grid.cell_size, grid.cols);
      cell_of[i] = cells == 0 ? 0 : r * grid.cols + c;
      if (cells) ++count[cell_of[i]];
    }
    grid_index.assign(cells + 1, 0);
    for (std::uint64_t k = 0; k < cells; ++k) grid_index[k + 1] = grid_index[k] + count[k];
    cell_list.assign(n, 0);
    std::vector<std::uint32_t> cursor(grid_index.begin(), grid_index.end());
    if (cells) {
      for (std::uint32_t i = 0; i < n; ++i) cell_list[cursor[cell_of[i]]++] = i;
    }
    if (b.grid_index_override_) grid_index = *b.grid_index_override_;
    if (b.cell_list_override_) cell_list = *b.cell_list_override_;
  }

  // Layout.
  lay = GraphLayout{};
  // These sizes must match what the record loops below emit: lat, lon and first edge are 12 bytes,
  // and version 6 adds a 4-byte field.
  lay.node_size = v6 ? 16 : 12;
  lay.edge_size = v6 ? 18 : 14;
  // The header is 64 bytes: 40 bytes of fields from the magic to the long-length count, then a
  // 24-byte tail.
  lay.nodes = 64;
  lay.osm_ids = lay.nodes + n * lay.node_size;
  lay.edges = lay.osm_ids + 8 * n;
  lay.grid_index = lay.edges + e * lay.edge_size;
  lay.cell_list = lay.grid_index + 4 * grid_index.size();
  lay.long_lengths = lay.cell_list + 4 * cell_list.size();
  lay.base_end = lay.long_lengths + 4 * b.long_lengths_.size();
  std::uint64_t pos = lay.base_end;
  const bool w_restr = v >= 3 && o.restrictions;
  const bool w_rcsr = v >= 4 && o.rcsr;
  // Each optional section requires the one before it: MCCM is written only with RCSR, and TREF
  // only with MCCM at version 6.
  const bool w_mccm = w_rcsr && v >= 5 && o.mccm;
  const bool w_tref = w_mccm && v6 && o.tref;
  if (w_restr) {
    lay.restrictions = pos;
    // The section holds the pair count, 8 bytes per pair of 32-bit edge ids, the triple count, and
    // 24 bytes per triple of 64-bit OSM ids.
    pos += 4 + 8 * b.pairs_.size() + 4 + 24 * b.triples_.size();
  }
  if (w_rcsr) {
    lay.rcsr = pos;
    // The tag, node count, edge count and final offset take 16 bytes, followed by one offset per
    // node and one (source, edge) pair per edge.
    pos += 16 + 4 * n + 8 * e;
  }
  if (w_mccm) {
    lay.mccm = pos;
    // The tag, node count and byte count take 12 bytes, followed by one bit per node rounded up to
    // whole bytes.
    pos += 12 + (n + 7) / 8;
  }
  std::uint64_t tref_payload = 0;
  for (const auto& t : o.tref_entries) tref_payload += t.size();
  if (w_tref) {
    lay.tref = pos;
    // The tag, entry count and leading zero offset take 12 bytes, followed by one end offset per
    // entry and the concatenated payloads.
    pos += 12 + 4 * o.tref_entries.size() + tref_payload;
  }
  pos += o.trailing.size();
  lay.end = pos;

  // Header.
  const std::array<std::uint8_t, 4> magic = o.magic.value_or(std::array<std::uint8_t, 4>{'B', 'R', 'V', 'G'});
  sink.put(magic.data(), 4);
  put(sink, v);
  put(sink, o.header_node_count.value_or(static_cast<std::uint32_t>(n)));
  put(sink, o.header_edge_count.value_or(static_cast<std::uint32_t>(e)));
  put(sink, grid.cell_size);
  put(sink, grid.lat0);
  put(sink, grid.lon0);
  put(sink, grid.rows);
  put(sink, grid.cols);
  put(sink, static_cast<std::uint32_t>(b.long_lengths_.size()));
  std::array<std::uint8_t, 24> tail;
  // Tail bytes that have no meaning at the given version keep ignored_header_fill: all 24 below
  // version 3, and the last 8 at version 3.
  tail.fill(o.ignored_header_fill);
  if (v >= 3) {
    // Each value defaults to the computed section position or count, but a value from the options
    // is written instead whenever one is given.
    const std::uint64_t ro = o.restriction_offset.value_or(lay.restrictions);
    const std::uint32_t hp = o.header_pairs.value_or(static_cast<std::uint32_t>(b.pairs_.size()));
    const std::uint32_t ht = o.header_triples.value_or(static_cast<std::uint32_t>(b.triples_.size()));
    std::memcpy(tail.data(), &ro, 8);
    std::memcpy(tail.data() + 8, &hp, 4);
    std::memcpy(tail.data() + 12, &ht, 4);
  }
  if (v >= 4) {
    const std::uint64_t rev = o.reverse_offset.value_or(lay.rcsr);
    std::memcpy(tail.data() + 16, &rev, 8);
  }
  sink.put(tail.data(), tail.size());

  // Nodes and identifiers.
  for (std::uint32_t i = 0; i < n; ++i) {
    put(sink, b.nodes_[i].lat);
    put(sink, b.nodes_[i].lon);
    put(sink, first[i]);
    if (v6) put(sink, b.nodes_[i].v6_spare);
  }
  for (std::uint32_t i = 0; i < n; ++i) put(sink, b.nodes_[i].osm_id);

  // Edges.
  for (std::uint64_t k = 0; k < e; ++k) {
    // Edges are emitted through order, so file index k is the k-th edge in the source-sorted
    // order.
    const EdgeSpec& ed = b.edges_[order[k]];
    put(sink, ed.target);
    put(sink, ed.length_dm);
    put(sink, ed.road_class);
    put(sink, ed.maxspeed_kmh);
    put(sink, ed.flags);
    put(sink, ed.country);
    put(sink, ed.elev_from_dm);
    put(sink, ed.elev_to_dm);
    if (v6) put(sink, ed.extra);
  }
  for (std::uint32_t x : grid_index) put(sink, x);
  for (std::uint32_t x : cell_list) put(sink, x);
  for (float x : b.long_lengths_) put(sink, x);

  if (w_restr) {
    put(sink, static_cast<std::uint32_t>(b.pairs_.size()));
    for (const auto& p : b.pairs_) {
      put(sink, p[0]);
      put(sink, p[1]);
    }
    put(sink, static_cast<std::uint32_t>(b.triples_.size()));
    for (const auto& t : b.triples_) {
      put(sink, t[0]);
      put(sink, t[1]);
      put(sink, t[2]);
    }
  }

  // Reverse rows: by target, then by source, then by edge index (file edge order).
  std::vector<std::uint32_t> rev_offsets;
  std::vector<std::array<std::uint32_t, 2>> rev_pairs;
  // Edges whose target is not a node index are left out of the reverse rows.
  const auto valid_target = [&](std::uint64_t k) { return b.edges_[order[k]].target < n; };
  if (w_rcsr || (w_mccm && !o.main_component)) {
    rev_offsets.assign(n + 1, 0);
    for (std::uint64_t k = 0; k < e; ++k) {
      if (valid_target(k)) ++rev_offsets[b.edges_[order[k]].target + 1];
    }
    for (std::uint64_t i = 0; i < n; ++i) rev_offsets[i + 1] += rev_offsets[i];
    std::vector<std::uint32_t> cursor(rev_offsets.begin(), rev_offsets.end());
    rev_pairs.assign(rev_offsets.empty() ? 0 : rev_offsets[n], {0, 0});
    // The scan runs in file order, which is sorted by source, so each target's rows come out
    // ordered by source and then by file index.
    for (std::uint64_t k = 0; k < e; ++k) {
      if (!valid_target(k)) continue;
      const EdgeSpec& ed = b.edges_[order[k]];
      rev_pairs[cursor[ed.target]++] = {ed.source, static_cast<std::uint32_t>(k)};
    }
  }
  if (w_rcsr) {
    sink.put("RCSR", 4);
    put(sink, static_cast<std::uint32_t>(n));
    put(sink, static_cast<std::uint32_t>(e));
    // The last offset is always written as e, and pair slots past those that were built are
    // written as zeros.
    for (std::uint64_t i = 0; i <= n; ++i) put(sink, i == n ? static_cast<std::uint32_t>(e) : rev_offsets[i]);
    for (std::uint64_t k = 0; k < e; ++k) {
      const auto pr = k < rev_pairs.size() ? rev_pairs[k] : std::array<std::uint32_t, 2>{0, 0};
      put(sink, pr[0]);
      put(sink, pr[1]);
    }
  }

  if (w_mccm) {
    std::vector<std::uint8_t> member;
    if (o.main_component) {
      // A given component is padded with zeros or cut down to n entries.
      member = *o.main_component;
      member.resize(n, 0);
    } else {
      // The strongly connected component of the last node of largest out-degree.
      member.assign(n, 0);
      if (n > 0) {
        // Out-degrees come from the sorted edge order, not from first, so first_edge_override_
        // does not change the component.
        std::vector<std::uint32_t> out_first(n + 1, 0);
        for (std::uint64_t k = 0; k < e; ++k) {
          if (b.edges_[order[k]].source < n) ++out_first[b.edges_[order[k]].source + 1];
        }
        for (std::uint64_t i = 0; i < n; ++i) out_first[i + 1] += out_first[i];
        std::uint32_t seed = 0;
        for (std::uint32_t i = 0; i < n; ++i) {
          // With >=, a later node of equal degree replaces the earlier one, so ties go to the
          // highest index.
          if (out_first[i + 1] - out_first[i] >= out_first[seed + 1] - out_first[seed]) seed = i;
        }
        // Breadth-first search from the seed, along out-edges when forward is set and along
        // reverse rows otherwise; nodes found in both searches reach the seed and are reached from
        // it.
        const auto reach = [&](bool forward) {
          std::vector<std::uint8_t> seen(n, 0);
          std::deque<std::uint32_t> q{seed};
          seen[seed] = 1;
          while (!q.empty()) {
            const std::uint32_t u = q.front();
            q.pop_front();
            const std::uint32_t a = forward ? out_first[u] : rev_offsets[u];
            const std::uint32_t z = forward ? out_first[u + 1] : rev_offsets[u + 1];
            for (std::uint32_t k = a; k < z; ++k) {
              const std::uint32_t w = forward ? b.edges_[order[k]].target : rev_pairs[k][0];
              if (w < n && !seen[w]) {
                seen[w] = 1;
                q.push_back(w);
              }
            }
          }
          return seen;
        };
        const auto f = reach(true);
        const auto r = reach(false);
        for (std::uint64_t i = 0; i < n; ++i) member[i] = f[i] & r[i];
      }
    }
    sink.put("MCCM", 4);
    put(sink, static_cast<std::uint32_t>(n));
    put(sink, static_cast<std::uint32_t>((n + 7) / 8));
    std::vector<std::uint8_t> bits((n + 7) / 8, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      // Node i sets bit i % 8 of byte i / 8, lowest bit first; node 10 sets bit 2 of byte 1.
      if (member[i]) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
    }
    sink.put(bits.data(), bits.size());
  }

  if (w_tref) {
    sink.put("TREF", 4);
    put(sink, static_cast<std::uint32_t>(o.tref_entries.size()));
    // The offsets are running end positions starting at 0, so entries of 3 and 5 bytes give 0, 3,
    // 8.
    std::uint32_t off = 0;
    put(sink, off);
    for (const auto& t : o.tref_entries) {
      off += static_cast<std::uint32_t>(t.size());
      put(sink, off);
    }
    for (const auto& t : o.tref_entries) sink.put(t.data(), t.size());
  }
  sink.put(o.trailing.data(), o.trailing.size());
}

GraphImage GraphBuilder::build(const WriteOptions& options) const {
  GraphImage img;
  VectorSink sink{img.bytes};
  // The layout is kept in the image, so put_* calls can patch sections at their computed offsets.
  write_graph(*this, options, sink, img.layout);
  return img;
}

support::Status GraphBuilder::write(const std::string& path, const WriteOptions& options) const {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return support::Error(support::os_error_text(errno)).context("create " + path);
  // setvbuf has to be called before any output, and the 1 MiB buffer is freed only when unique_ptr
  // leaves scope, after fclose.
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  std::setvbuf(f, buf.get(), _IOFBF, 1 << 20);
  FileSink sink{f};
  GraphLayout layout;
  write_graph(*this, options, sink, layout);
  // Closing flushes the buffer, so an error during that flush shows up here rather than in the
  // sink.
  const int close_rc = std::fclose(f);
  // A failed write is reported first, with the errno saved when that write failed.
  if (sink.failed) return support::Error(support::os_error_text(sink.err)).context("write " + path);
  if (close_rc != 0) return support::Error(support::os_error_text(errno)).context("write " + path);
  return {};
}

}  // namespace testdata

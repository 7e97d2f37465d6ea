// Writes road graph files ("BRVG", versions 1 to 6) for tests, benchmarks and the demo.
//
// Build a graph with GraphBuilder, then either write() it to a file or build() an
// in-memory image whose layout tells where each section starts, so a test can damage
// any field (put_u32 & co., truncate) before writing the bytes out.
//
//   testdata::GraphBuilder b;
//   auto a = b.add_node(48.10, 11.50, 1001);
//   auto c = b.add_node(48.11, 11.50, 1002);
//   b.add_edge({.source = a, .target = c, .length_dm = 1112, .road_class = 4});
//   b.write(path, {.version = 6});
//
// Edges may be added in any order; the file groups them by source node (stable), so
// an edge's index in the file is edge_index(id) (equal to id when edges are added in
// source order). Restriction pairs name file edge indices.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace testdata {

// Road class bytes of the format.
enum RoadClass : std::uint8_t {
  kMotorway = 0,
  kMotorwayLink = 1,
  kTrunk = 2,
  kTrunkLink = 3,
  kPrimary = 4,
  kPrimaryLink = 5,
  kSecondary = 6,
  kSecondaryLink = 7,
  kTertiary = 8,
  kTertiaryLink = 9,
  kUnclassified = 10,
  kResidential = 11,
  kService = 12,
  kLivingStreet = 13,
};

// Edge flag bits.
inline constexpr std::uint8_t kFlagToll = 1u << 0;
inline constexpr std::uint8_t kFlagBit1 = 1u << 1;
inline constexpr std::uint8_t kFlagBit2 = 1u << 2;
inline constexpr std::uint8_t kFlagElevation = 1u << 3;
inline constexpr std::uint8_t kFlagLongLength = 1u << 4;

// Country byte of a two-letter code of the format's table (1..46), 0 when unknown.
std::uint8_t country_byte(std::string_view code);

struct NodeSpec {
  float lat = 0.0f;
  float lon = 0.0f;
  std::int64_t osm_id = 0;
  std::uint32_t v6_spare = 0;  // the unused fourth word of version-6 node records
};

// One edge record, field by field as stored.
struct EdgeSpec {
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  std::uint16_t length_dm = 0;  // decimetres, or a long-length index when flags has kFlagLongLength
  std::uint8_t road_class = kResidential;
  std::uint8_t maxspeed_kmh = 0;
  std::uint8_t flags = 0;
  std::uint8_t country = 0;
  std::uint16_t elev_from_dm = 0;
  std::uint16_t elev_to_dm = 0;
  std::uint32_t extra = 0;  // version 6 only
};

struct GridSpec {
  float cell_size = 0.01f;
  float lat0 = 0.0f;
  float lon0 = 0.0f;
  std::uint32_t rows = 0;
  std::uint32_t cols = 0;
};

// Positions of the sections in a written image (0 when the section is absent).
struct GraphLayout {
  std::uint64_t nodes = 64;
  std::uint64_t osm_ids = 0;
  std::uint64_t edges = 0;
  std::uint64_t grid_index = 0;
  std::uint64_t cell_list = 0;
  std::uint64_t long_lengths = 0;
  std::uint64_t base_end = 0;
  std::uint64_t restrictions = 0;  // the pair count
  std::uint64_t rcsr = 0;
  std::uint64_t mccm = 0;
  std::uint64_t tref = 0;
  std::uint64_t end = 0;
  std::uint64_t node_size = 12;
  std::uint64_t edge_size = 14;
};

struct WriteOptions {
  std::uint32_t version = 6;
  // Optional sections; each is written only when the version has it (restrictions
  // from 3, RCSR from 4, MCCM from 5, TREF at 6).
  bool restrictions = true;
  bool rcsr = true;
  bool mccm = true;
  bool tref = true;
  // Header overrides; unset means the true value (restriction offset and reverse
  // offset point at the written sections, or 0 for a missing reverse section).
  std::optional<std::array<std::uint8_t, 4>> magic{};
  std::optional<std::uint32_t> header_node_count{};
  std::optional<std::uint32_t> header_edge_count{};
  std::optional<std::uint32_t> header_pairs{};
  std::optional<std::uint32_t> header_triples{};
  std::optional<std::uint64_t> restriction_offset{};
  std::optional<std::uint64_t> reverse_offset{};
  // Fill byte of header bytes 40..63 where the version ignores them.
  std::uint8_t ignored_header_fill = 0;
  // Section contents the writer would otherwise derive.
  std::optional<std::vector<std::uint8_t>> main_component{};  // one byte per node, 1 = member
  std::vector<std::vector<std::uint8_t>> tref_entries{};      // TREF payload entries
  // Bytes appended after the last section.
  std::vector<std::uint8_t> trailing{};
};

// An in-memory file image with helpers to damage it.
struct GraphImage {
  std::vector<std::uint8_t> bytes;
  GraphLayout layout;

  void put_u8(std::uint64_t pos, std::uint8_t v);
  void put_u16(std::uint64_t pos, std::uint16_t v);
  void put_u32(std::uint64_t pos, std::uint32_t v);
  void put_u64(std::uint64_t pos, std::uint64_t v);
  void put_f32(std::uint64_t pos, float v);
  void put_bytes(std::uint64_t pos, std::span<const std::uint8_t> v);
  void truncate(std::uint64_t size);

  support::Status write(const std::string& path) const;
};

class GraphBuilder {
 public:
  void reserve(std::size_t nodes, std::size_t edges) {
    nodes_.reserve(nodes);
    edges_.reserve(edges);
  }
  std::uint32_t add_node(double lat, double lon, std::int64_t osm_id);
  std::uint32_t add_node(const NodeSpec& node);
  // Returns the edge's id (its insertion number); see edge_index().
  std::uint32_t add_edge(const EdgeSpec& edge);
  // Adds a long-length table entry and returns its index.
  std::uint32_t add_long_length(float metres);
  // Sets the edge's length from metres: decimetres when they fit, else a new long-length entry.
  void set_length_m(std::uint32_t edge_id, double metres);

  void add_restriction_pair(std::uint32_t from_edge, std::uint32_t to_edge);
  void add_restriction_triple(std::int64_t from_osm, std::int64_t via_osm, std::int64_t to_osm);

  // The grid; unset means one covering all nodes with the given cell size.
  void set_grid(const GridSpec& grid) { grid_ = grid; }
  void set_auto_grid_cell_size(float cell_size) { auto_cell_size_ = cell_size; }
  // Raw grid index (rows × columns + 1 entries expected) and cell list (n entries expected).
  void set_grid_index(std::vector<std::uint32_t> index) { grid_index_override_ = std::move(index); }
  void set_cell_list(std::vector<std::uint32_t> list) { cell_list_override_ = std::move(list); }
  // Raw first-edge values of the node records (damage: rows past the edge table).
  void set_first_edges(std::vector<std::uint32_t> first) { first_edge_override_ = std::move(first); }

  std::uint32_t node_count() const { return static_cast<std::uint32_t>(nodes_.size()); }
  std::uint32_t edge_count() const { return static_cast<std::uint32_t>(edges_.size()); }
  NodeSpec& node(std::uint32_t i) { return nodes_[i]; }
  EdgeSpec& edge(std::uint32_t id) { return edges_[id]; }
  const std::vector<NodeSpec>& nodes() const { return nodes_; }
  const std::vector<EdgeSpec>& edges() const { return edges_; }
  // Index in the file of the edge with this id.
  std::uint32_t edge_index(std::uint32_t id) const;
  // The grid that will be written.
  GridSpec grid() const;

  GraphImage build(const WriteOptions& options = {}) const;
  // Streams the file without holding an image in memory (large graphs).
  support::Status write(const std::string& path, const WriteOptions& options = {}) const;

 private:
  std::vector<NodeSpec> nodes_;
  std::vector<EdgeSpec> edges_;
  std::vector<float> long_lengths_;
  std::vector<std::array<std::uint32_t, 2>> pairs_;
  std::vector<std::array<std::int64_t, 3>> triples_;
  std::optional<GridSpec> grid_;
  float auto_cell_size_ = 0.01f;
  std::optional<std::vector<std::uint32_t>> grid_index_override_;
  std::optional<std::vector<std::uint32_t>> cell_list_override_;
  std::optional<std::vector<std::uint32_t>> first_edge_override_;

  template <class Sink>
  friend void write_graph(const GraphBuilder& b, const WriteOptions& o, Sink& sink, GraphLayout& layout);
};

// A synthetic road network: a jittered lattice of intersections joined by two-way
// streets (some one-way), with arterial and motorway lines, several countries, toll
// motorways, elevation, speed limits and a few turn restrictions. Deterministic in seed.
struct SyntheticOptions {
  std::uint32_t rows = 60;
  std::uint32_t cols = 60;
  double lat0 = 47.0;
  double lon0 = 8.0;
  double spacing_deg = 0.005;  // about 550 m north-south
  std::uint64_t seed = 1;
  float grid_cell_size = 0.02f;
  std::int64_t first_osm_id = 1000;
  // Every motorway_every-th lattice line (the middle one of each group) is a motorway.
  std::uint32_t motorway_every = 20;
  // East-west spacing; unset: 1.5 × spacing_deg.
  std::optional<double> lon_spacing_deg{};
  // Turn restrictions. Both unset: pairs and triples at about 3 % of the junctions. A
  // count in either: exactly that many pairs and triples (an unset one counting as 0) at
  // junctions spread over the whole lattice; 0 and unset give a network without restrictions.
  std::optional<std::uint32_t> restriction_pairs{};
  std::optional<std::uint32_t> restriction_triples{};
};
GraphBuilder synthetic_network(const SyntheticOptions& options = {});

}  // namespace testdata

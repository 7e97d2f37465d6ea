/*
 * Exercises MappedGraph::open on graph files made by GraphBuilder. The tests cover header
 * rejection, per-version decoding of node and edge records, turn-restriction lists, and the
 * optional embedded reverse adjacency, main-component bit set and turn-reference sections. Most
 * tests build an image, patch bytes at fixed header offsets or at section starts taken from the
 * image's layout, write it to a temporary file and open it through the support helpers, which
 * return the result together with log lines that can be filtered by level. Fatal damage must fail
 * open with an exact message. Damage to optional sections must still leave a usable graph, an
 * exact list of WARN lines, and structures that mean the same as ones computed at open.
 */
#include "brevane_routing/graph.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "graph_test_support.hpp"

using brevane_routing::graph::MappedGraph;
using graph_test::must_open;
using graph_test::open_built;
using graph_test::open_image;
using graph_test::open_logged;
using graph_test::TempFile;
using testdata::EdgeSpec;
using testdata::GraphBuilder;
using testdata::WriteOptions;
namespace graph = brevane_routing::graph;

namespace {

// Three nodes in a cycle 0 → 1 → 2 → 0 and a fourth node 3 → 0.
GraphBuilder cycle_with_tail(bool with_tail) {
  // Every node has out-degree 1. Nodes 0–2 form a cycle, and node 3 can reach the cycle but
  // nothing reaches node 3, so the main-component tests depend on which node is picked as the
  // seed.
  GraphBuilder b;
  b.add_node(48.00, 11.00, 100);
  b.add_node(48.01, 11.00, 101);
  b.add_node(48.01, 11.01, 102);
  if (with_tail) b.add_node(48.02, 11.02, 103);
  // Edges are added in source order, so edge j leaves node j; EveryVersionReadsTheSameGraph relies
  // on this when it checks out_edges(i).first. A length_dm of 1000 means 100.0 m.
  b.add_edge({.source = 0, .target = 1, .length_dm = 1000});
  b.add_edge({.source = 1, .target = 2, .length_dm = 1000});
  b.add_edge({.source = 2, .target = 0, .length_dm = 1000});
  if (with_tail) b.add_edge({.source = 3, .target = 0, .length_dm = 1000});
  return b;
}

// Walks nodes in index order, so the result is ascending and can be compared directly with a
// literal vector.
std::vector<std::uint32_t> members(const MappedGraph& g) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < g.node_count(); ++i) {
    if (g.in_main_component(i)) out.push_back(i);
  }
  return out;
}

// Writes arbitrary bytes, including an empty vector, without going through GraphImage, so headers
// too short or malformed for the builder can still reach open. Returns the path so the call can be
// nested inside open_logged.
std::string write_raw(const TempFile& f, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(f.path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return f.path;
}

// A graph with restrictions: two nodes, two edges, pairs and triples as given.
GraphBuilder with_restrictions(const std::vector<std::array<std::uint32_t, 2>>& pairs,
                               const std::vector<std::array<std::int64_t, 3>>& triples) {
  // Uses the three-node cycle. Pairs name edge indices and triples name OSM ids, so triples over
  // 100–102 refer to the nodes' own ids.
  GraphBuilder b = cycle_with_tail(false);
  for (const auto& p : pairs) b.add_restriction_pair(p[0], p[1]);
  for (const auto& t : triples) b.add_restriction_triple(t[0], t[1], t[2]);
  return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// Header checks

TEST(GraphOpen, MissingFileCarriesTheOsError) {
  // Nothing exists at this path. The error chain holds the open message first and the OS cause
  // second.
  const std::string path = graph_test::temp_file("missing");
  auto r = MappedGraph::open(path);
  ASSERT_FALSE(r.ok());
  ASSERT_EQ(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().message(), "Failed to open graph file: " + path);
  EXPECT_EQ(r.error().chain()[1], "No such file or directory (os error 2)");
}

// A path that is not UTF-8 appears in messages with U+FFFD for each bad stretch: in
// the open error and in the restriction and main-component warnings.
TEST(GraphOpen, MessagesShowThePathsDisplayForm) {
  const std::filesystem::path dir = std::filesystem::path(graph_test::temp_file("display")).parent_path();
  const std::string stem = "graph_" + std::to_string(::getpid());
  // The raw name carries two bytes that are not valid UTF-8; the shown name is the form every
  // message must use instead.
  const std::string raw = (dir / (stem + "_\xff\xfe.bin")).string();
  const std::string shown = (dir / (stem + "_\xEF\xBF\xBD\xEF\xBF\xBD.bin")).string();

  // The file does not exist yet, so this exercises the open-error path with the undecodable name.
  auto missing = MappedGraph::open(raw);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "Failed to open graph file: " + shown);

  GraphBuilder b = with_restrictions({{0, 1}, {1, 2}, {2, 0}}, {{100, 101, 102}, {101, 102, 100}});
  auto img = b.build({.version = 5});
  const std::uint64_t len = img.bytes.size();
  // The header field at byte 40 is the one the warning reports as restriction_payload_offset;
  // pointing it at the end of the file makes it invalid, so restrictions are dropped with a
  // warning.
  img.put_u64(40, len);
  // Spoiling the first byte of the main-component section forces it to be computed at open, which
  // produces the second warning carrying the path.
  img.put_u8(img.layout.mccm, 'X');
  ASSERT_TRUE(img.write(raw).ok());
  auto r = open_logged(raw);
  // The file is removed before any assertion so a failing check cannot leave the oddly named file
  // behind.
  std::filesystem::remove(raw);
  ASSERT_TRUE(r.graph.ok()) << r.graph.error().joined();
  EXPECT_EQ(r.messages("WARN"),
            (std::vector<std::string>{
                fmt::format("V3 graph {}: restriction_payload_offset {} invalid (base_file_end={}, len={}); header "
                            "lists 3 pairs + 2 triples \u2014 turn restrictions were NOT loaded (routing behaves like "
                            "unrestricted)",
                            shown, len, img.layout.base_end, len),
                fmt::format("V5 graph {}: embedded main SCC at offset {} invalid; computing at open", shown,
                            img.layout.mccm)}));
}

// A directory opens for reading but cannot be mapped; a FIFO without a writer opens
// at once (a blocking open would wait for a writer forever) and is refused as well.
TEST(GraphOpen, PathsThatAreNotRegularFilesCannotBeMapped) {
  // The FIFO has no writer; only the regular-file check can refuse it, since its OS error is not
  // the cause reported.
  TempFile fifo("fifo");
  ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* cause;
  } cases[] = {
      {std::filesystem::temp_directory_path().string(), "Is a directory (os error 21)"},
      {fifo.path, "not a regular file"},
  };
  // Both paths open but fail at mapping, so the chain always has the mapping message followed by
  // the specific cause.
  for (const auto& c : cases) {
    auto r = MappedGraph::open(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().chain(), (std::vector<std::string>{"Failed to memory-map graph file", c.cause})) << c.path;
  }
}

TEST(GraphOpen, HeaderErrors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  GraphBuilder empty;
  // Builds a header-only image from an empty builder with the given version and magic, so each
  // case differs from a valid file in exactly one field.
  auto header = [&](std::uint32_t version, std::array<std::uint8_t, 4> magic) {
    WriteOptions o;
    o.version = version;
    o.magic = magic;
    auto img = empty.build(o);
    return img.bytes;
  };
  const std::array<std::uint8_t, 4> brvg{'B', 'R', 'V', 'G'};
  // A valid version-2 header cut to exactly 64 bytes passes the size check for the header but
  // lacks the grid index that follows it.
  std::vector<std::uint8_t> just_header = header(2, brvg);
  just_header.resize(64);
  // One byte short of a header must be reported as too small, not as truncated.
  std::vector<std::uint8_t> sixty_three = header(2, brvg);
  sixty_three.resize(63);

  // Versions outside 1–6 are refused; magic bytes are printed as decimal values, so
  // 'B','R','V','X' appears as 66, 82, 86, 88.
  const std::vector<Case> cases = {
      {"empty file", {}, "Graph file too small for header (0 bytes)"},
      {"63 bytes", sixty_three, "Graph file too small for header (63 bytes)"},
      {"zero magic", header(2, {0, 0, 0, 0}), "Invalid magic bytes: [0, 0, 0, 0]"},
      {"other magic", header(2, {'B', 'R', 'V', 'X'}), "Invalid magic bytes: [66, 82, 86, 88]"},
      {"version 0", header(0, brvg), "Unsupported graph format version: 0 (expected 1\u20136)"},
      {"version 7", header(7, brvg), "Unsupported graph format version: 7 (expected 1\u20136)"},
      // n = e = 0, R = C = 0, L = 0 still needs one grid index entry.
      {"header only", just_header, "Graph file truncated: 64 bytes, expected at least 68"},
  };
  for (const auto& c : cases) {
    TempFile f("hdr");
    // Each case gets its own temporary file, removed when f goes out of scope.
    auto r = open_logged(write_raw(f, c.bytes));
    ASSERT_FALSE(r.graph.ok()) << c.name;
    EXPECT_EQ(r.graph.error().message(), c.message) << c.name;
    EXPECT_EQ(r.graph.error().chain().size(), 1u) << c.name;
    // Header failures log nothing: the only report is the single-entry error chain.
    EXPECT_TRUE(r.lines.empty()) << c.name;
  }
}

TEST(GraphOpen, TruncatedBaseSections) {
  GraphBuilder b = cycle_with_tail(true);
  // Adds one long-length table entry so the base sections include a non-empty table in each tested
  // version.
  b.add_long_length(9000.0f);
  for (std::uint32_t version : {1u, 3u, 6u}) {
    auto img = b.build({.version = version, .restrictions = false});
    const std::uint64_t base_end = img.layout.base_end;
    // Cutting a single byte from the base sections is fatal, and the message gives both the actual
    // size and the required size, base_end − 1 and base_end.
    img.truncate(base_end - 1);
    auto r = open_image(img);
    ASSERT_FALSE(r.graph.ok());
    EXPECT_EQ(r.graph.error().message(),
              fmt::format("Graph file truncated: {} bytes, expected at least {}", base_end - 1, base_end));
  }
}

TEST(GraphOpen, OversizedGridCountsAsTruncated) {
  GraphBuilder b = cycle_with_tail(false);
  auto img = b.build({.version = 2});
  img.put_u32(28, 0xFFFFFFFFu);  // rows
  img.put_u32(32, 0xFFFFFFFFu);  // columns: 4 × (R × C + 1) exceeds 64 bits
  auto r = open_image(img);
  ASSERT_FALSE(r.graph.ok());
  // With R = C = 0xFFFFFFFF, 4 × (R × C + 1) overflows 64 bits, and the required size is reported
  // as the largest 64-bit value. Overflow therefore cannot wrap into a small size that the file
  // would satisfy.
  EXPECT_EQ(r.graph.error().message(),
            fmt::format("Graph file truncated: {} bytes, expected at least 18446744073709551615", img.bytes.size()));
}

TEST(GraphOpen, HugeCountsAreRefusedWithoutAllocating) {
  GraphBuilder b = cycle_with_tail(false);
  auto img = b.build({.version = 6});
  // The u32 fields at bytes 8 and 12 are set to their maximum. Open must fail as truncated; only
  // the message prefix is checked because the exact required size depends on record widths.
  img.put_u32(8, 0xFFFFFFFFu);
  img.put_u32(12, 0xFFFFFFFFu);
  auto r = open_image(img);
  ASSERT_FALSE(r.graph.ok());
  EXPECT_NE(r.graph.error().message().find("Graph file truncated"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Versions and records

TEST(GraphOpen, EveryVersionReadsTheSameGraph) {
  GraphBuilder b = cycle_with_tail(true);
  // Edge 0 sets every field so each version's decoding of every field is compared.
  b.edge(0) = {.source = 0, .target = 1, .length_dm = 1234, .road_class = testdata::kPrimary, .maxspeed_kmh = 90,
               .flags = testdata::kFlagToll | testdata::kFlagBit2, .country = 5, .elev_from_dm = 5000,
               .elev_to_dm = 5200, .extra = 77};
  // The spare node field is filled so that versions which read it still report the same
  // coordinates and ids as the others.
  b.node(2).v6_spare = 0xDEADBEEF;
  b.add_restriction_pair(1, 2);
  b.add_restriction_triple(100, 101, 102);

  for (std::uint32_t version = 1; version <= 6; ++version) {
    SCOPED_TRACE(version);
    auto r = open_built(b, {.version = version});
    ASSERT_TRUE(r.graph.ok()) << r.graph.error().joined();
    const MappedGraph& g = *r.graph;
    EXPECT_EQ(g.version(), version);
    ASSERT_EQ(g.node_count(), 4u);
    ASSERT_EQ(g.edge_count(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(g.node_lat(i), b.nodes()[i].lat);
      EXPECT_EQ(g.node_lon(i), b.nodes()[i].lon);
      EXPECT_EQ(g.osm_id(i), 100 + static_cast<std::int64_t>(i));
      EXPECT_EQ(g.out_degree(i), 1u);
      // One edge per node in source order means node i's row starts at edge i.
      EXPECT_EQ(g.out_edges(i).first, i);
    }
    const graph::EdgeView e = g.edge(0);
    EXPECT_EQ(e.target, 1u);
    // Lengths are stored in decimetres: 1234 dm reads as 123.4 m. Country byte 5 decodes to "DE".
    EXPECT_EQ(e.length_m, 123.4f);
    EXPECT_EQ(e.class_name, std::optional<std::string_view>("primary"));
    EXPECT_EQ(e.country, std::optional<std::string_view>("DE"));
    EXPECT_EQ(e.maxspeed_kmh, 90);
    EXPECT_TRUE(e.toll);
    EXPECT_FALSE(e.flag_bit1);
    EXPECT_TRUE(e.flag_bit2);
    // The elevation flag is unset, yet elevations are still decoded: 5000 dm and 5200 dm read as
    // 500.0 m and 520.0 m.
    EXPECT_FALSE(e.has_elevation);
    EXPECT_EQ(e.elev_from_m, 500.0f);
    EXPECT_EQ(e.elev_to_m, 520.0f);
    // The extra field exists only in version 6; older versions report 0.
    EXPECT_EQ(e.extra, version == 6 ? 77u : 0u);

    // Restrictions exist from version 3; embedded sections from 4 (RCSR) and 5 (MCCM).
    EXPECT_EQ(g.restriction_pairs().size(), version >= 3 ? 1u : 0u);
    EXPECT_EQ(g.restriction_triples().size(), version >= 3 ? 1u : 0u);
    EXPECT_EQ(g.reverse_is_embedded(), version >= 4);
    EXPECT_EQ(g.main_component_is_embedded(), version >= 5);
    EXPECT_EQ(g.turn_refs().has_value(), version == 6);
    // All out-degrees are 1, so the seed is the last node, 3, whose strongly connected component
    // is only itself.
    EXPECT_EQ(members(g), std::vector<std::uint32_t>{3});
    EXPECT_TRUE(r.messages("WARN").empty());
  }
}

TEST(GraphOpen, OpenedLineAndBuildLines) {
  GraphBuilder b = with_restrictions({{0, 1}, {1, 2}}, {{100, 101, 102}});
  auto img = b.build({.version = 3});
  auto r = open_image(img);
  ASSERT_TRUE(r.graph.ok());
  const auto info = r.messages("INFO");
  // Version 3 has no embedded sections, so open logs the opened line, then the reverse-adjacency
  // build pair, then the main-component pair, in that order.
  ASSERT_EQ(info.size(), 5u);
  EXPECT_EQ(info[0], fmt::format("Opened graph: 3 nodes, 3 edges, {}x{} grid, 2 restriction pairs, 1 OSM triples, "
                                 "{:.1f} MB",
                                 r.graph->grid_rows(), r.graph->grid_cols(), img.bytes.size() / 1048576.0));
  EXPECT_EQ(info[1], "Building reverse adjacency (3 edges)...");
  EXPECT_TRUE(info[2].starts_with("Reverse adjacency built in ") && info[2].ends_with("ms"));
  EXPECT_EQ(info[3], "Computing main strongly connected component...");
  EXPECT_TRUE(info[4].starts_with("Main SCC: 3 nodes (100.0%), fwd-reach=3, bwd-reach=3, computed in "));
}

TEST(GraphOpen, LongLengthTable) {
  GraphBuilder b = cycle_with_tail(false);
  // Entries get indices 0 and 1. With the long-length flag set, length_dm is read as an index into
  // this table rather than as a length.
  b.add_long_length(7000.5f);
  b.add_long_length(12345.25f);
  b.edge(0).flags = testdata::kFlagLongLength;
  b.edge(0).length_dm = 1;  // L − 1: the last entry
  b.edge(1).flags = testdata::kFlagLongLength;
  b.edge(1).length_dm = 2;  // L: out of the table
  b.edge(2).flags = testdata::kFlagLongLength;
  b.edge(2).length_dm = 0;
  for (std::uint32_t version : {2u, 6u}) {
    const MappedGraph g = must_open(b, {.version = version});
    // Index 1 gives 12345.25, index 2 is past the two entries and reads as 0, and index 0 gives
    // 7000.5, in both versions.
    EXPECT_EQ(g.long_length_count(), 2u);
    EXPECT_EQ(g.edge(0).length_m, 12345.25f);
    EXPECT_EQ(g.edge(1).length_m, 0.0f);
    EXPECT_EQ(g.edge(2).length_m, 7000.5f);
  }
}

TEST(GraphOpen, VersionOneUsesTheThreeDimensionalLength) {
  GraphBuilder b = cycle_with_tail(false);
  // 30.0 m rising by 40.0 m.
  b.edge(0) = {.source = 0, .target = 1, .length_dm = 300, .flags = testdata::kFlagElevation, .elev_from_dm = 1000,
               .elev_to_dm = 1400};
  // Edge 1 carries elevations but no elevation flag, so every version uses its stored 30.0 m.
  b.edge(1) = {.source = 1, .target = 2, .length_dm = 300, .elev_from_dm = 1000, .elev_to_dm = 1400};
  struct Case {
    std::uint32_t version;
    float with_flag;
  };
  // Version 1 turns a flagged edge into its 3-D length, √(30² + 40²) = 50.0 m; versions 2 and 5
  // keep the stored 30.0 m.
  for (const Case c : {Case{1, 50.0f}, Case{2, 30.0f}, Case{5, 30.0f}}) {
    const MappedGraph g = must_open(b, {.version = c.version});
    EXPECT_EQ(g.edge(0).length_m, c.with_flag) << c.version;
    EXPECT_TRUE(g.edge(0).has_elevation);
    EXPECT_EQ(g.edge(1).length_m, 30.0f) << c.version;  // no elevation flag: stored length
  }
}

TEST(GraphOpen, ClassAndCountryDecoding) {
  struct Case {
    std::uint8_t byte;
    std::optional<std::string_view> cls;
    std::optional<std::string_view> country;
  };
  // The samples bound each range: class names stop after byte 13, country names begin at byte 1,
  // and bytes 47 and 255 have neither.
  const Case cases[] = {
      {0, "motorway", std::nullopt}, {1, "motorway_link", "AT"}, {5, "primary_link", "DE"},
      {11, "residential", "HR"},      {13, "living_street", "IE"}, {14, std::nullopt, "IT"},
      {46, std::nullopt, "TR"},       {47, std::nullopt, std::nullopt}, {255, std::nullopt, std::nullopt},
  };
  GraphBuilder b;
  b.add_node(48.0, 11.0, 1);
  // The same byte drives both the class and the country, and each edge is a self-loop on the
  // single node.
  for (const auto& c : cases) b.add_edge({.source = 0, .target = 0, .road_class = c.byte, .country = c.byte});
  const MappedGraph g = must_open(b);
  for (std::uint32_t i = 0; i < std::size(cases); ++i) {
    const auto e = g.edge(i);
    EXPECT_EQ(e.class_name, cases[i].cls) << int(cases[i].byte);
    EXPECT_EQ(e.country, cases[i].country) << int(cases[i].byte);
    // Raw codes are reported even when there is no name for them.
    EXPECT_EQ(e.class_code, cases[i].byte);
    EXPECT_EQ(e.country_code, cases[i].byte);
  }
}

TEST(CountryCodeToBit, ExactUpperCaseCodesOnly) {
  EXPECT_EQ(graph::country_code_to_bit("AT"), std::optional<std::uint8_t>(0));
  EXPECT_EQ(graph::country_code_to_bit("DE"), std::optional<std::uint8_t>(4));
  EXPECT_EQ(graph::country_code_to_bit("XK"), std::optional<std::uint8_t>(33));
  EXPECT_EQ(graph::country_code_to_bit("TR"), std::optional<std::uint8_t>(45));
  // Only an exact two-letter upper-case code that is on the list maps to a bit; lower case, mixed
  // case, wrong length and unknown codes give nullopt.
  for (const char* bad : {"at", "A", "ATX", "", "ZZ", "De"}) {
    EXPECT_EQ(graph::country_code_to_bit(bad), std::nullopt) << bad;
  }
  // The bit is always the edge byte minus one.
  for (std::uint8_t byte = 1; byte <= 46; ++byte) {
    const auto name = graph::country_name(byte);
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(graph::country_code_to_bit(*name), std::optional<std::uint8_t>(byte - 1));
    EXPECT_EQ(testdata::country_byte(*name), byte);
  }
}

// ---------------------------------------------------------------------------
// Turn restrictions

TEST(GraphRestrictions, IgnoredHeaderBytesOfVersionTwo) {
  GraphBuilder b = with_restrictions({{0, 1}}, {});
  // Version 2 has no restrictions. Filling its ignored header bytes with a nonzero value must load
  // none and log no warning.
  auto r = open_built(b, {.version = 2, .ignored_header_fill = 0xAB});
  ASSERT_TRUE(r.graph.ok());
  EXPECT_TRUE(r.graph->restriction_pairs().empty());
  EXPECT_TRUE(r.messages("WARN").empty());
}

TEST(GraphRestrictions, SortedWithDuplicatesKept) {
  // Input is unsorted and repeats the pair {0, 2}, and the triples include negative ids.
  GraphBuilder b = with_restrictions({{2, 0}, {0, 2}, {1, 1}, {0, 2}, {0, 1}},
                                     {{5, -1, 3}, {-7, 2, 2}, {5, -1, 2}});
  for (std::uint32_t version : {3u, 6u}) {
    auto r = open_built(b, {.version = version});
    ASSERT_TRUE(r.graph.ok());
    const auto pairs = r.graph->restriction_pairs();
    // Pairs come back sorted lexicographically by (from_edge, to) with the duplicate kept, so the
    // count still equals the header's.
    const std::vector<graph::RestrictionPair> want_pairs = {{0, 1}, {0, 2}, {0, 2}, {1, 1}, {2, 0}};
    EXPECT_TRUE(std::equal(pairs.begin(), pairs.end(), want_pairs.begin(), want_pairs.end()));
    const auto triples = r.graph->restriction_triples();
    // Triples sort lexicographically with signed comparison, so −7 leads and (5, −1, 2) precedes
    // (5, −1, 3).
    const std::vector<graph::RestrictionTriple> want_triples = {{-7, 2, 2}, {5, -1, 2}, {5, -1, 3}};
    EXPECT_TRUE(std::equal(triples.begin(), triples.end(), want_triples.begin(), want_triples.end()));
    EXPECT_TRUE(r.messages("WARN").empty());
  }
}

// The filters a search consults before the lists: exactly the first edges of the pairs
// that are edges of the graph, and the nodes whose id is some triple's middle id, for
// lists with ids of every kind (out of range, negative, unsorted, repeated).
TEST(GraphRestrictions, FiltersMatchTheLists) {
  std::mt19937_64 rng(3);
  // The four configurations are: triples only, pairs only, and two larger graphs where random
  // lists are long enough to hit real edges and nodes.
  for (const auto& [n, pairs, triples] : {std::array{3, 0, 5}, {3, 4, 0}, {1500, 700, 2500}, {4000, 6000, 9000}}) {
    GraphBuilder b;
    std::uniform_int_distribution<std::int64_t> id(-50, 3 * n);
    std::uniform_int_distribution<int> pct(0, 99);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      // About one id in ten is random in [−50, 3n], so ids can repeat or be negative; the rest are
      // unique.
      ids.push_back(pct(rng) < 10 ? id(rng) : 1000 + i);  // some ids repeat, some are negative
      b.add_node(48.0 + i * 1e-4, 11.0, ids.back());
    }
    for (int i = 0; i < n; ++i) {
      // A ring, so there are exactly n edges and edge i leaves node i.
      b.add_edge({.source = static_cast<std::uint32_t>(i), .target = static_cast<std::uint32_t>((i + 1) % n),
                  .length_dm = 10});
    }
    // Edge indices run to n + 5, so some pairs name edges that do not exist.
    std::uniform_int_distribution<std::uint32_t> edge(0, n + 5);  // a few past the last edge
    std::uniform_int_distribution<int> node(0, n - 1);
    // Every seventh pair starts at 0xFFFFFFFF, far past any edge.
    for (int k = 0; k < pairs; ++k) b.add_restriction_pair(k % 7 == 0 ? 0xFFFFFFFFu : edge(rng), edge(rng));
    for (int k = 0; k < triples; ++k) {
      // Roughly 30% of triples use a real node id as the middle id, and the others use random ids
      // that may or may not match.
      b.add_restriction_triple(id(rng), pct(rng) < 30 ? ids[node(rng)] : id(rng), id(rng));
    }
    auto r = open_built(b, {.version = 6});
    ASSERT_TRUE(r.graph.ok());
    const MappedGraph& g = *r.graph;
    // Every pair and triple is kept, including those naming missing edges or unknown ids; only the
    // filters ignore them.
    ASSERT_EQ(g.restriction_pairs().size(), static_cast<std::size_t>(pairs));
    ASSERT_EQ(g.restriction_triples().size(), static_cast<std::size_t>(triples));
    int starts = 0, vias = 0;
    for (std::uint32_t j = 0; j < g.edge_count(); ++j) {
      // Brute-force reference: an edge starts a pair only if some pair's from_edge equals it, so
      // out-of-range first edges mark nothing.
      const bool want = std::any_of(g.restriction_pairs().begin(), g.restriction_pairs().end(),
                                    [&](const auto& p) { return p.from_edge == j; });
      EXPECT_EQ(g.starts_restriction_pair(j), want) << "edge " << j;
      starts += want;
    }
    for (std::uint32_t v = 0; v < g.node_count(); ++v) {
      const bool want = std::any_of(g.restriction_triples().begin(), g.restriction_triples().end(),
                                    [&](const auto& t) { return t.via == g.osm_id(v); });
      EXPECT_EQ(g.is_triple_via(v), want) << "node " << v;
      vias += want;
    }
    // Small graphs can miss by chance, so the non-empty check runs only when n > 100.
    if (n > 100) {  // the lists are long enough to hit some edges and nodes
      EXPECT_EQ(starts > 0, pairs > 0);
      EXPECT_EQ(vias > 0, triples > 0);
    }
  }
}

TEST(GraphRestrictions, DamagedSections) {
  GraphBuilder b = with_restrictions({{0, 1}, {1, 2}, {2, 0}}, {{100, 101, 102}, {101, 102, 100}});
  const auto img = b.build({.version = 3});
  // From the warnings, the payload is a u32 pair count with 8-byte pairs, then a u32 triple count
  // with 24-byte triples: 3 pairs take 24 bytes, and 2 triples take 48 bytes starting at o + 4 +
  // 24 + 4.
  const std::uint64_t o = img.layout.restrictions;
  const std::uint64_t len_full = img.bytes.size();

  struct Case {
    const char* name;
    std::function<void(testdata::GraphImage&)> damage;
    std::size_t pairs, triples;
    std::vector<std::string> warnings;  // "{path}" stands for the file path
  };
  // A list is loaded whole or not at all. Cutting at o + 4 + 16 leaves two of three pairs and
  // loads none. A pair count of 0xFFFFFFFF needs 0xFFFFFFFF × 8 = 34359738360 bytes. Every
  // mismatch between loaded and header counts adds a final warning, while a cut count field alone
  // adds no truncation warning.
  const std::vector<Case> cases = {
      {"offset at end of file",
       [&](auto& i) { i.put_u64(40, len_full); },
       0, 0,
       {fmt::format("V3 graph {{path}}: restriction_payload_offset {} invalid (base_file_end={}, len={}); header lists 3 "
                    "pairs + 2 triples \u2014 turn restrictions were NOT loaded (routing behaves like unrestricted)",
                    len_full, img.layout.base_end, len_full)}},
      {"offset inside the base sections",
       [&](auto& i) { i.put_u64(40, img.layout.base_end - 1); },
       0, 0,
       {fmt::format("V3 graph {{path}}: restriction_payload_offset {} invalid (base_file_end={}, len={}); header lists 3 "
                    "pairs + 2 triples \u2014 turn restrictions were NOT loaded (routing behaves like unrestricted)",
                    img.layout.base_end - 1, img.layout.base_end, len_full)}},
      {"pair list cut",
       [&](auto& i) { i.truncate(o + 4 + 8 * 2); },
       0, 0,
       {fmt::format("V3 graph {{path}}: restriction pairs truncated at offset {} (expected 24 bytes past count)", o + 4),
        "V3 graph {path}: restriction payload/header mismatch \u2014 loaded 0 pairs + 0 triples vs header 3 + 2 (file "
        "may be corrupt or from an incompatible writer)"}},
      {"pair count cut",
       [&](auto& i) { i.truncate(o + 2); },
       0, 0,
       {"V3 graph {path}: restriction payload/header mismatch \u2014 loaded 0 pairs + 0 triples vs header 3 + 2 (file "
        "may be corrupt or from an incompatible writer)"}},
      {"triple count missing",
       [&](auto& i) { i.truncate(o + 4 + 24); },
       3, 0,
       {"V3 graph {path}: restriction payload/header mismatch \u2014 loaded 3 pairs + 0 triples vs header 3 + 2 (file "
        "may be corrupt or from an incompatible writer)"}},
      {"triple list cut",
       [&](auto& i) { i.truncate(len_full - 1); },
       3, 0,
       {fmt::format("V3 graph {{path}}: restriction triples truncated at offset {} (expected 48 bytes past count)",
                    o + 4 + 24 + 4),
        "V3 graph {path}: restriction payload/header mismatch \u2014 loaded 3 pairs + 0 triples vs header 3 + 2 (file "
        "may be corrupt or from an incompatible writer)"}},
      {"header counts differ",
       [&](auto& i) { i.put_u32(48, 4); },
       3, 2,
       {"V3 graph {path}: restriction payload/header mismatch \u2014 loaded 3 pairs + 2 triples vs header 4 + 2 (file "
        "may be corrupt or from an incompatible writer)"}},
      {"huge pair count",
       [&](auto& i) { i.put_u32(o, 0xFFFFFFFFu); },
       0, 0,
       {fmt::format("V3 graph {{path}}: restriction pairs truncated at offset {} (expected 34359738360 bytes past count)",
                    o + 4),
        "V3 graph {path}: restriction payload/header mismatch \u2014 loaded 0 pairs + 0 triples vs header 3 + 2 (file "
        "may be corrupt or from an incompatible writer)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy, so the cases don't accumulate.
    auto damaged = img;
    c.damage(damaged);
    TempFile f("restr");
    ASSERT_TRUE(damaged.write(f.path).ok());
    auto r = open_logged(f.path);
    ASSERT_TRUE(r.graph.ok()) << r.graph.error().joined();
    EXPECT_EQ(r.graph->restriction_pairs().size(), c.pairs);
    EXPECT_EQ(r.graph->restriction_triples().size(), c.triples);
    std::vector<std::string> want;
    // Each warning here contains the placeholder once, and it is swapped for the temporary file's
    // path.
    for (auto w : c.warnings) {
      const auto at = w.find("{path}");
      want.push_back(w.replace(at, 6, f.path));
    }
    EXPECT_EQ(r.messages("WARN"), want);
  }
}

TEST(GraphRestrictions, EmptyListsWithZeroHeaderCountsGiveNoMismatch) {
  GraphBuilder b = cycle_with_tail(false);
  auto img = b.build({.version = 3});
  img.truncate(img.layout.restrictions + 4 + 2);  // count 0, then a cut triple count
  auto r = open_image(img);
  ASSERT_TRUE(r.graph.ok());
  // The header counts 0 + 0 match the 0 + 0 loaded, so there is no mismatch warning, and the cut
  // triple count adds no warning of its own.
  EXPECT_TRUE(r.messages("WARN").empty());
}

// ---------------------------------------------------------------------------
// Embedded reverse adjacency and main component

TEST(GraphSections, EmbeddedAndFallbackCombinations) {
  const GraphBuilder b = cycle_with_tail(true);
  // Offsets come from the version-5 layout and are used only by the version-5 cases; each case
  // rebuilds its own image below.
  const auto base = b.build({.version = 5});
  const std::uint64_t rcsr = base.layout.rcsr;
  const std::uint64_t mccm = base.layout.mccm;
  const std::string rcsr_warn =
      fmt::format("V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR", rcsr);
  // Only the main-component warning names the path; the reverse-CSR warning has no placeholder.
  const std::string mccm_warn = fmt::format("V5 graph {{path}}: embedded main SCC at offset {} invalid; computing at open", mccm);

  struct Case {
    const char* name;
    std::uint32_t version;
    std::function<void(testdata::GraphImage&)> damage;
    bool rev_embedded, main_embedded;
    std::vector<std::string> warnings;
  };
  const auto v = [&](std::uint32_t version) { return version; };
  // RCSR layout as patched here: magic, node count at +4, edge count at +8, then n + 1 = 5 offsets
  // from +12, so the last is at +28 and should equal 4. Source/edge pairs follow from +32. MCCM
  // has node count at +4, byte count at +8 and the bit set from +12. A zero reverse offset at byte
  // 56 disables both sections silently. Cutting at rcsr + 20 loses both.
  const std::vector<Case> cases = {
      {"v5 valid", v(5), [](auto&) {}, true, true, {}},
      {"v5 reverse offset 0", v(5), [](auto& i) { i.put_u64(56, 0); }, false, false, {}},
      {"v4 valid", v(4), [](auto&) {}, true, false, {}},
      {"v3 ignores bytes 56..63", v(3), [&](auto& i) { i.put_u64(56, rcsr); }, false, false, {}},
      {"v5 damaged MCCM magic", v(5), [&](auto& i) { i.put_u8(mccm, 'X'); }, true, false, {mccm_warn}},
      {"v5 MCCM node count", v(5), [&](auto& i) { i.put_u32(mccm + 4, 5); }, true, false, {mccm_warn}},
      {"v5 MCCM byte count", v(5), [&](auto& i) { i.put_u32(mccm + 8, 2); }, true, false, {mccm_warn}},
      {"v5 MCCM cut", v(5), [&](auto& i) { i.truncate(mccm + 12); }, true, false, {mccm_warn}},
      {"v5 damaged RCSR magic, MCCM fine", v(5), [&](auto& i) { i.put_u8(rcsr + 1, 'X'); }, false, true, {rcsr_warn}},
      {"v5 RCSR node count", v(5), [&](auto& i) { i.put_u32(rcsr + 4, 3); }, false, true, {rcsr_warn}},
      {"v5 RCSR edge count", v(5), [&](auto& i) { i.put_u32(rcsr + 8, 5); }, false, true, {rcsr_warn}},
      {"v5 RCSR last offset", v(5), [&](auto& i) { i.put_u32(rcsr + 12 + 4 * 4, 3); }, false, true, {rcsr_warn}},
      // Passes the header checks, breaks the limits users rely on: rebuilt.
      {"v5 RCSR offsets run backwards", v(5), [&](auto& i) { i.put_u32(rcsr + 12 + 4, 9); }, false, true, {rcsr_warn}},
      {"v5 RCSR source out of range", v(5), [&](auto& i) { i.put_u32(rcsr + 16 + 16, 4); }, false, true, {rcsr_warn}},
      {"v5 RCSR edge out of range", v(5), [&](auto& i) { i.put_u32(rcsr + 16 + 16 + 4, 4); }, false, true, {rcsr_warn}},
      {"v5 RCSR cut", v(5), [&](auto& i) { i.truncate(rcsr + 20); }, false, false, {rcsr_warn, mccm_warn}},
      {"v5 reverse offset beyond file", v(5), [&](auto& i) { i.put_u64(56, ~std::uint64_t{0} - 3); }, false, false,
       {fmt::format("V4+ graph: embedded reverse CSR at offset {} invalid; rebuilding from forward CSR",
                    ~std::uint64_t{0} - 3),
        fmt::format("V5 graph {{path}}: embedded main SCC at offset {} invalid; computing at open", ~std::uint64_t{0})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built per case because versions differ; for v5 the layout matches the offsets captured
    // above.
    auto img = b.build({.version = c.version});
    c.damage(img);
    TempFile f("sect");
    ASSERT_TRUE(img.write(f.path).ok());
    auto r = open_logged(f.path);
    ASSERT_TRUE(r.graph.ok()) << r.graph.error().joined();
    const MappedGraph& g = *r.graph;
    EXPECT_EQ(g.reverse_is_embedded(), c.rev_embedded);
    EXPECT_EQ(g.main_component_is_embedded(), c.main_embedded);
    std::vector<std::string> want;
    for (auto w : c.warnings) {
      const auto at = w.find("{path}");
      // Only some warnings carry the placeholder, so the search result is checked here.
      if (at != std::string::npos) w.replace(at, 6, f.path);
      want.push_back(w);
    }
    EXPECT_EQ(r.messages("WARN"), want);
    // Whatever the source, the structures mean the same.
    EXPECT_EQ(members(g), std::vector<std::uint32_t>{3});
    for (std::uint32_t v = 0; v < 4; ++v) {
      // Every reverse entry of node v must name an edge that ends at v.
      for (std::uint32_t k : g.reverse_row(v)) EXPECT_EQ(g.edge_target(g.reverse_pair(k).edge), v);
    }
    // Node 0 has two incoming edges: 2 → 0 and 3 → 0.
    EXPECT_EQ(g.in_degree(0), 2u);
    if (c.rev_embedded) {
      EXPECT_TRUE(r.has("INFO", fmt::format("Reverse CSR: mmap-backed at offset {} (zero-copy, 4 edges)", rcsr)));
    } else {
      EXPECT_TRUE(r.has("INFO", "Building reverse adjacency (4 edges)..."));
    }
    if (c.main_embedded) {
      // The logged offset is the bit set's start, 12 bytes past the section header; 1 of 4 nodes
      // is 25.0%.
      EXPECT_TRUE(r.has("INFO", fmt::format("Main SCC: mmap-backed bitset at offset {} \u2014 1 nodes (25.0%)", mccm + 12)));
    } else {
      EXPECT_TRUE(r.has("INFO", "Computing main strongly connected component..."));
    }
  }
}

TEST(GraphSections, EmbeddedBitsAreUsedAsStored) {
  // The file's bit set decides membership, even where it differs from what open would compute.
  GraphBuilder b = cycle_with_tail(true);
  WriteOptions o{.version = 6};
  // The stored bits make nodes 0 and 2 members, although computing at open would pick only node 3.
  o.main_component = std::vector<std::uint8_t>{1, 0, 1, 0};
  auto r = open_built(b, o);
  ASSERT_TRUE(r.graph.ok());
  EXPECT_EQ(members(*r.graph), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_TRUE(r.graph->is_routable(0));
  // Routability follows the stored bits, so node 3, the member open would compute, is not
  // routable.
  EXPECT_FALSE(r.graph->is_routable(3));
  EXPECT_TRUE(r.has("INFO", fmt::format("Main SCC: mmap-backed bitset at offset {} \u2014 2 nodes (50.0%)",
                                        b.build(o).layout.mccm + 12)));
}

TEST(GraphSections, TurnReferences) {
  GraphBuilder b = cycle_with_tail(false);
  WriteOptions o{.version = 6};
  // Three entries, including an empty one, so the offset table has count + 1 = 4 entries.
  o.tref_entries = {{1, 2, 3}, {}, {4, 5}};
  const auto img = b.build(o);
  {
    auto r = open_image(img);
    ASSERT_TRUE(r.graph.ok());
    ASSERT_TRUE(r.graph->turn_refs().has_value());
    // Offsets start 8 bytes into the section, after magic and count, and the payload follows the 4
    // offsets: tref + 8 + 16, which equals tref + 12 + 12.
    EXPECT_EQ(r.graph->turn_refs()->count, 3u);
    EXPECT_EQ(r.graph->turn_refs()->offsets_pos, img.layout.tref + 8);
    EXPECT_EQ(r.graph->turn_refs()->payload_pos, img.layout.tref + 12 + 4 * 3);
  }
  // Any failed check drops the turn references while open still succeeds. The last damage shows
  // they also depend on a valid main-component header.
  const std::vector<std::function<void(testdata::GraphImage&)>> damages = {
      [&](auto& i) { i.put_u8(i.layout.tref, 'X'); },
      [&](auto& i) { i.truncate(i.bytes.size() - 1); },                      // payload cut
      [&](auto& i) { i.put_u32(i.layout.tref + 4, 0xFFFFFFF0u); },           // count beyond file
      [&](auto& i) { i.put_u32(i.layout.tref + 8 + 4 * 3, 0xFFFFFFFFu); },   // payload end beyond file
      [&](auto& i) { i.put_u8(i.layout.mccm, 'X'); },                        // no MCCM header
  };
  for (std::size_t k = 0; k < damages.size(); ++k) {
    auto d = img;
    damages[k](d);
    auto r = open_image(d);
    ASSERT_TRUE(r.graph.ok()) << k;
    EXPECT_FALSE(r.graph->turn_refs().has_value()) << k;
  }
}

// ---------------------------------------------------------------------------
// Forward graph invariants

TEST(GraphInvariants, BadEdgeDataEndsOpen) {
  struct Case {
    const char* name;
    std::function<void(GraphBuilder&)> damage;
    std::string message;
  };
  // The row of node k runs from first_edges[k] to first_edges[k + 1]: {0,1,2,9} gives node 2 the
  // edges 2 to 9, past e = 4; {0,2,1,3} gives node 1 the edges 2 to 1.
  const std::vector<Case> cases = {
      {"target not below n", [](GraphBuilder& b) { b.edge(2).target = 4; },
       "Graph file corrupt: edge 2 ends at node 4, but the file has 4 nodes"},
      {"row past e", [](GraphBuilder& b) { b.set_first_edges({0, 1, 2, 9}); },
       "Graph file corrupt: out-edge row of node 2 runs from edge 2 to 9, outside the 4 edges of the file"},
      {"rows run backwards", [](GraphBuilder& b) { b.set_first_edges({0, 2, 1, 3}); },
       "Graph file corrupt: out-edge row of node 1 runs from edge 2 to 1, outside the 4 edges of the file"},
  };
  for (const auto& c : cases) {
    // Versions 3 (everything built) and 6 (everything embedded: nothing else walks the edges).
    for (std::uint32_t version : {3u, 6u}) {
      SCOPED_TRACE(std::string(c.name) + " v" + std::to_string(version));
      // A fresh builder per version keeps each damage applied once.
      GraphBuilder b = cycle_with_tail(true);
      c.damage(b);
      auto r = open_built(b, {.version = version});
      ASSERT_FALSE(r.graph.ok());
      EXPECT_EQ(r.graph.error().message(), c.message);
    }
  }
}

// ---------------------------------------------------------------------------
// Main component and reverse rows

TEST(GraphMainComponent, SeedIsTheLastNodeOfLargestOutDegree) {
  {
    // Seed 3 reaches all 4 nodes forward but is reached only by itself backward, giving
    // fwd-reach=4, bwd-reach=1 and a 1-node component.
    auto r = open_built(cycle_with_tail(true), {.version = 3});
    ASSERT_TRUE(r.graph.ok());
    const MappedGraph& g = *r.graph;
    EXPECT_EQ(members(g), std::vector<std::uint32_t>{3});
    for (std::uint32_t i : {0u, 1u, 2u}) EXPECT_FALSE(g.is_routable(i));
    EXPECT_TRUE(g.is_routable(3));
    const auto info = r.messages("INFO");
    EXPECT_TRUE(std::any_of(info.begin(), info.end(), [](const std::string& m) {
      return m.starts_with("Main SCC: 1 nodes (25.0%), fwd-reach=4, bwd-reach=1, computed in ");
    }));
  }
  {
    // Without the tail the seed is node 2, the last node of out-degree 1, and the whole cycle is
    // one component.
    const MappedGraph g = must_open(cycle_with_tail(false), {.version = 3});
    EXPECT_EQ(members(g), (std::vector<std::uint32_t>{0, 1, 2}));
    for (std::uint32_t i : {0u, 1u, 2u}) EXPECT_TRUE(g.is_routable(i));
  }
}

TEST(GraphMainComponent, GraphWithoutEdges) {
  GraphBuilder b;
  // All out-degrees are 0, so the seed is the last node, 2. It forms the component alone, yet
  // membership does not make it routable.
  for (int i = 0; i < 3; ++i) b.add_node(48.0 + i * 0.001, 11.0, i);
  for (std::uint32_t version : {3u, 5u}) {
    const MappedGraph g = must_open(b, {.version = version});
    EXPECT_EQ(members(g), std::vector<std::uint32_t>{2});
    EXPECT_FALSE(g.is_routable(2));
  }
}

TEST(GraphMainComponent, GraphWithoutNodes) {
  GraphBuilder b;
  for (std::uint32_t version : {1u, 3u, 6u}) {
    // An empty graph opens in every tested version without warnings, and a search with a huge
    // radius finds nothing.
    auto r = open_built(b, {.version = version});
    ASSERT_TRUE(r.graph.ok()) << r.graph.error().joined();
    EXPECT_EQ(r.graph->node_count(), 0u);
    EXPECT_FALSE(r.graph->find_nearest(48.0, 11.0, 1e9, [](std::uint32_t) { return true; }).has_value());
    EXPECT_TRUE(r.messages("WARN").empty());
  }
}

TEST(GraphReverse, SelfLoopsAndParallelEdges) {
  GraphBuilder b;
  b.add_node(48.0, 11.0, 500);
  b.add_node(48.001, 11.0, 501);
  b.add_node(48.002, 11.0, 502);
  // Two parallel edges 0 → 1 have indices 0 and 1.
  b.add_edge({.source = 0, .target = 1});  // j1
  b.add_edge({.source = 0, .target = 1});  // j2
  b.add_edge({.source = 0, .target = 0});  // self-loop
  b.add_edge({.source = 1, .target = 0});
  b.add_edge({.source = 2, .target = 1});
  for (std::uint32_t version : {3u, 6u}) {
    SCOPED_TRACE(version);
    const MappedGraph g = must_open(b, {.version = version});
    EXPECT_EQ(g.out_degree(0), 3u);
    EXPECT_EQ(g.in_degree(0), 2u);  // the self-loop and 1 → 0
    EXPECT_EQ(g.in_degree(1), 3u);
    // With parallel edges from the node with OSM id 500, the lower index, 0, is returned.
    EXPECT_EQ(g.incoming_edge_idx_from_source_osm(1, 500), std::optional<std::uint32_t>(0));
    EXPECT_EQ(g.incoming_edge_idx_from_source_osm(1, 502), std::optional<std::uint32_t>(4));
    EXPECT_EQ(g.incoming_edge_idx_from_source_osm(0, 500), std::optional<std::uint32_t>(2));
    // No edge runs 1 → 1, and node 2 has no incoming edges, so both lookups give nullopt.
    EXPECT_EQ(g.incoming_edge_idx_from_source_osm(1, 501), std::nullopt);
    EXPECT_EQ(g.incoming_edge_idx_from_source_osm(2, 500), std::nullopt);  // empty row
    // Rows list sources ascending, then edge indices ascending.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> row1;
    for (std::uint32_t k : g.reverse_row(1)) row1.emplace_back(g.reverse_pair(k).source, g.reverse_pair(k).edge);
    EXPECT_EQ(row1, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {0, 1}, {2, 4}}));
    // Seed: node 0 (out-degree 3); 2 reaches 1 but nothing reaches 2.
    EXPECT_EQ(members(g), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_FALSE(g.is_routable(2));
  }
}

// The built and the embedded structures agree with a plain recomputation on a larger network.
TEST(GraphReverse, SyntheticNetworkBuiltEqualsEmbedded) {
  // Large enough that built and embedded structures could diverge in ordering or bounds.
  const GraphBuilder b = testdata::synthetic_network({.rows = 40, .cols = 50, .seed = 7});
  const MappedGraph built = must_open(b, {.version = 3});
  const MappedGraph embedded = must_open(b, {.version = 6});
  ASSERT_FALSE(built.reverse_is_embedded());
  ASSERT_TRUE(embedded.reverse_is_embedded());
  ASSERT_TRUE(embedded.main_component_is_embedded());
  ASSERT_GT(built.node_count(), 2000u);  // the lattice plus spurs and islands
  ASSERT_EQ(built.edge_count(), embedded.edge_count());

  // Filling rows in ascending source, then ascending edge order, yields the expected ordering for
  // each row.
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> expect(built.node_count());
  for (std::uint32_t u = 0; u < built.node_count(); ++u) {
    for (std::uint32_t j : built.out_edges(u)) expect[built.edge_target(j)].emplace_back(u, j);
  }
  std::size_t in_main = 0;
  for (std::uint32_t v = 0; v < built.node_count(); ++v) {
    // Built and embedded rows must both equal the reference, entry for entry.
    for (const MappedGraph* g : {&built, &embedded}) {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> row;
      for (std::uint32_t k : g->reverse_row(v)) row.emplace_back(g->reverse_pair(k).source, g->reverse_pair(k).edge);
      ASSERT_EQ(row, expect[v]) << v;
    }
    ASSERT_EQ(built.in_main_component(v), embedded.in_main_component(v)) << v;
    ASSERT_EQ(built.is_routable(v), embedded.is_routable(v)) << v;
    in_main += built.in_main_component(v);
  }
  // The component covers more than half the nodes but not all of them.
  EXPECT_GT(in_main, built.node_count() / 2);
  EXPECT_LT(in_main, built.node_count());  // gaps and one-way streets leave some nodes out
  EXPECT_FALSE(built.restriction_pairs().empty());
  EXPECT_FALSE(built.restriction_triples().empty());
  EXPECT_GT(built.long_length_count(), 0u);
}

// ---------------------------------------------------------------------------
// Damaged files: whatever open accepts keeps every accessor inside its tables.

TEST(GraphDamage, RandomlyDamagedFilesOpenSafely) {
  // The grid cell size is passed explicitly so the grid has many cells for damage to hit.
  const GraphBuilder b = testdata::synthetic_network({.rows = 12, .cols = 12, .seed = 5, .grid_cell_size = 0.01f});
  std::mt19937_64 rng(1234);
  int opened = 0;
  for (std::uint32_t version : {1u, 3u, 4u, 5u, 6u}) {
    const auto img = b.build({.version = version});
    const auto& lay = img.layout;
    // Damage lands in the header, a section start or anywhere, to reach every check.
    const std::vector<std::uint64_t> hot = {0, lay.nodes, lay.edges, lay.grid_index, lay.cell_list, lay.long_lengths,
                                            lay.restrictions, lay.rcsr, lay.mccm, lay.tref};
    // 150 rounds per version, 750 in all, with a fixed seed so failures reproduce.
    for (int round = 0; round < 150; ++round) {
      auto d = img;
      // Between 1 and 6 bytes change per round.
      const int changes = 1 + static_cast<int>(rng() % 6);
      for (int k = 0; k < changes; ++k) {
        std::uint64_t pos;
        switch (rng() % 3) {
          // A position falls in the header, near a section start, or anywhere in the file.
          case 0: pos = rng() % 64; break;
          case 1: pos = hot[rng() % hot.size()] + rng() % 24; break;
          default: pos = rng() % d.bytes.size(); break;
        }
        // A section start plus up to 23 bytes can lie past the end; such positions are skipped.
        if (pos < d.bytes.size()) d.bytes[pos] = static_cast<std::uint8_t>(rng());
      }
      // One round in five also truncates the file at a random length.
      if (rng() % 5 == 0) d.truncate(rng() % d.bytes.size());
      auto r = open_image(d);
      // Refused files are fine; only accepted ones must stay in bounds.
      if (!r.graph.ok()) continue;
      ++opened;
      const MappedGraph& g = *r.graph;
      const std::uint32_t n = g.node_count();
      const std::uint32_t e = g.edge_count();
      std::uint64_t edges_seen = 0;
      for (std::uint32_t u = 0; u < n; ++u) {
        const auto row = g.out_edges(u);
        // Rows must be ordered and end within e, or iterating them would read past the edge table.
        ASSERT_LE(row.first, row.last);
        ASSERT_LE(row.last, e);
        for (std::uint32_t j : row) {
          ASSERT_LT(g.edge(j).target, n);
          ++edges_seen;
        }
        std::uint64_t in = 0;
        for (std::uint32_t k : g.reverse_row(u)) {
          const auto pr = g.reverse_pair(k);
          ASSERT_LT(pr.source, n);
          ASSERT_LT(pr.edge, e);
          ++in;
        }
        // A node cannot have more incoming entries than there are edges.
        ASSERT_LE(in, e);
        (void)g.is_routable(u);
        (void)g.incoming_edge_idx_from_source_osm(u, g.osm_id(u));
      }
      ASSERT_LE(edges_seen, e);
      // The grid walk is capped at 2^20 cells so damaged dimensions cannot make the loop run for
      // too long.
      if (std::uint64_t{g.grid_rows()} * g.grid_cols() < (1u << 20)) {
        for (std::uint32_t k = 0; k < g.grid_rows() * g.grid_cols(); ++k) {
          // Each cell's node range must end within n.
          ASSERT_LE(g.grid_cell(k).last, n);
        }
      }
      for (int q = 0; q < 5; ++q) {
        // Queries fall in a fixed small box of coordinates with a 3000-metre radius, and any hit
        // must name a real node.
        const double lat = 46.99 + 0.08 * static_cast<double>(rng() % 1000) / 1000.0;
        const double lon = 7.99 + 0.12 * static_cast<double>(rng() % 1000) / 1000.0;
        const auto hit = g.find_nearest(lat, lon, 3000.0, [&](std::uint32_t v) { return g.is_routable(v); });
        if (hit) {
          ASSERT_LT(hit->node, n);
        }
      }
    }
  }
  EXPECT_GT(opened, 100);  // most damage leaves a loadable file; the walk above ran on each
}

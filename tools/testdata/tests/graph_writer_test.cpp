// The graph writer's bytes, checked field by field against the file layout.
#include "testdata/graph_writer.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Copies sizeof(T) bytes, so unaligned offsets such as edges + 4 can be read.
template <class T>
T at(const testdata::GraphImage& img, std::uint64_t pos) {
  T v;
  std::memcpy(&v, img.bytes.data() + pos, sizeof(T));
  return v;
}

// One edge sets every field and the other only a length, so the layout test covers both filled and
// default fields.
testdata::GraphBuilder two_nodes() {
  testdata::GraphBuilder b;
  b.add_node(48.5, 11.25, -7);
  b.add_node(48.75, 11.5, 9);
  b.add_edge({.source = 1, .target = 0, .length_dm = 42, .road_class = 3, .maxspeed_kmh = 80, .flags = 0x09,
              .country = 5, .elev_from_dm = 100, .elev_to_dm = 200, .extra = 0xABCD});
  b.add_edge({.source = 0, .target = 1, .length_dm = 7});
  b.add_restriction_pair(0, 1);
  b.add_restriction_triple(-7, 9, -7);
  // Two rows of one cell, 0.5° each, starting at 48°N 11°E.
  b.set_grid({.cell_size = 0.5f, .lat0 = 48.0f, .lon0 = 11.0f, .rows = 2, .cols = 1});
  return b;
}

TEST(GraphWriter, VersionSixLayout) {
  const auto img = two_nodes().build({.version = 6});
  // Header.
  EXPECT_EQ(std::memcmp(img.bytes.data(), "BRVG", 4), 0);
  EXPECT_EQ(at<std::uint32_t>(img, 4), 6u);
  EXPECT_EQ(at<std::uint32_t>(img, 8), 2u);
  EXPECT_EQ(at<std::uint32_t>(img, 12), 2u);
  EXPECT_EQ(at<float>(img, 16), 0.5f);
  EXPECT_EQ(at<float>(img, 20), 48.0f);
  EXPECT_EQ(at<float>(img, 24), 11.0f);
  EXPECT_EQ(at<std::uint32_t>(img, 28), 2u);
  EXPECT_EQ(at<std::uint32_t>(img, 32), 1u);
  EXPECT_EQ(at<std::uint32_t>(img, 36), 0u);
  // Sections back to back: 2 × 16 node bytes, 2 × 8 ids, 2 × 18 edge bytes, 3 grid entries, 2 cells.
  const std::uint64_t ids = 64 + 32, edges = ids + 16, grid = edges + 36, cells = grid + 12, base_end = cells + 8;
  EXPECT_EQ(img.layout.osm_ids, ids);
  EXPECT_EQ(img.layout.edges, edges);
  EXPECT_EQ(img.layout.grid_index, grid);
  EXPECT_EQ(img.layout.base_end, base_end);
  EXPECT_EQ(at<std::uint64_t>(img, 40), base_end);  // restrictions right behind the base
  EXPECT_EQ(at<std::uint32_t>(img, 48), 1u);
  EXPECT_EQ(at<std::uint32_t>(img, 52), 1u);
  // The restriction section is 40 bytes: the pair count, one 8-byte pair, the triple count and one
  // 24-byte triple of OSM ids.
  const std::uint64_t rcsr = base_end + 4 + 8 + 4 + 24;
  EXPECT_EQ(at<std::uint64_t>(img, 56), rcsr);
  // Nodes: lat, lon, first edge, spare word.
  EXPECT_EQ(at<float>(img, 64), 48.5f);
  EXPECT_EQ(at<float>(img, 68), 11.25f);
  EXPECT_EQ(at<std::uint32_t>(img, 72), 0u);
  // Node 0 has one outgoing edge, so node 1's edges start at index 1.
  EXPECT_EQ(at<std::uint32_t>(img, 64 + 16 + 8), 1u);
  EXPECT_EQ(at<std::int64_t>(img, ids), -7);
  EXPECT_EQ(at<std::int64_t>(img, ids + 8), 9);
  // Edges grouped by source: the 0 → 1 edge first.
  EXPECT_EQ(at<std::uint32_t>(img, edges), 1u);
  EXPECT_EQ(at<std::uint16_t>(img, edges + 4), 7u);
  const std::uint64_t e1 = edges + 18;
  EXPECT_EQ(at<std::uint32_t>(img, e1), 0u);
  EXPECT_EQ(at<std::uint16_t>(img, e1 + 4), 42u);
  EXPECT_EQ(img.bytes[e1 + 6], 3);
  EXPECT_EQ(img.bytes[e1 + 7], 80);
  EXPECT_EQ(img.bytes[e1 + 8], 0x09);
  EXPECT_EQ(img.bytes[e1 + 9], 5);
  EXPECT_EQ(at<std::uint16_t>(img, e1 + 10), 100u);
  EXPECT_EQ(at<std::uint16_t>(img, e1 + 12), 200u);
  EXPECT_EQ(at<std::uint32_t>(img, e1 + 14), 0xABCDu);
  // Grid: node 0 in row 1 (48.5 lies on the row border), node 1 in row 1 as well.
  EXPECT_EQ(at<std::uint32_t>(img, grid), 0u);
  EXPECT_EQ(at<std::uint32_t>(img, grid + 4), 0u);
  EXPECT_EQ(at<std::uint32_t>(img, grid + 8), 2u);
  // Restrictions.
  EXPECT_EQ(at<std::uint32_t>(img, base_end), 1u);
  EXPECT_EQ(at<std::uint32_t>(img, base_end + 4), 0u);
  EXPECT_EQ(at<std::uint32_t>(img, base_end + 8), 1u);
  EXPECT_EQ(at<std::uint32_t>(img, base_end + 12), 1u);
  EXPECT_EQ(at<std::int64_t>(img, base_end + 16), -7);
  // RCSR: row offsets [0, 1, 2], pairs (1, edge 1) for node 0 and (0, edge 0) for node 1.
  EXPECT_EQ(std::memcmp(img.bytes.data() + rcsr, "RCSR", 4), 0);
  EXPECT_EQ(at<std::uint32_t>(img, rcsr + 12), 0u);
  EXPECT_EQ(at<std::uint32_t>(img, rcsr + 16), 1u);
  EXPECT_EQ(at<std::uint32_t>(img, rcsr + 20), 2u);
  EXPECT_EQ(at<std::uint32_t>(img, rcsr + 24), 1u);
  EXPECT_EQ(at<std::uint32_t>(img, rcsr + 28), 1u);
  EXPECT_EQ(at<std::uint32_t>(img, rcsr + 32), 0u);
  EXPECT_EQ(at<std::uint32_t>(img, rcsr + 36), 0u);
  // MCCM right behind: both nodes form one cycle.
  const std::uint64_t mccm = rcsr + 16 + 8 + 16;
  EXPECT_EQ(img.layout.mccm, mccm);
  EXPECT_EQ(std::memcmp(img.bytes.data() + mccm, "MCCM", 4), 0);
  EXPECT_EQ(at<std::uint32_t>(img, mccm + 8), 1u);
  EXPECT_EQ(img.bytes[mccm + 12], 0x03);
  // TREF with no entries: count 0, one offset 0.
  EXPECT_EQ(std::memcmp(img.bytes.data() + mccm + 13, "TREF", 4), 0);
  // The TREF section ends after 12 bytes: tag, count and one offset.
  EXPECT_EQ(img.bytes.size(), mccm + 13 + 12);
}

TEST(GraphWriter, OlderVersionsAndStreamingMatchTheImage) {
  const auto b = two_nodes();
  for (std::uint32_t v = 1; v <= 6; ++v) {
    const auto img = b.build({.version = v, .ignored_header_fill = 0xEE});
    // Versions 1–5 use the smaller node and edge records and lack the later sections.
    EXPECT_EQ(img.layout.node_size, v == 6 ? 16u : 12u);
    EXPECT_EQ(img.layout.edge_size, v == 6 ? 18u : 14u);
    EXPECT_EQ(img.layout.restrictions != 0, v >= 3);
    EXPECT_EQ(img.layout.rcsr != 0, v >= 4);
    EXPECT_EQ(img.layout.mccm != 0, v >= 5);
    EXPECT_EQ(img.layout.tref != 0, v == 6);
    EXPECT_EQ(img.bytes[63], v >= 4 ? 0 : 0xEE);  // high byte of the reverse offset, or ignored
    EXPECT_EQ(img.bytes[40], v >= 3 ? static_cast<std::uint8_t>(img.layout.restrictions) : 0xEE);
    // The streaming writer produces the same bytes.
    const std::string path = ::testing::TempDir() + "graph_writer_" + std::to_string(v) + ".bin";
    ASSERT_TRUE(b.write(path, {.version = v, .ignored_header_fill = 0xEE}).ok());
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // One spare byte, so that a file longer than the image would show up as a mismatch.
    std::vector<std::uint8_t> bytes(img.bytes.size() + 1);
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    // The file is removed before the comparison, so a failed check leaves no file behind.
    std::remove(path.c_str());
    bytes.resize(got);
    EXPECT_EQ(bytes, img.bytes) << v;
  }
}

TEST(GraphWriter, LongLengthsAndEdgeIndices) {
  testdata::GraphBuilder b;
  b.add_node(48.0, 11.0, 1);
  b.add_node(48.1, 11.0, 2);
  const auto late = b.add_edge({.source = 1, .target = 0});
  const auto early = b.add_edge({.source = 0, .target = 1});
  // edge_index gives the stored position, in source order, not the order of adding.
  EXPECT_EQ(b.edge_index(late), 1u);
  EXPECT_EQ(b.edge_index(early), 0u);
  // 6553.5 m is 65535 dm, the largest length a 16-bit field holds directly.
  b.set_length_m(early, 6553.5);
  EXPECT_EQ(b.edges()[early].length_dm, 65535u);
  EXPECT_EQ(b.edges()[early].flags & testdata::kFlagLongLength, 0);
  // Too long for 16 bits, so the length goes to the long-length table, length_dm holds its index
  // and the flag is set.
  b.set_length_m(late, 11119.5);
  EXPECT_EQ(b.edges()[late].length_dm, 0u);  // index 0 of the long-length table
  EXPECT_NE(b.edges()[late].flags & testdata::kFlagLongLength, 0);
  const auto img = b.build({.version = 2});
  // The header word at 36 reads 1 here, matching the one long-length entry; with none, as in the
  // version 6 test, it is 0.
  EXPECT_EQ(at<std::uint32_t>(img, 36), 1u);
  EXPECT_EQ(at<float>(img, img.layout.long_lengths), 11119.5f);
}

}  // namespace

/*
 * Tests the spine overlay loader against files that the test-data writers produce from a spec. A
 * fixture builds a six-node chain graph in a per-test temporary directory, and each overlay must
 * match the node and edge counts of whichever graph it is opened with. Tests load valid files in
 * several layouts, and damaged files whose error chain must match exactly. They also try files
 * that cannot be opened or mapped, and overlapping or repeated member lists whose node→cluster map
 * must equal reading every list in cluster order. A separate test compares NodeClusterMap with
 * std::map.
 */
#include "spine_overlay/overlay.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "brevane_routing/graph.hpp"
#include "support/geo.hpp"
#include "testdata/graph_writer.hpp"
#include "testdata/spine_writer.hpp"

namespace {

namespace fs = std::filesystem;
using brevane_routing::graph::MappedGraph;
using spine_overlay::overlay::SpineOverlay;
using testdata::SpineOverlaySpec;

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name holds the process id and the test name, so parallel test processes and successive
    // tests never share files; TearDown removes the directory.
    dir_ = fs::temp_directory_path() /
           ("spine_overlay_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // A small chain of six nodes; the overlay only checks its node and edge counts.
    testdata::GraphBuilder b;
    // Nodes step 0.01° north from 48°N at 11°E, with third arguments 100..105.
    for (int i = 0; i < 6; ++i) b.add_node(48.0 + 0.01 * i, 11.0, 100 + i);
    for (std::uint32_t i = 0; i + 1 < 6; ++i) {
      // Each link is added in both directions, so the graph has 5 × 2 = 10 edges, the 10 that the
      // mismatch messages below cite.
      b.add_edge({.source = i, .target = i + 1, .length_dm = 1000});
      b.add_edge({.source = i + 1, .target = i, .length_dm = 1000});
    }
    const std::string graph_path = path("graph.bin");
    ASSERT_TRUE(b.write(graph_path).ok());
    auto g = MappedGraph::open(graph_path);
    ASSERT_TRUE(g.ok()) << g.error().joined();
    graph_ = std::make_unique<MappedGraph>(std::move(g).value());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Three clusters, two portals, three candidates, adjacency 0→1, 1→2, 2→0 and one
  // out-of-range pair that the loader keeps as it is.
  SpineOverlaySpec valid_spec() const {
    SpineOverlaySpec s;
    // The spec copies the graph's counts, so the loader's match check passes.
    s.node_count = graph_->node_count();
    s.edge_count = graph_->edge_count();
    s.clusters = {{48.005f, 11.0f, {0, 1}, {}, {}},
                  {48.025f, 11.0f, {2, 3}, {}, {}},
                  {48.045f, 11.0f, {4, 5, 99}, {}, {}}};
    // Portal words are compared back exactly as written, including the all-ones last word.
    s.portals = {{1, 2, 3, 4, 5}, {6, 7, 8, 9, 0xFFFFFFFFu}};
    s.candidates = {
        {.opaque0 = 7, .opaque1 = 8, .entry_node = 1, .exit_node = 2, .cost_shortest = 1000.5f,
         .cost_fastest = 60.25f, .cost_ev = 400.0f, .opaque2 = 1.5f, .opaque3 = -2.5f, .toll_country_mask = 0},
        {.entry_node = 3, .exit_node = 4, .cost_shortest = 2000.0f, .cost_fastest = 90.0f, .cost_ev = 800.0f,
         .toll_country_mask = (1ull << 4) | (1ull << 45)},
        {.entry_node = 5, .exit_node = 0, .cost_shortest = 5000.0f, .cost_fastest = 200.0f, .cost_ev = 2000.0f,
         .toll_country_mask = 0xFFFFFFFFFFFFFFFFull},
    };
    // Each pair is {neighbour, candidate}; cluster 1's second pair {7, 9} names neither an
    // existing cluster nor a candidate.
    s.adjacency = {{{1, 0}}, {{2, 1}, {7, 9}}, {{0, 2}}};
    return s;
  }

  support::Result<SpineOverlay> open_spec(const SpineOverlaySpec& s, testdata::SpineOverlayLayout* layout = nullptr) {
    const std::string p = path("overlay.bin");
    auto written = testdata::write_spine_overlay(p, s);
    // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns
    // a value; a failed write then shows up in the open result.
    EXPECT_TRUE(written.ok());
    // The layout is filled in only when the caller asks for it and the write succeeded.
    if (layout && written.ok()) *layout = *written;
    return SpineOverlay::open(p, *graph_);
  }

  support::Result<SpineOverlay> open_bytes(const std::vector<std::uint8_t>& bytes) {
    const std::string p = path("overlay.bin");
    EXPECT_TRUE(testdata::write_spine_overlay_bytes(p, bytes).ok());
    return SpineOverlay::open(p, *graph_);
  }

  static void put_u32(std::vector<std::uint8_t>& b, std::uint64_t at, std::uint32_t v) {
    // Writes v little-endian, lowest byte first, starting at byte offset at.
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  fs::path dir_;
  std::unique_ptr<MappedGraph> graph_;
};

struct LayoutCase {
  const char* name;
  testdata::SpineMemberOrder order;
  std::uint64_t gap;
  std::uint8_t filler;
  std::size_t trailing;
};

TEST_F(OverlayTest, LoadsEveryTableWhateverTheLayout) {
  const LayoutCase cases[] = {
      {"plain", testdata::SpineMemberOrder::forward, 0, 0x00, 0},
      {"reversed lists with gaps and noise in ignored bytes", testdata::SpineMemberOrder::reversed, 3, 0xAB, 0},
      {"extra bytes after the last adjacency list", testdata::SpineMemberOrder::forward, 1, 0xFF, 13},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpineOverlaySpec s = valid_spec();
    s.member_order = c.order;
    s.member_gap = c.gap;
    s.filler = c.filler;
    // Bytes after the last table must not make the load fail.
    s.trailing.assign(c.trailing, 0x5A);
    auto ov = open_spec(s);
    ASSERT_TRUE(ov.ok()) << ov.error().joined();

    EXPECT_EQ(ov->node_count, graph_->node_count());
    EXPECT_EQ(ov->edge_count, graph_->edge_count());
    ASSERT_EQ(ov->cluster_count, 3u);
    ASSERT_EQ(ov->centroids.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(ov->centroids[k].lat, s.clusters[k].centroid_lat);
      EXPECT_EQ(ov->centroids[k].lon, s.clusters[k].centroid_lon);
      // Each member is a 4-byte node id, so a range spans 4 bytes per member.
      EXPECT_EQ(ov->member_ranges[k].end - ov->member_ranges[k].start, 4 * s.clusters[k].members.size());
    }

    ASSERT_EQ(ov->portals.size(), 2u);
    EXPECT_EQ(ov->portals[0].words, s.portals[0]);
    EXPECT_EQ(ov->portals[1].words, s.portals[1]);

    ASSERT_EQ(ov->candidates.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto& got = ov->candidates[i];
      const auto& want = s.candidates[i];
      EXPECT_EQ(got.opaque0, want.opaque0);
      EXPECT_EQ(got.opaque1, want.opaque1);
      EXPECT_EQ(got.entry_node, want.entry_node);
      EXPECT_EQ(got.exit_node, want.exit_node);
      EXPECT_EQ(got.cost_shortest, want.cost_shortest);
      EXPECT_EQ(got.cost_fastest, want.cost_fastest);
      EXPECT_EQ(got.cost_ev, want.cost_ev);
      EXPECT_EQ(got.opaque2, want.opaque2);
      EXPECT_EQ(got.opaque3, want.opaque3);
      EXPECT_EQ(got.toll_country_mask, want.toll_country_mask);
    }

    for (std::uint32_t k = 0; k < 3; ++k) {
      auto links = ov->macro_adjacency(k);
      ASSERT_EQ(links.size(), s.adjacency[k].size());
      for (std::size_t j = 0; j < links.size(); ++j) {
        EXPECT_EQ(links[j].neighbour, s.adjacency[k][j].neighbour);
        EXPECT_EQ(links[j].candidate, s.adjacency[k][j].candidate);
      }
    }

    // Every member is mapped, the out-of-range node id 99 too; nodes never listed are not.
    EXPECT_EQ(ov->node_cluster.size(), 7u);
    // The seven entries are the 2 + 2 + 3 distinct members, each found under its own cluster.
    for (std::uint32_t k = 0; k < 3; ++k) {
      for (std::uint32_t m : s.clusters[k].members) EXPECT_EQ(ov->node_cluster.find(m), k) << "node " << m;
    }
    EXPECT_FALSE(ov->node_cluster.contains(6));
    EXPECT_NE(ov->mapping, nullptr);
  }
}

TEST_F(OverlayTest, FilesShorterThanTheHeaderAreTooSmall) {
  // Sizes 0, 1 and 63 all fall short of the 64-byte header, and each must give the single
  // too-small message.
  for (std::size_t size : {0u, 1u, 63u}) {
    std::vector<std::uint8_t> bytes = testdata::encode_spine_overlay(valid_spec()).bytes;
    bytes.resize(size);
    auto ov = open_bytes(bytes);
    ASSERT_FALSE(ov.ok()) << size;
    EXPECT_EQ(ov.error().chain(), std::vector<std::string>{"spine overlay file too small"}) << size;
  }
}

TEST_F(OverlayTest, AFileThatCannotBeOpenedCarriesTheOpenContext) {
  const std::string missing = path("no-such-overlay.bin");
  auto ov = SpineOverlay::open(missing, *graph_);
  ASSERT_FALSE(ov.ok());
  // A failed open gives two messages: first the context with the path, then the OS text for
  // ENOENT.
  ASSERT_EQ(ov.error().chain().size(), 2u);
  EXPECT_EQ(ov.error().chain()[0], "open spine overlay " + missing);
  EXPECT_EQ(ov.error().chain()[1], support::os_error_text(ENOENT));
}

TEST_F(OverlayTest, AFileThatCannotBeMappedFailsWithoutContext) {
  // A directory opens for reading but cannot be mapped; a FIFO without a writer opens
  // at once instead of waiting for one, and cannot be mapped either.
  const std::string fifo = path("fifo.bin");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A mapping failure gives only its cause, with no open context in the chain or in the joined
  // message.
  for (const auto& [p, cause] : {std::pair{dir_.string(), support::os_error_text(EISDIR)},
                                 std::pair{fifo, std::string("not a regular file")}}) {
    auto ov = SpineOverlay::open(p, *graph_);
    ASSERT_FALSE(ov.ok()) << p;
    EXPECT_EQ(ov.error().chain(), std::vector<std::string>{cause}) << p;
    EXPECT_EQ(ov.error().message().find("open spine overlay"), std::string::npos);
  }
}

struct DamageCase {
  const char* name;
  void (*damage)(SpineOverlaySpec&, const testdata::SpineOverlayLayout&);
  std::string message;
};

TEST_F(OverlayTest, EachDamagedSectionFailsWithItsMessage) {
  // Layout of the undamaged file, so that cases can place truncations relative to its sections.
  const testdata::SpineOverlayLayout clean = testdata::encode_spine_overlay(valid_spec()).layout;
  // Each case damages a fresh valid spec and must give exactly one message; counts of 0xFFFFFFFF
  // and an offset near 2^64 must be caught as out of range or truncated, never read.
  const DamageCase cases[] = {
      {"bad magic", [](auto& s, auto&) { s.damage.magic = 0x4E495054; }, "spine overlay: bad magic (expected SPIN)"},
      {"bad magic wins over bad version",
       [](auto& s, auto&) {
         // Magic is checked before the version, so when both are wrong the magic message is
         // reported.
         s.damage.magic = 0;
         s.version = 9;
       },
       "spine overlay: bad magic (expected SPIN)"},
      {"version 2", [](auto& s, auto&) { s.version = 2; }, "spine overlay: unsupported format version 2"},
      {"version 4", [](auto& s, auto&) { s.version = 4; }, "spine overlay: unsupported format version 4"},
      {"other node count", [](auto& s, auto&) { s.node_count = 7; },
       "spine overlay does not match loaded graph (overlay nodes 7 edges 10, graph 6 10)"},
      {"other edge count", [](auto& s, auto&) { s.edge_count = 4000000000u; },
       "spine overlay does not match loaded graph (overlay nodes 6 edges 4000000000, graph 6 10)"},
      {"no clusters", [](auto& s, auto&) { s.damage.cluster_count = 0; }, "spine overlay: invalid members section"},
      {"no clusters, whatever follows",
       [](auto& s, auto&) {
         s.damage.cluster_count = 0;
         // Truncating right after the 64-byte header still gives the members error, because the
         // zero cluster count is rejected first.
         s.damage.truncate_at = 64;
       },
       "spine overlay: invalid members section"},
      {"cluster table past the end", [](auto& s, auto&) { s.damage.cluster_count = 0xFFFFFFFFu; },
       "spine overlay: invalid members section"},
      {"all lists empty at offset 0",
       [](auto& s, auto&) {
         for (auto& c : s.clusters) {
           c.member_count = 0;
           c.members_offset = 0;
         }
       },
       "spine overlay: invalid members section"},
      {"members end inside the cluster table",
       [](auto& s, auto&) {
         // Offset 64 starts every list where the cluster table begins, so the lists end inside
         // that table.
         for (auto& c : s.clusters) c.members_offset = 64;
       },
       "spine overlay: invalid members section"},
      {"empty list beyond the end",
       [](auto& s, auto& l) {
         s.clusters[1].member_count = 0;
         // An empty list is still range-checked: an offset one past the end of the file fails even
         // with count 0.
         s.clusters[1].members_offset = l.size + 1;
       },
       "spine overlay: cluster members out of range"},
      {"huge member count", [](auto& s, auto&) { s.clusters[0].member_count = 0xFFFFFFFFu; },
       "spine overlay: cluster members out of range"},
      {"member end overflows 64 bits",
       [](auto& s, auto&) { s.clusters[2].members_offset = 0xFFFFFFFFFFFFFFFEull; },
       "spine overlay: cluster members out of range"},
      {"huge portal count", [](auto& s, auto&) { s.damage.portal_count = 0xFFFFFFFFu; },
       "spine overlay: truncated portals"},
      {"portal table cut short", [](auto& s, auto& l) { s.damage.truncate_at = l.members_end + 24 + 23; },
       "spine overlay: truncated portals"},
      {"huge candidate count", [](auto& s, auto&) { s.damage.candidate_count = 0xFFFFFFFFu; },
       "spine overlay: truncated candidate records"},
      {"candidate table cut short", [](auto& s, auto& l) { s.damage.truncate_at = l.candidates_end - 1; },
       "spine overlay: truncated candidate records"},
      {"no room for the adjacency count", [](auto& s, auto& l) { s.damage.truncate_at = l.adjacency_at + 3; },
       "spine overlay: missing macro adjacency"},
      {"adjacency count differs", [](auto& s, auto&) { s.damage.adjacency_count = 7; },
       "spine overlay: macro adj cluster count mismatch 7 vs 3"},
      {"no room for a link count", [](auto& s, auto& l) { s.damage.truncate_at = l.adjacency_at + 4 + 12 + 3; },
       "spine overlay: truncated macro adjacency"},
      {"pairs cut short", [](auto& s, auto& l) { s.damage.truncate_at = l.adjacency_end - 1; },
       "spine overlay: truncated macro adjacency pairs"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpineOverlaySpec s = valid_spec();
    // damage receives the clean layout, so it can cut at offsets such as members_end or
    // adjacency_at.
    c.damage(s, clean);
    auto ov = open_spec(s);
    ASSERT_FALSE(ov.ok());
    EXPECT_EQ(ov.error().chain(), std::vector<std::string>{c.message});
  }
}

TEST_F(OverlayTest, AHugeLinkCountFailsBeforeReadingPairs) {
  auto enc = testdata::encode_spine_overlay(valid_spec());
  // Cluster 1's link count: after the count word and cluster 0's list (one pair).
  put_u32(enc.bytes, enc.layout.adjacency_at + 4 + 12, 0xFFFFFFFFu);
  auto ov = open_bytes(enc.bytes);
  ASSERT_FALSE(ov.ok());
  // The oversized count is checked against the remaining bytes, so the error names the pairs.
  EXPECT_EQ(ov.error().message(), "spine overlay: truncated macro adjacency pairs");
}

TEST_F(OverlayTest, AdjacencyStartsAtTheNextMultipleOfEight) {
  // One cluster with one member: header 64 + record 32 + member 4 = 100, no portals
  // or candidates, so the count stands at 104 and bytes 100..103 are never read.
  SpineOverlaySpec s;
  s.node_count = graph_->node_count();
  s.edge_count = graph_->edge_count();
  s.clusters = {{48.0f, 11.0f, {3}, {}, {}}};
  // The 4 gap bytes are filled with 0xEE; the load still succeeds, so their content is never read.
  s.filler = 0xEE;
  testdata::SpineOverlayLayout layout;
  auto ov = open_spec(s, &layout);
  ASSERT_EQ(layout.candidates_end, 100u);
  ASSERT_EQ(layout.adjacency_at, 104u);
  ASSERT_TRUE(ov.ok()) << ov.error().joined();
  EXPECT_EQ(ov->node_cluster.find(3), 0u);
  EXPECT_TRUE(ov->macro_adjacency(0).empty());

  // A count placed at 100 instead (no gap) is not where the reader looks: at 104 it
  // finds cluster 0's link count.
  auto enc = testdata::encode_spine_overlay(s);
  std::vector<std::uint8_t> shifted = enc.bytes;
  // Removing bytes 100..103 moves the adjacency count to 100, so the reader at 104 takes cluster
  // 0's link count, 0, as the cluster count.
  shifted.erase(shifted.begin() + 100, shifted.begin() + 104);
  auto bad = open_bytes(shifted);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "spine overlay: macro adj cluster count mismatch 0 vs 1");
}

TEST_F(OverlayTest, ANodeListedByTwoClustersMapsToTheHigherOne) {
  SpineOverlaySpec s;
  s.node_count = graph_->node_count();
  s.edge_count = graph_->edge_count();
  // Six clusters at different longitudes, most of them without members.
  for (std::uint32_t k = 0; k < 6; ++k) s.clusters.push_back({48.0f, 11.0f + k, {}, {}, {}});
  // Node 4 is listed by clusters 2 and 5, and node 1 by clusters 2 and 3; node 0 appears only in
  // cluster 5.
  s.clusters[2].members = {4, 1};
  s.clusters[5].members = {0, 4};
  s.clusters[3].members = {1};
  // The higher cluster must win under both member orders of the writer.
  for (auto order : {testdata::SpineMemberOrder::forward, testdata::SpineMemberOrder::reversed}) {
    s.member_order = order;
    auto ov = open_spec(s);
    ASSERT_TRUE(ov.ok()) << ov.error().joined();
    EXPECT_EQ(ov->node_cluster.find(4), 5u);
    EXPECT_EQ(ov->node_cluster.find(1), 3u);
    EXPECT_EQ(ov->node_cluster.find(0), 5u);
    EXPECT_EQ(ov->node_cluster.size(), 3u);
  }
}

TEST_F(OverlayTest, OverlappingMemberListsGiveTheSameMapAsReadingEveryList) {
  // The last cluster's list ends the member area; every other cluster points into the
  // file anywhere before that (header and cluster table included, at any alignment),
  // so lists overlap in every way. Expected: every list read in cluster order, later
  // clusters overwriting earlier ones.
  std::mt19937 rng(99);
  for (int round = 0; round < 30; ++round) {
    SpineOverlaySpec s;
    s.node_count = graph_->node_count();
    s.edge_count = graph_->edge_count();
    // Each round uses 2 to 41 clusters.
    const std::uint32_t c = 2 + rng() % 40;
    s.clusters.resize(c);
    // Only the last cluster gets real members: 64 random ids below 50, so duplicates occur.
    for (int i = 0; i < 64; ++i) s.clusters.back().members.push_back(rng() % 50);
    // Encoded once only to learn where the member area ends.
    const std::uint64_t members_end = testdata::encode_spine_overlay(s).layout.members_end;
    for (std::uint32_t k = 0; k + 1 < c; ++k) {
      const std::uint32_t count = rng() % 20;
      s.clusters[k].member_count = count;
      // The offset keeps count × 4 bytes ending at or before members_end, and it need not be a
      // multiple of 4.
      s.clusters[k].members_offset = rng() % (members_end - 4 * count + 1);
    }
    const std::vector<std::uint8_t> bytes = testdata::encode_spine_overlay(s).bytes;
    std::map<std::uint32_t, std::uint32_t> want;
    for (std::uint32_t k = 0; k < c; ++k) {
      // Only the last cluster has no override; its 64 ids are the final 256 bytes before
      // members_end.
      const std::uint64_t off = s.clusters[k].members_offset.value_or(members_end - 4 * 64);
      const std::uint32_t count = s.clusters[k].member_count.value_or(64);
      for (std::uint64_t j = 0; j < count; ++j) {
        std::uint32_t v;
        // memcpy because the offset can be unaligned.
        std::memcpy(&v, bytes.data() + off + 4 * j, 4);
        // Later clusters overwrite earlier ones, the same order the loader must follow.
        want[v] = k;
      }
    }

    auto ov = open_bytes(bytes);
    ASSERT_TRUE(ov.ok()) << ov.error().joined();
    std::map<std::uint32_t, std::uint32_t> got;
    ov->node_cluster.for_each([&](std::uint32_t node, std::uint32_t cluster) { got[node] = cluster; });
    ASSERT_EQ(got, want) << "round " << round;
  }
}

TEST_F(OverlayTest, ManyClustersOnOneLongListLoad) {
  // 20,000 clusters all naming the same 100,000-entry list: the map holds each node once.
  SpineOverlaySpec s;
  s.node_count = graph_->node_count();
  s.edge_count = graph_->edge_count();
  s.clusters.resize(20000);
  for (std::uint32_t i = 0; i < 100000; ++i) s.clusters.back().members.push_back(i);
  // The last cluster's 100,000 ids take up the last 400,000 bytes of the member area, and every
  // other cluster points at them.
  const std::uint64_t list_at = testdata::encode_spine_overlay(s).layout.members_end - 400000;
  for (std::size_t k = 0; k + 1 < s.clusters.size(); ++k) {
    s.clusters[k].member_count = 100000;
    s.clusters[k].members_offset = list_at;
  }
  auto ov = open_spec(s);
  ASSERT_TRUE(ov.ok()) << ov.error().joined();
  EXPECT_EQ(ov->node_cluster.size(), 100000u);
  // 19999 is the highest cluster index, so it wins for every node.
  EXPECT_EQ(ov->node_cluster.find(0), 19999u);
  EXPECT_EQ(ov->node_cluster.find(99999), 19999u);
}

TEST_F(OverlayTest, SyntheticNetworkOverlayMapsEveryMember) {
  // A 30 × 30 synthetic network with seed 7 gives a larger graph than the fixture's chain.
  testdata::GraphBuilder g = testdata::synthetic_network({.rows = 30, .cols = 30, .seed = 7});
  const std::string graph_path = path("synthetic.bin");
  ASSERT_TRUE(g.write(graph_path).ok());
  auto graph = MappedGraph::open(graph_path);
  ASSERT_TRUE(graph.ok()) << graph.error().joined();

  SpineOverlaySpec s = testdata::synthetic_overlay(g, {.cluster_size_deg = 0.03});
  ASSERT_GT(s.clusters.size(), 4u);
  ASSERT_FALSE(s.candidates.empty());
  const std::string p = path("synthetic-overlay.bin");
  ASSERT_TRUE(testdata::write_spine_overlay(p, s).ok());
  auto ov = SpineOverlay::open(p, *graph);
  ASSERT_TRUE(ov.ok()) << ov.error().joined();

  std::size_t members = 0;
  for (std::uint32_t k = 0; k < s.clusters.size(); ++k) {
    for (std::uint32_t m : s.clusters[k].members) {
      ASSERT_EQ(ov->node_cluster.find(m), k);
      ++members;
    }
  }
  EXPECT_EQ(ov->node_cluster.size(), members);
  std::size_t seen = 0;
  ov->node_cluster.for_each([&](std::uint32_t node, std::uint32_t cluster) {
    EXPECT_LT(node, graph->node_count());
    EXPECT_LT(cluster, ov->cluster_count);
    ++seen;
  });
  EXPECT_EQ(seen, members);
  // Each link leaves from a member of its cluster to a member of the neighbour, costs
  // at least the great-circle distance, and tolls only where the network has toll
  // motorways (AT, IT).
  constexpr std::uint64_t kTollCountries = (1ull << 0) | (1ull << 13);
  for (std::uint32_t k = 0; k < ov->cluster_count; ++k) {
    for (const auto& l : ov->macro_adjacency(k)) {
      ASSERT_LT(l.candidate, ov->candidates.size());
      const auto& cand = ov->candidates[l.candidate];
      EXPECT_EQ(ov->node_cluster.find(cand.entry_node), k);
      EXPECT_EQ(ov->node_cluster.find(cand.exit_node), l.neighbour);
      const double crow = support::geo::haversine_m(graph->node_lat(cand.entry_node), graph->node_lon(cand.entry_node),
                                                    graph->node_lat(cand.exit_node), graph->node_lon(cand.exit_node));
      // The shortest cost may fall short of the great-circle distance by at most 1 m.
      EXPECT_GE(cand.cost_shortest, crow - 1.0);
      EXPECT_GT(cand.cost_fastest, 0.0f);
      EXPECT_GT(cand.cost_ev, 0.0f);
      EXPECT_EQ(cand.toll_country_mask & ~kTollCountries, 0u);
    }
  }
}

TEST(NodeClusterMap, AgreesWithAnOrderedMapForGraphNodesAndOtherIds) {
  // Graph nodes (below 1,000) go to the array when many entries are expected, else to
  // the table like other ids; random emplace and insert_or_assign calls give the same
  // entries as a std::map either way.
  std::mt19937 rng(17);
  // Four setups: no graph nodes, and 1000 graph nodes with 1000, 250 or 10 expected entries.
  for (const auto& [graph_nodes, expected] : {std::pair<std::uint32_t, std::uint64_t>{0u, 0u}, {1000u, 1000u},
                                               {1000u, 250u}, {1000u, 10u}}) {
    spine_overlay::overlay::NodeClusterMap m(graph_nodes, expected);
    std::map<std::uint32_t, std::uint32_t> want;
    EXPECT_TRUE(m.empty());
    EXPECT_FALSE(m.find(5).has_value());
    EXPECT_FALSE(m.find(5000).has_value());
    for (int i = 0; i < 20000; ++i) {
      // Half the ids fall below 1500, so inside or just past the 1000 graph nodes; the other half
      // are any 32-bit value.
      const std::uint32_t node = (rng() & 1) ? rng() % 1500 : rng();
      const std::uint32_t cluster = rng() % 100;
      if (rng() % 3 == 0) {
        m.insert_or_assign(node, cluster);
        want[node] = cluster;
      } else {
        // emplace must report an insertion exactly when std::map's emplace does, that is, only for
        // a node not yet present.
        EXPECT_EQ(m.emplace(node, cluster), want.emplace(node, cluster).second) << node;
      }
    }
    EXPECT_EQ(m.size(), want.size());
    std::map<std::uint32_t, std::uint32_t> got;
    // for_each must visit each node only once.
    m.for_each([&](std::uint32_t node, std::uint32_t cluster) { EXPECT_TRUE(got.emplace(node, cluster).second); });
    EXPECT_EQ(got, want);
    // Checks find on ids 0..1499, both inside and past the 1000 graph nodes.
    for (std::uint32_t node = 0; node < 1500; ++node) {
      const auto it = want.find(node);
      EXPECT_EQ(m.find(node), it == want.end() ? std::nullopt : std::optional(it->second)) << node;
    }
  }
}

}  // namespace

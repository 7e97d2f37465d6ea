/*
 * Loads a spine overlay file into memory and builds its node-to-cluster map. open maps the file,
 * closes the descriptor and passes the mapping to OverlayParser::parse. parse checks the header
 * against the graph, then reads in file order the cluster table, the portals after the furthest
 * member list, the candidates, and the macro adjacency at the next 8-byte boundary, each behind a
 * bounds check. It then sizes a NodeClusterMap from the member slot count and fills it so that
 * higher clusters win. The result keeps the mapping alive because member ranges are offsets into
 * it.
 */
#include "spine_overlay/overlay.hpp"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>

#include <fmt/format.h>

namespace spine_overlay::overlay {

// Fields are copied byte for byte into native integers and floats, so a big-endian host would read
// every number with its bytes reversed.
static_assert(std::endian::native == std::endian::little, "overlay files are read in place as little-endian");

// Keys and values are parallel arrays, and a slot is free when its value is kEmpty. Capacity stays
// a power of two so that mask_ works. shift_ is 64 minus log2(cap), so slot() keeps the top bits
// of the multiplicative hash: cap 16 gives shift 60 and slots 0..15.
void NodeClusterMap::grow() {
  const std::size_t cap = keys_.empty() ? 16 : keys_.size() * 2;
  std::vector<std::uint32_t> old_keys = std::move(keys_);
  std::vector<std::uint32_t> old_values = std::move(values_);
  keys_.assign(cap, 0);
  values_.assign(cap, kEmpty);
  mask_ = cap - 1;
  shift_ = 64 - static_cast<unsigned>(std::countr_zero(cap));
  for (std::size_t i = 0; i < old_keys.size(); ++i) {
    if (old_values[i] == kEmpty) continue;
    // The old keys are distinct, so reinsertion only looks for a free slot and compares no keys.
    std::size_t s = slot(old_keys[i]);
    while (values_[s] != kEmpty) s = (s + 1) & mask_;
    keys_[s] = old_keys[i];
    values_[s] = old_values[i];
  }
}

// The dense array is made only on the first in-graph node, with every slot empty. On the hashed
// side, the load check runs before probing, even for a key that is already present. The first
// hashed call sees (0+1)*2 > 0 and grows to 16 slots. With 8 entries in 16 slots, 9*2 = 18 > 16,
// so the table grows to 32.
std::uint32_t& NodeClusterMap::slot_for(std::uint32_t node) {
  if (node < graph_nodes_) {
    if (dense_.empty()) dense_.assign(graph_nodes_, kEmpty);
    return dense_[node];
  }
  // Load factor at most one half keeps probe runs short.
  if ((hashed_ + 1) * 2 > keys_.size()) grow();
  std::size_t s = slot(node);
  while (values_[s] != kEmpty && keys_[s] != node) s = (s + 1) & mask_;
  keys_[s] = node;
  return values_[s];
}

// size_ and hashed_ grow only when an empty slot is filled, so reassigning an existing node
// changes neither count. hashed_ is what drives the load check.
void NodeClusterMap::insert_or_assign(std::uint32_t node, std::uint32_t cluster) {
  std::uint32_t& v = slot_for(node);
  if (v == kEmpty) {
    ++size_;
    if (node >= graph_nodes_) ++hashed_;
  }
  v = cluster;
}

// An existing entry is never overwritten; build_node_cluster relies on this so that the first
// cluster given to a node, which is the highest, sticks.
bool NodeClusterMap::emplace(std::uint32_t node, std::uint32_t cluster) {
  std::uint32_t& v = slot_for(node);
  if (v != kEmpty) return false;
  ++size_;
  if (node >= graph_nodes_) ++hashed_;
  v = cluster;
  return true;
}

namespace {

// Record sizes in bytes. A cluster record holds lat and lon at 0 and 4, a member count at 8 and a
// member list offset at 16. A candidate record's last field is 8 bytes at 40.
constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint64_t kClusterRecord = 32;
constexpr std::uint64_t kPortalRecord = 24;
constexpr std::uint64_t kCandidateRecord = 48;
constexpr std::uint32_t kMagic = 0x4E495053;  // "SPIN"
constexpr std::uint32_t kVersion = 3;

// memcpy permits unaligned reads straight from the mapping.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

support::Error fail(std::string message) { return support::Error(std::move(message)); }

}  // namespace

// Every read below is preceded by a check that it ends within the mapping; all
// positions are 64-bit and the only sum that can overflow (a member list's end) saturates.
struct OverlayParser {
  // A node listed by several clusters maps to the highest of them. Member lists may
  // overlap (a small file can point many clusters at one long list), so instead of
  // reading every list in cluster order and overwriting, clusters are taken from the
  // highest down, each 4-byte slot of the file is read only for the first (highest)
  // cluster whose list covers it, and a node keeps the first cluster it is given.
  // The map is the same; the work is bounded by the file length, not by the sum of
  // the member counts. Lists starting at different offsets modulo 4 read different
  // slots and are tracked apart.
  static void build_node_cluster(const std::uint8_t* base, const std::vector<MemberRange>& ranges,
                                 NodeClusterMap& out) {
    // For each residue, the byte intervals already read, kept disjoint by merging every interval a
    // new range touches.
    std::map<std::uint64_t, std::uint64_t> covered[4];  // disjoint [start, end) per start mod 4
    auto read_slots = [&](std::uint64_t from, std::uint64_t to, std::uint32_t cluster) {
      for (std::uint64_t at = from; at < to; at += 4) out.emplace(load<std::uint32_t>(base + at), cluster);
    };
    for (std::size_t k = ranges.size(); k-- > 0;) {
      const MemberRange r = ranges[k];
      if (r.start == r.end) continue;
      const auto cluster = static_cast<std::uint32_t>(k);
      auto& cov = covered[r.start % 4];
      // upper_bound finds the first interval starting after r.start; the step back picks up a
      // preceding interval that reaches past r.start.
      auto it = cov.upper_bound(r.start);
      if (it != cov.begin() && std::prev(it)->second > r.start) --it;
      std::uint64_t pos = r.start;
      std::uint64_t merged_start = r.start;
      std::uint64_t merged_end = r.end;
      while (it != cov.end() && it->first < r.end) {
        if (it->first > pos) read_slots(pos, it->first, cluster);
        pos = std::max(pos, it->second);
        merged_start = std::min(merged_start, it->first);
        merged_end = std::max(merged_end, it->second);
        it = cov.erase(it);
      }
      if (pos < r.end) read_slots(pos, r.end, cluster);
      cov.emplace(merged_start, merged_end);
    }
  }

  static support::Result<SpineOverlay> parse(std::shared_ptr<const support::MappedFile> file,
                                             const brevane_routing::graph::MappedGraph& graph) {
    const std::uint8_t* base = file->data();
    const std::uint64_t len = file->size();

    // Header layout: magic at 0, version at 4, node and edge counts at 8 and 12, cluster, portal
    // and candidate counts at 20, 24 and 28.
    if (len < kHeaderSize) return fail("spine overlay file too small");
    if (load<std::uint32_t>(base) != kMagic) return fail("spine overlay: bad magic (expected SPIN)");
    const auto version = load<std::uint32_t>(base + 4);
    if (version != kVersion) return fail(fmt::format("spine overlay: unsupported format version {}", version));
    const auto on = load<std::uint32_t>(base + 8);
    const auto oe = load<std::uint32_t>(base + 12);
    if (on != graph.node_count() || oe != graph.edge_count()) {
      return fail(fmt::format(
          "spine overlay does not match loaded graph (overlay nodes {} edges {}, graph {} {})", on, oe,
          graph.node_count(), graph.edge_count()));
    }
    const auto c = load<std::uint32_t>(base + 20);
    const auto p = load<std::uint32_t>(base + 24);
    const auto k = load<std::uint32_t>(base + 28);

    // c is below 2^32, so 32 * c cannot overflow 64 bits.
    const std::uint64_t cluster_table_end = kHeaderSize + kClusterRecord * c;
    if (c == 0 || cluster_table_end > len) return fail("spine overlay: invalid members section");

    SpineOverlay ov;
    ov.node_count = on;
    ov.edge_count = oe;
    ov.cluster_count = c;
    ov.centroids.reserve(c);
    ov.member_ranges.reserve(c);
    std::uint64_t members_end = 0;
    for (std::uint64_t i = 0; i < c; ++i) {
      const std::uint8_t* rec = base + kHeaderSize + kClusterRecord * i;
      const auto count = load<std::uint32_t>(rec + 8);
      const auto offset = load<std::uint64_t>(rec + 16);
      // A huge offset saturates end to the maximum instead of wrapping to a small value, so it is
      // rejected at the next check.
      const std::uint64_t bytes = std::uint64_t{4} * count;
      const std::uint64_t end =
          offset > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                     : offset + bytes;
      ov.centroids.push_back({load<float>(rec), load<float>(rec + 4)});
      ov.member_ranges.push_back({offset, end});
      members_end = std::max(members_end, end);
    }
    if (members_end > len) return fail("spine overlay: cluster members out of range");
    // The portals begin at the furthest member list end, so that end must not fall inside the
    // header or the cluster table.
    if (members_end < cluster_table_end) return fail("spine overlay: invalid members section");

    // members_end ≤ len, so none of these sums can wrap.
    const std::uint64_t portals_end = members_end + kPortalRecord * p;
    if (portals_end > len) return fail("spine overlay: truncated portals");
    ov.portals.resize(p);
    for (std::uint64_t i = 0; i < p; ++i) {
      const std::uint8_t* rec = base + members_end + kPortalRecord * i;
      for (std::size_t w = 0; w < 5; ++w) ov.portals[i].words[w] = load<std::uint32_t>(rec + 4 * w);
    }

    const std::uint64_t candidates_end = portals_end + kCandidateRecord * k;
    if (candidates_end > len) return fail("spine overlay: truncated candidate records");
    ov.candidates.resize(k);
    for (std::uint64_t i = 0; i < k; ++i) {
      const std::uint8_t* rec = base + portals_end + kCandidateRecord * i;
      SpineCandidate& cand = ov.candidates[i];
      cand.opaque0 = load<std::uint32_t>(rec + 0);
      cand.opaque1 = load<std::uint32_t>(rec + 4);
      cand.entry_node = load<std::uint32_t>(rec + 8);
      cand.exit_node = load<std::uint32_t>(rec + 12);
      cand.cost_shortest = load<float>(rec + 16);
      cand.cost_fastest = load<float>(rec + 20);
      cand.cost_ev = load<float>(rec + 24);
      cand.opaque2 = load<float>(rec + 28);
      cand.opaque3 = load<float>(rec + 32);
      cand.toll_country_mask = load<std::uint64_t>(rec + 40);
    }

    // Rounded up to a multiple of 8: a candidates_end of 100 gives 104.
    const std::uint64_t x = (candidates_end + 7) / 8 * 8;
    if (x + 4 > len) return fail("spine overlay: missing macro adjacency");
    const auto adj_count = load<std::uint32_t>(base + x);
    // The adjacency section holds exactly one list per cluster.
    if (adj_count != c) {
      return fail(fmt::format("spine overlay: macro adj cluster count mismatch {} vs {}", adj_count, c));
    }
    ov.macro_first_.reserve(std::uint64_t{c} + 1);
    ov.macro_first_.push_back(0);
    std::uint64_t q = x + 4;
    for (std::uint64_t i = 0; i < c; ++i) {
      // Each list is a 4-byte count n followed by n (neighbour, candidate) pairs of 8 bytes. q
      // never exceeds len here and n is below 2^32, so these sums cannot wrap. Neighbour and
      // candidate values are not range-checked.
      if (q + 4 > len) return fail("spine overlay: truncated macro adjacency");
      const auto n = load<std::uint32_t>(base + q);
      if (q + 4 + std::uint64_t{8} * n > len) return fail("spine overlay: truncated macro adjacency pairs");
      const std::uint8_t* pair = base + q + 4;
      for (std::uint64_t j = 0; j < n; ++j, pair += 8) {
        ov.macro_links_.push_back({load<std::uint32_t>(pair), load<std::uint32_t>(pair + 4)});
      }
      // macro_first_ ends with c + 1 entries, so macro_adjacency can read index cluster + 1 for
      // the last cluster.
      ov.macro_first_.push_back(ov.macro_links_.size());
      q += 4 + std::uint64_t{8} * n;
    }

    // Each 4-byte slot of the member lists names at most one node.
    std::uint64_t member_slots = 0;
    for (const MemberRange& r : ov.member_ranges) {
      member_slots += (r.end - r.start) / 4;
      // Overlapping lists are counted again, so this is an upper bound. Stopping once it reaches
      // `on` is enough, because the map already chooses the dense array when expected * 4 >= on.
      // For example, on = 1000 with 300 slots gives 1200 >= 1000, so the map goes dense.
      if (member_slots >= on) break;  // enough to decide
    }
    ov.node_cluster = NodeClusterMap(on, member_slots);
    build_node_cluster(base, ov.member_ranges, ov.node_cluster);

    // The file is moved in only after every read through base.
    ov.mapping = std::move(file);
    return ov;
  }
};

support::Result<SpineOverlay> SpineOverlay::open(const std::string& path,
                                                 const brevane_routing::graph::MappedGraph& graph) {
  const int fd = support::MappedFile::open_for_mapping(path);
  // A failed open gets the path as context; a failed mapping below is returned without it.
  if (fd < 0) return support::Error(support::os_error_text(errno)).context("open spine overlay " + path);
  support::Result<support::MappedFile> mapped = support::MappedFile::map_regular_file(fd);
  ::close(fd);
  if (!mapped.ok()) return std::move(mapped).error();
  auto file = std::make_shared<const support::MappedFile>(std::move(mapped).value());
  return OverlayParser::parse(std::move(file), graph);
}

}  // namespace spine_overlay::overlay

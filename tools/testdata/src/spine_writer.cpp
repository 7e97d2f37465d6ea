/*
 * Encodes a spine overlay description into a byte image, writes the image to a file, and derives
 * such a description from a road graph. encode_spine_overlay first works out every section offset
 * from the spec's sizes into a SpineOverlayLayout. It then fills a buffer of that length with the
 * spec's filler byte and stores the header, cluster records, member lists, portal records,
 * candidate records and adjacency lists at those offsets. The damage overrides change what the
 * header and records claim without moving any section. synthetic_overlay produces a spec from a
 * GraphBuilder: one cluster per grid cell of the graph's strongly connected core, and one
 * candidate per reachable pair of side-by-side cells.
 */
#include "testdata/spine_writer.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <queue>
#include <utility>

#include "support/geo.hpp"

namespace testdata {
namespace {

// Fixed record sizes; every section start after the header is derived from them, so changing one
// shifts all later sections.
constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint64_t kClusterRecord = 32;
constexpr std::uint64_t kPortalRecord = 24;
constexpr std::uint64_t kCandidateRecord = 48;
constexpr std::uint32_t kMagic = 0x4E495053;  // "SPIN" read as a little-endian word

// Little-endian stores into a buffer that already has room.
class Out {
 public:
  // Holds a reference, so the vector must outlive this Out and keep its size while values are
  // stored; every store needs at + width within the buffer.
  explicit Out(std::vector<std::uint8_t>& buf) : buf_(buf) {}
  void u32(std::uint64_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u64(std::uint64_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) buf_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Stores the float's bit pattern unchanged, least significant byte first.
  void f32(std::uint64_t at, float v) { u32(at, std::bit_cast<std::uint32_t>(v)); }

 private:
  std::vector<std::uint8_t>& buf_;
};

}  // namespace

// Two passes: offsets come from the counts alone, then values go into a buffer pre-filled with
// spec.filler. Bytes no field covers therefore read as the filler: header bytes 16–19 and 32–63,
// cluster bytes 12–15 and 24–31, the last 4 bytes of each portal, candidate bytes 36–39, and the
// alignment padding.
EncodedSpineOverlay encode_spine_overlay(const SpineOverlaySpec& spec) {
  const std::uint64_t c = spec.clusters.size();
  const std::uint64_t p = spec.portals.size();
  const std::uint64_t k = spec.candidates.size();

  SpineOverlayLayout lay;
  lay.cluster_table_end = kHeaderSize + kClusterRecord * c;

  // Member lists follow the cluster table, each after member_gap ignored bytes.
  std::vector<std::uint64_t> member_at(c);
  // Example: two clusters with 3 and 1 members and member_gap 4 start at 128; forward order gives
  // lists at 132 and 148, reverse at 140 and 132, and both end at 152.
  std::uint64_t cursor = lay.cluster_table_end;
  for (std::uint64_t i = 0; i < c; ++i) {
    // Reverse order lays the lists out from the last cluster to the first, so list offsets
    // decrease with the cluster index.
    const std::uint64_t idx = spec.member_order == SpineMemberOrder::forward ? i : c - 1 - i;
    cursor += spec.member_gap;
    member_at[idx] = cursor;
    cursor += 4 * spec.clusters[idx].members.size();
  }
  lay.members_end = cursor;
  // Portal records follow the member lists directly, then the candidate records; neither section
  // is padded.
  lay.candidates_at = lay.members_end + kPortalRecord * p;
  lay.candidates_end = lay.candidates_at + kCandidateRecord * k;
  // Rounds up to a multiple of 8, e.g. 205 becomes 208.
  lay.adjacency_at = (lay.candidates_end + 7) / 8 * 8;
  // 4 bytes for the list count, then per cluster 4 bytes for its link count plus 8 per link;
  // adjacency entries past the cluster count are not encoded.
  std::uint64_t adjacency_bytes = 4;
  for (std::uint64_t i = 0; i < c; ++i) {
    adjacency_bytes += 4;
    if (i < spec.adjacency.size()) adjacency_bytes += 8 * spec.adjacency[i].size();
  }
  lay.adjacency_end = lay.adjacency_at + adjacency_bytes;

  EncodedSpineOverlay enc;
  auto& buf = enc.bytes;
  buf.assign(lay.adjacency_end, spec.filler);
  Out out(buf);

  const SpineDamage& dmg = spec.damage;
  // Each set damage field replaces the value derived from the spec, so the header can disagree
  // with the sections that were actually laid out.
  out.u32(0, dmg.magic.value_or(kMagic));
  out.u32(4, spec.version);
  out.u32(8, spec.node_count);
  out.u32(12, spec.edge_count);
  out.u32(20, dmg.cluster_count.value_or(static_cast<std::uint32_t>(c)));
  out.u32(24, dmg.portal_count.value_or(static_cast<std::uint32_t>(p)));
  out.u32(28, dmg.candidate_count.value_or(static_cast<std::uint32_t>(k)));

  for (std::uint64_t i = 0; i < c; ++i) {
    const SpineClusterSpec& cl = spec.clusters[i];
    const std::uint64_t rec = kHeaderSize + kClusterRecord * i;
    out.f32(rec + 0, cl.centroid_lat);
    out.f32(rec + 4, cl.centroid_lon);
    out.u32(rec + 8, cl.member_count.value_or(static_cast<std::uint32_t>(cl.members.size())));
    // An overridden members_offset changes only the stored pointer; the list itself is still
    // written at member_at[i].
    out.u64(rec + 16, cl.members_offset.value_or(member_at[i]));
    for (std::size_t m = 0; m < cl.members.size(); ++m) out.u32(member_at[i] + 4 * m, cl.members[m]);
  }

  for (std::uint64_t i = 0; i < p; ++i) {
    const std::uint64_t rec = lay.members_end + kPortalRecord * i;
    // Only five words of each 24-byte portal record are written.
    for (int w = 0; w < 5; ++w) out.u32(rec + 4 * w, spec.portals[i][w]);
  }

  for (std::uint64_t i = 0; i < k; ++i) {
    const SpineCandidateSpec& cand = spec.candidates[i];
    const std::uint64_t rec = lay.candidates_at + kCandidateRecord * i;
    out.u32(rec + 0, cand.opaque0);
    out.u32(rec + 4, cand.opaque1);
    out.u32(rec + 8, cand.entry_node);
    out.u32(rec + 12, cand.exit_node);
    out.f32(rec + 16, cand.cost_shortest);
    out.f32(rec + 20, cand.cost_fastest);
    out.f32(rec + 24, cand.cost_ev);
    out.f32(rec + 28, cand.opaque2);
    out.f32(rec + 32, cand.opaque3);
    // Stored at 40, leaving bytes 36–39 as filler.
    out.u64(rec + 40, cand.toll_country_mask);
  }

  std::uint64_t q = lay.adjacency_at;
  // The override changes only this count word; one list per cluster is still written after it.
  out.u32(q, dmg.adjacency_count.value_or(static_cast<std::uint32_t>(c)));
  q += 4;
  for (std::uint64_t i = 0; i < c; ++i) {
    const std::vector<SpineLinkSpec> none;
    // Clusters without an adjacency entry get a zero link count.
    const auto& links = i < spec.adjacency.size() ? spec.adjacency[i] : none;
    out.u32(q, static_cast<std::uint32_t>(links.size()));
    q += 4;
    for (const SpineLinkSpec& l : links) {
      out.u32(q, l.neighbour);
      out.u32(q + 4, l.candidate);
      q += 8;
    }
  }

  // Trailing bytes go after adjacency_end and before truncation, so truncate_at counts them too; a
  // truncate_at past the end pads with the filler instead of cutting.
  buf.insert(buf.end(), spec.trailing.begin(), spec.trailing.end());
  if (dmg.truncate_at) buf.resize(*dmg.truncate_at, spec.filler);
  // The final length, which differs from adjacency_end once trailing bytes or truncation apply.
  lay.size = buf.size();
  enc.layout = lay;
  return enc;
}

support::Status write_spine_overlay_bytes(const std::string& path,
                                          const std::vector<std::uint8_t>& bytes) {
  // "wb" creates the file or empties an existing one.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return support::Error(support::os_error_text(errno)).context("create " + path);
  // An empty image skips fwrite and counts as written.
  const bool wrote = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Saved before fclose, which may change errno.
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  // A write failure is reported ahead of a close failure; the file is closed on both paths.
  if (!wrote) return support::Error(support::os_error_text(write_errno)).context("write " + path);
  if (!closed) return support::Error(support::os_error_text(errno)).context("close " + path);
  return {};
}

support::Result<SpineOverlayLayout> write_spine_overlay(const std::string& path,
                                                        const SpineOverlaySpec& spec) {
  // The image is built entirely in memory before the file is opened.
  EncodedSpineOverlay enc = encode_spine_overlay(spec);
  TORVO_TRY_VOID(write_spine_overlay_bytes(path, enc.bytes));
  return enc.layout;
}

namespace {

// Class speeds (km/h) for the fastest cost; classes outside the table count 30.
float class_speed_kmh(std::uint8_t road_class) {
  // Indexed by road class; e.g. class 2 gives 100 km/h, and class 14 or higher falls back to 30.
  static constexpr float kSpeeds[] = {120, 80, 100, 60, 80, 50, 70, 40, 60, 30, 40, 30, 20, 10};
  return road_class < std::size(kSpeeds) ? kSpeeds[road_class] : 30.0f;
}

struct CellKey {
  std::int64_t row = 0;
  std::int64_t col = 0;
  // The defaulted comparison orders by row, then column, so the std::map below iterates cells in
  // row-major order.
  auto operator<=>(const CellKey&) const = default;
};

// Length and travel time summed along one path, plus the OR of the toll country bits of its edges.
struct PathCosts {
  double length_m = 0.0;
  double time_s = 0.0;
  std::uint64_t toll_mask = 0;
};

}  // namespace

// An empty graph yields a spec with only the two counts. Otherwise edges are indexed by source and
// target, the skeleton is found, and its nodes are grouped into square cells of cluster_size_deg
// degrees. Each non-empty cell becomes a cluster with a representative node. Each cluster then
// searches a road path to each cluster in an edge-sharing cell, and every path found becomes a
// candidate and an adjacency link. No portals are produced.
SpineOverlaySpec synthetic_overlay(const GraphBuilder& graph, const SyntheticOverlayOptions& options) {
  const auto& nodes = graph.nodes();
  const auto& edges = graph.edges();
  const std::uint32_t n = graph.node_count();

  SpineOverlaySpec spec;
  spec.node_count = n;
  spec.edge_count = graph.edge_count();
  if (n == 0) return spec;

  // Out-edges by source and in-edges by target.
  std::vector<std::uint32_t> first(n + 1, 0), first_in(n + 1, 0);
  // Counting sort: per-node counts land one slot ahead, and the prefix sums below turn them into
  // start offsets. Example: edges 0→1, 1→0, 0→2 give first = [0, 2, 3, 3].
  for (const EdgeSpec& e : edges) {
    ++first[e.source + 1];
    ++first_in[e.target + 1];
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    first[i + 1] += first[i];
    first_in[i + 1] += first_in[i];
  }
  std::vector<std::uint32_t> out(edges.size()), in(edges.size());
  {
    // Running insert positions per node; scanning ids in order keeps each node's edges in
    // ascending id order.
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    std::vector<std::uint32_t> fill_in(first_in.begin(), first_in.end() - 1);
    for (std::uint32_t id = 0; id < edges.size(); ++id) {
      out[fill[edges[id].source]++] = id;
      in[fill_in[edges[id].target]++] = id;
    }
  }

  // Skeleton nodes: the strongly connected component of the best-connected node,
  // i.e. the nodes it reaches that also reach it; dead ends and islands stay out.
  std::uint32_t root = 0;
  for (std::uint32_t v = 1; v < n; ++v) {
    // In-degree plus out-degree; the strict > keeps the lowest id on ties.
    const auto deg = [&](std::uint32_t x) { return first[x + 1] - first[x] + first_in[x + 1] - first_in[x]; };
    if (deg(v) > deg(root)) root = v;
  }
  // Depth-first search from root over out-edges, or over in-edges followed backwards; returns
  // which nodes were reached.
  auto reach = [&](const std::vector<std::uint32_t>& row, const std::vector<std::uint32_t>& ids, bool forward) {
    std::vector<bool> seen(n, false);
    std::vector<std::uint32_t> stack{root};
    seen[root] = true;
    while (!stack.empty()) {
      const std::uint32_t v = stack.back();
      stack.pop_back();
      for (std::uint32_t k = row[v]; k < row[v + 1]; ++k) {
        const std::uint32_t w = forward ? edges[ids[k]].target : edges[ids[k]].source;
        if (!seen[w]) {
          seen[w] = true;
          stack.push_back(w);
        }
      }
    }
    return seen;
  };
  const std::vector<bool> from_root = reach(first, out, true);
  const std::vector<bool> to_root = reach(first_in, in, false);
  std::vector<bool> has_edge(n, false);
  // Requiring an out-edge drops a root whose component is only itself, since every other member of
  // a component has one.
  for (std::uint32_t v = 0; v < n; ++v) has_edge[v] = from_root[v] && to_root[v] && first[v + 1] > first[v];

  // Minimum over all nodes, so every cell row and column is at least 0.
  double lat_min = nodes[0].lat, lon_min = nodes[0].lon;
  for (const NodeSpec& nd : nodes) {
    lat_min = std::min<double>(lat_min, nd.lat);
    lon_min = std::min<double>(lon_min, nd.lon);
  }
  // Example: with 0.1° cells and lat_min 48.0, a node at 48.25 falls in row 2.
  auto cell_of = [&](std::uint32_t v) {
    return CellKey{static_cast<std::int64_t>(std::floor((nodes[v].lat - lat_min) / options.cluster_size_deg)),
                   static_cast<std::int64_t>(std::floor((nodes[v].lon - lon_min) / options.cluster_size_deg))};
  };

  // Clusters in row-major cell order.
  std::map<CellKey, std::vector<std::uint32_t>> cells;
  for (std::uint32_t v = 0; v < n; ++v) {
    if (has_edge[v]) cells[cell_of(v)].push_back(v);
  }
  std::map<CellKey, std::uint32_t> cluster_of_cell;
  std::vector<CellKey> cell_keys;
  std::vector<std::uint32_t> representative;
  // The centroid is the plain mean of member coordinates; the representative is the member nearest
  // to it by haversine distance.
  for (auto& [key, members] : cells) {
    double lat = 0.0, lon = 0.0;
    for (std::uint32_t v : members) {
      lat += nodes[v].lat;
      lon += nodes[v].lon;
    }
    lat /= static_cast<double>(members.size());
    lon /= static_cast<double>(members.size());
    // Members are in ascending node id, so with the strict < the lowest id wins a tie.
    std::uint32_t rep = members.front();
    double rep_d = std::numeric_limits<double>::infinity();
    for (std::uint32_t v : members) {
      const double d = support::geo::haversine_m(lat, lon, nodes[v].lat, nodes[v].lon);
      if (d < rep_d) {
        rep_d = d;
        rep = v;
      }
    }
    // A cluster's index is its position in the row-major cell order.
    cluster_of_cell[key] = static_cast<std::uint32_t>(spec.clusters.size());
    cell_keys.push_back(key);
    representative.push_back(rep);
    spec.clusters.push_back({static_cast<float>(lat), static_cast<float>(lon), members, {}, {}});
  }
  spec.adjacency.resize(spec.clusters.size());

  // Long-length edges keep a table index in length_dm rather than a length, so their length is
  // taken as the straight-line distance between the endpoints.
  auto edge_length_m = [&](const EdgeSpec& e) {
    if (e.flags & kFlagLongLength) {
      return support::geo::haversine_m(nodes[e.source].lat, nodes[e.source].lon, nodes[e.target].lat,
                                       nodes[e.target].lon);
    }
    return static_cast<double>(e.length_dm) / 10.0;
  };

  // Shortest road path from s to t among nodes whose cells lie in [lo, hi].
  std::vector<double> dist(n, std::numeric_limits<double>::infinity());
  std::vector<std::uint32_t> via(n, 0);
  std::vector<std::uint32_t> touched;
  auto shortest_path = [&](std::uint32_t s, std::uint32_t t, CellKey lo, CellKey hi) -> std::optional<PathCosts> {
    for (std::uint32_t v : touched) dist[v] = std::numeric_limits<double>::infinity();
    touched.clear();
    using Entry = std::pair<double, std::uint32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
    dist[s] = 0.0;
    touched.push_back(s);
    heap.push({0.0, s});
    while (!heap.empty()) {
      auto [d, v] = heap.top();
      heap.pop();
      // Skips heap entries left behind after a shorter distance was found.
      if (d > dist[v]) continue;
      // Stops once t is settled; nodes still in the heap keep provisional distances.
      if (v == t) break;
      for (std::uint32_t k = first[v]; k < first[v + 1]; ++k) {
        const EdgeSpec& e = edges[out[k]];
        const CellKey ck = cell_of(e.target);
        // Only the target's cell is checked, so the path may pass through any node inside the box,
        // skeleton or not.
        if (ck.row < lo.row || ck.row > hi.row || ck.col < lo.col || ck.col > hi.col) continue;
        const double nd = d + edge_length_m(e);
        if (nd < dist[e.target]) {
          if (dist[e.target] == std::numeric_limits<double>::infinity()) touched.push_back(e.target);
          dist[e.target] = nd;
          via[e.target] = out[k];
          heap.push({nd, e.target});
        }
      }
    }
    if (dist[t] == std::numeric_limits<double>::infinity()) return std::nullopt;
    PathCosts pc;
    // Walks the via edges back from t to s. Travel time is summed along this shortest-length path,
    // not along a separately searched fastest one.
    for (std::uint32_t v = t; v != s;) {
      const EdgeSpec& e = edges[via[v]];
      const double len = edge_length_m(e);
      const double k = class_speed_kmh(e.road_class);
      // Example: a 1000 m edge with maxspeed 50 and class speed 80 runs at 50 km/h, about 13.9
      // m/s, which gives 72 s.
      const double speed = e.maxspeed_kmh != 0 ? std::min<double>(e.maxspeed_kmh, k) : k;
      pc.length_m += len;
      pc.time_s += len / (speed / 3.6);
      // Countries 1–46 map to bits 0–45; e.g. a toll edge in country 5 sets bit 4.
      if ((e.flags & kFlagToll) && e.country >= 1 && e.country <= 46) pc.toll_mask |= std::uint64_t{1} << (e.country - 1);
      v = e.source;
    }
    return pc;
  };

  // Neighbour cells one row or one column away; every adjacent pair is visited once from each
  // side, so each direction gets its own candidate.
  static constexpr std::int64_t kSteps[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  for (std::uint32_t a = 0; a < spec.clusters.size(); ++a) {
    for (const auto& step : kSteps) {
      const CellKey nb{cell_keys[a].row + step[0], cell_keys[a].col + step[1]};
      auto it = cluster_of_cell.find(nb);
      if (it == cluster_of_cell.end()) continue;
      const std::uint32_t b = it->second;
      // The pair's cells widened by one on every side; e.g. cells (3, 4) and (4, 4) give rows 2–5
      // and columns 3–5.
      const CellKey lo{std::min(cell_keys[a].row, nb.row) - 1, std::min(cell_keys[a].col, nb.col) - 1};
      const CellKey hi{std::max(cell_keys[a].row, nb.row) + 1, std::max(cell_keys[a].col, nb.col) + 1};
      auto pc = shortest_path(representative[a], representative[b], lo, hi);
      if (!pc) {
        // One-way streets can force a detour beyond the cells around the pair.
        constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
        // -kAll stays within range because std::int64_t's minimum is one below -max.
        pc = shortest_path(representative[a], representative[b], {-kAll, -kAll}, {kAll, kAll});
      }
      // A pair with no path in either search gets no link and no candidate.
      if (!pc) continue;
      SpineCandidateSpec cand;
      cand.entry_node = representative[a];
      cand.exit_node = representative[b];
      cand.cost_shortest = static_cast<float>(pc->length_m);
      cand.cost_fastest = static_cast<float>(pc->time_s);
      // Example: 2000 m taking 100 s costs 2 × 180 + 100 × 4.5 = 810.
      cand.cost_ev = static_cast<float>(pc->length_m / 1000.0 * 180.0 + pc->time_s * 4.5);
      cand.toll_country_mask = pc->toll_mask;
      // The link stores the neighbour cluster and the index the candidate is about to receive.
      spec.adjacency[a].push_back({b, static_cast<std::uint32_t>(spec.candidates.size())});
      spec.candidates.push_back(cand);
    }
  }
  return spec;
}

}  // namespace testdata

#include "testdata/spine_writer.hpp"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace testdata {
namespace {

constexpr std::uint64_t kHeaderSize = 64;
constexpr std::uint64_t kClusterRecord = 32;
constexpr std::uint64_t kPortalRecord = 24;
constexpr std::uint64_t kCandidateRecord = 48;
constexpr std::uint32_t kMagic = 0x4E495053;  // "SPIN" read as a little-endian word

// Little-endian stores into a buffer that already has room.
class Out {
 public:
  explicit Out(std::vector<std::uint8_t>& buf) : buf_(buf) {}
  void u32(std::uint64_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void u64(std::uint64_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) buf_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  void f32(std::uint64_t at, float v) { u32(at, std::bit_cast<std::uint32_t>(v)); }

 private:
  std::vector<std::uint8_t>& buf_;
};

}  // namespace

EncodedSpineOverlay encode_spine_overlay(const SpineOverlaySpec& spec) {
  const std::uint64_t c = spec.clusters.size();
  const std::uint64_t p = spec.portals.size();
  const std::uint64_t k = spec.candidates.size();

  SpineOverlayLayout lay;
  lay.cluster_table_end = kHeaderSize + kClusterRecord * c;

  // Member lists follow the cluster table, each after member_gap ignored bytes.
  std::vector<std::uint64_t> member_at(c);
  std::uint64_t cursor = lay.cluster_table_end;
  for (std::uint64_t i = 0; i < c; ++i) {
    const std::uint64_t idx = spec.member_order == SpineMemberOrder::forward ? i : c - 1 - i;
    cursor += spec.member_gap;
    member_at[idx] = cursor;
    cursor += 4 * spec.clusters[idx].members.size();
  }
  lay.members_end = cursor;
  lay.candidates_at = lay.members_end + kPortalRecord * p;
  lay.candidates_end = lay.candidates_at + kCandidateRecord * k;
  lay.adjacency_at = (lay.candidates_end + 7) / 8 * 8;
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
    out.u64(rec + 16, cl.members_offset.value_or(member_at[i]));
    for (std::size_t m = 0; m < cl.members.size(); ++m) out.u32(member_at[i] + 4 * m, cl.members[m]);
  }

  for (std::uint64_t i = 0; i < p; ++i) {
    const std::uint64_t rec = lay.members_end + kPortalRecord * i;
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
    out.u64(rec + 40, cand.toll_country_mask);
  }

  std::uint64_t q = lay.adjacency_at;
  out.u32(q, dmg.adjacency_count.value_or(static_cast<std::uint32_t>(c)));
  q += 4;
  for (std::uint64_t i = 0; i < c; ++i) {
    const std::vector<SpineLinkSpec> none;
    const auto& links = i < spec.adjacency.size() ? spec.adjacency[i] : none;
    out.u32(q, static_cast<std::uint32_t>(links.size()));
    q += 4;
    for (const SpineLinkSpec& l : links) {
      out.u32(q, l.neighbour);
      out.u32(q + 4, l.candidate);
      q += 8;
    }
  }

  buf.insert(buf.end(), spec.trailing.begin(), spec.trailing.end());
  if (dmg.truncate_at) buf.resize(*dmg.truncate_at, spec.filler);
  lay.size = buf.size();
  enc.layout = lay;
  return enc;
}

support::Status write_spine_overlay_bytes(const std::string& path,
                                          const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return support::Error(support::os_error_text(errno)).context("create " + path);
  const bool wrote = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int write_errno = errno;
  const bool closed = std::fclose(f) == 0;
  if (!wrote) return support::Error(support::os_error_text(write_errno)).context("write " + path);
  if (!closed) return support::Error(support::os_error_text(errno)).context("close " + path);
  return {};
}

support::Result<SpineOverlayLayout> write_spine_overlay(const std::string& path,
                                                        const SpineOverlaySpec& spec) {
  EncodedSpineOverlay enc = encode_spine_overlay(spec);
  TORVO_TRY_VOID(write_spine_overlay_bytes(path, enc.bytes));
  return enc.layout;
}

}  // namespace testdata

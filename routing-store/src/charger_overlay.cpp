// Charger overlay loader: the mapping of the file's JSON onto the records, over the
// strict reader of json_reader.hpp.
#include "routing_store/charger_overlay.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "json_reader.hpp"
#include "support/mapped_file.hpp"
#include "support/text.hpp"

namespace routing_store {
namespace {

constexpr std::size_t kRecordFields = 17;
// The shortest record the file can hold (six required keys with the shortest
// values, or seventeen values) is 72 bytes; no valid file holds more records
// than its size divided by this.
constexpr std::size_t kMinRecordBytes = 64;
constexpr std::array<std::string_view, kRecordFields> kRecordKeys = {
    "id",       "source",        "lat",     "lon",          "power_kw",   "connector_offers",
    "type2_max_kw", "type2_cable_max_kw", "operator", "network", "plug_types", "is_fast_ac",
    "is_fast_dc", "nearest_node_id", "nearest_edge_from_node", "nearest_edge_to_node", "edge_offset_m"};
// Required keys in the order their absence is reported.
constexpr std::array<std::size_t, 6> kRequiredRecordFields = {0, 1, 2, 3, 11, 12};

constexpr std::array<std::string_view, 3> kOfferKeys = {"plug", "count", "power_kw"};

constexpr const char* kRecordExpect = "struct ChargerOverlayRecord";
constexpr const char* kRecordLengthExpect = "struct ChargerOverlayRecord with 17 elements";
constexpr const char* kOfferExpect = "struct ConnectorOffer";
constexpr const char* kOfferLengthExpect = "struct ConnectorOffer with 3 elements";

// Nesting depth of the unknown keys' values: a record's members are at depth 2
// (the outer array, the record), an offer's at depth 4.
constexpr int kRecordMemberDepth = 2;
constexpr int kOfferMemberDepth = 4;

// Reads the file's records, each an object with the keys above or an array of the
// values in key order.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : json_(text) {}

  bool parse_file(std::vector<ChargerOverlayRecord>& out) {
    json_.skip_ws();
    if (!json_.read_sequence([&] { return read_record(out.emplace_back()); })) return false;
    json_.skip_ws();
    if (!json_.at_end()) return json_.fail_here("trailing characters");
    return true;
  }

  std::string error_text() const { return json_.error_text(); }

 private:
  bool read_opt_f32(std::optional<float>& v) {
    return json_.read_optional(v, [&](float& f) { return json_.read_f32(f); });
  }
  bool read_opt_i64(std::optional<std::int64_t>& v) {
    return json_.read_optional(v, [&](std::int64_t& i) { return json_.read_i64(i); });
  }
  bool read_opt_string(std::optional<std::string>& v) {
    return json_.read_optional(v, [&](std::string& t) { return json_.read_string(t); });
  }

  // ---- connector offers ---------------------------------------------------

  bool read_offer_field(int idx, ConnectorOffer& o) {
    switch (idx) {
      case 0: return json_.read_string(o.plug);
      case 1: return json_.read_u32(o.count);
      default: return json_.read_f32(o.power_kw);
    }
  }

  bool read_offer(ConnectorOffer& o) {
    const int c = json_.peek();
    if (c == '{') {
      std::uint32_t seen = 0;
      if (!json_.read_object(kOfferKeys, kOfferMemberDepth, seen, [&](int idx) { return read_offer_field(idx, o); })) {
        return false;
      }
      for (std::size_t i = 0; i < kOfferKeys.size(); ++i) {
        if (!(seen & (1u << i))) return json_.missing_field(kOfferKeys[i]);
      }
      return true;
    }
    if (c == '[') return json_.read_tuple(3, kOfferLengthExpect, [&](int i) { return read_offer_field(i, o); });
    return json_.unexpected(kOfferExpect);
  }

  bool read_offers(std::vector<ConnectorOffer>& v) {
    v.clear();
    return json_.read_sequence([&] { return read_offer(v.emplace_back()); });
  }

  // ---- records ------------------------------------------------------------

  bool read_record_field(int idx, ChargerOverlayRecord& r) {
    switch (idx) {
      case 0: return json_.read_i64(r.id);
      case 1: return json_.read_string(r.source);
      case 2: return json_.read_f64(r.lat, "f64");
      case 3: return json_.read_f64(r.lon, "f64");
      case 4: return read_opt_f32(r.power_kw);
      case 5: return read_offers(r.connector_offers);
      case 6: return read_opt_f32(r.type2_max_kw);
      case 7: return read_opt_f32(r.type2_cable_max_kw);
      case 8: return read_opt_string(r.operator_);
      case 9: return read_opt_string(r.network);
      case 10: return read_opt_string(r.plug_types);
      case 11: return json_.read_bool(r.is_fast_ac);
      case 12: return json_.read_bool(r.is_fast_dc);
      case 13: return read_opt_i64(r.nearest_node_id);
      case 14: return read_opt_i64(r.nearest_edge_from_node);
      case 15: return read_opt_i64(r.nearest_edge_to_node);
      default: return read_opt_f32(r.edge_offset_m);
    }
  }

  bool read_record(ChargerOverlayRecord& r) {
    const int c = json_.peek();
    if (c == '[') {
      return json_.read_tuple(kRecordFields, kRecordLengthExpect, [&](int i) { return read_record_field(i, r); });
    }
    if (c != '{') return json_.unexpected(kRecordExpect);
    std::uint32_t seen = 0;
    if (!json_.read_object(kRecordKeys, kRecordMemberDepth, seen, [&](int idx) { return read_record_field(idx, r); })) {
      return false;
    }
    for (std::size_t i : kRequiredRecordFields) {
      if (!(seen & (1u << i))) return json_.missing_field(kRecordKeys[i]);
    }
    return true;
  }

  json::Reader json_;
};

// The number of elements of the outer array, counted without parsing them, so
// the records can be written once into a vector of the right size: growing one
// by doubling copies these ~300-byte records over and over and holds up to three
// times the final size at its peak. Bounded by what a valid file can hold; on a
// malformed file this is only a guess, and the parser reports the error.
std::size_t estimate_record_count(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t depth = 0;
  std::size_t commas = 0;
  bool any = false;
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"':
        // Skip the string: the next quote not escaped by an odd run of backslashes.
        while (true) {
          const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
          if (q == nullptr) {
            p = end;
            break;
          }
          const char* quote = static_cast<const char*>(q);
          std::size_t backslashes = 0;
          for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
          p = quote + 1;
          if (backslashes % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        if (depth == 1) any = true;
        ++depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        if (depth == 1) ++commas;
        break;
      default:
        break;
    }
  }
  const std::size_t count = any ? commas + 1 : 0;
  return std::min(count, text.size() / kMinRecordBytes + 1);
}

}  // namespace

support::Result<std::vector<ChargerOverlayRecord>> parse_charger_overlay_records(std::string_view text) {
  std::vector<ChargerOverlayRecord> records;
  try {
    records.reserve(estimate_record_count(text));
  } catch (const std::bad_alloc&) {
    // Only a speed-up: without it the vector grows as it goes.
  }
  RecordReader reader(text);
  if (!reader.parse_file(records)) return support::Error(reader.error_text());
  return records;
}

support::Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(const std::string& path) {
  auto file = support::MappedFile::open(path);
  if (!file.ok()) return std::move(file).error().context("Failed to read charger overlay records: " + path);
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  if (!support::text::is_valid_utf8(text)) {
    return support::Error("stream did not contain valid UTF-8")
        .context("Failed to read charger overlay records: " + path);
  }
  auto records = parse_charger_overlay_records(text);
  if (!records.ok()) return std::move(records).error().context("Failed to parse charger overlay records: " + path);
  return records;
}

}  // namespace routing_store

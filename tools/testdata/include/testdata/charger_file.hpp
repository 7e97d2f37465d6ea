// Writer of charger overlay files (JSON) for tests, benchmarks and the demo:
// records in object or 17-value array form, plus raw text for damaged files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace testdata {

struct ChargerOfferSpec {
  std::string plug;
  std::uint32_t count = 1;
  double power_kw = 0.0;
  bool as_array = false;  // write [plug, count, power_kw] instead of an object
};

// One station. Absent optional values are left out of an object and written as
// null in an array. Numbers are written in their shortest round-trip form.
struct ChargerSpec {
  std::int64_t id = 0;
  std::string source = "osm";
  double lat = 0.0;
  double lon = 0.0;
  std::optional<double> power_kw;
  std::optional<std::vector<ChargerOfferSpec>> connector_offers;  // nullopt: key left out ([] in arrays)
  std::optional<double> type2_max_kw;
  std::optional<double> type2_cable_max_kw;
  std::optional<std::string> operator_name;
  std::optional<std::string> network;
  std::optional<std::string> plug_types;
  bool is_fast_ac = false;
  bool is_fast_dc = false;
  std::optional<std::int64_t> nearest_node_id;
  std::optional<std::int64_t> nearest_edge_from_node;
  std::optional<std::int64_t> nearest_edge_to_node;
  std::optional<double> edge_offset_m;
  // Extra keys written verbatim after the known ones (object form only):
  // key and raw JSON value text.
  std::vector<std::pair<std::string, std::string>> extra_json;
};

enum class ChargerForm { Object, Array };

// A JSON string literal with the escapes JSON requires.
std::string json_quote(std::string_view text);

// The JSON text of one record.
std::string charger_record_json(const ChargerSpec& spec, ChargerForm form = ChargerForm::Object);

// A whole file: "[\n", the records one per line separated by ",\n", "\n]\n".
std::string charger_file_json(std::span<const ChargerSpec> specs, ChargerForm form = ChargerForm::Object);

support::Status write_charger_file(const std::string& path, std::span<const ChargerSpec> specs,
                                   ChargerForm form = ChargerForm::Object);

// Writes text as it is (damaged or hand-made files).
support::Status write_charger_text(const std::string& path, std::string_view text);

// Ways to spoil a charger file, for start-up and loader tests. Each applies to
// the first record (there must be at least one).
enum class ChargerDamage {
  kTruncated,         // the file cut in the middle of the first record
  kTrailingValue,     // a second JSON value after the outer array
  kTopLevelObject,    // the first record alone, not inside an array
  kDuplicateId,       // "id" written twice in the first record
  kMissingLat,        // the first record without "lat"
  kNullOffers,        // "connector_offers": null
  kFractionalId,      // "id": 7.5
  kShortArrayRecord,  // the first record as an array of 16 values
  kInvalidUtf8,       // a Latin-1 byte inside the first record's source text
};

// The file text of `specs` (object form) with one damage applied.
std::string damaged_charger_file_json(std::span<const ChargerSpec> specs, ChargerDamage damage);

// `count` plausible stations spread uniformly over the box, deterministic for a
// seed: mixed operators, networks, plug lists, one to three connector offers
// (some written as arrays), some optional values null or absent.
std::vector<ChargerSpec> generate_chargers(std::size_t count, std::uint64_t seed, double lat_min, double lat_max,
                                           double lon_min, double lon_max);

}  // namespace testdata

// The charger overlay file: a JSON array of charging stations, read once at
// start-up. Each element is an object with the keys below or an array of the
// seventeen values in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace routing_store {

// One kind of connector at a station. In the file: {"plug", "count", "power_kw"}
// in any order, or [plug, count, power_kw].
struct ConnectorOffer {
  std::string plug;           // plug type key, e.g. "ccs" or "type2"
  std::uint32_t count = 0;    // number of connectors of this kind
  float power_kw = 0.0f;
};

// One element of the file, every value as written (no range checks).
// `operator` is a C++ keyword, hence the trailing underscore.
struct ChargerOverlayRecord {
  std::int64_t id = 0;
  std::string source;
  double lat = 0.0;
  double lon = 0.0;
  std::optional<float> power_kw;
  std::vector<ConnectorOffer> connector_offers;
  std::optional<float> type2_max_kw;
  std::optional<float> type2_cable_max_kw;
  std::optional<std::string> operator_;
  std::optional<std::string> network;
  std::optional<std::string> plug_types;  // comma-separated, as written
  bool is_fast_ac = false;
  bool is_fast_dc = false;
  std::optional<std::int64_t> nearest_node_id;
  std::optional<std::int64_t> nearest_edge_from_node;
  std::optional<std::int64_t> nearest_edge_to_node;
  std::optional<float> edge_offset_m;
};

// Reads the whole file and maps it onto records in file order. One bad record
// fails the whole file. Errors:
//   "Failed to read charger overlay records: <path>" over the OS error (or the
//     UTF-8 error), and
//   "Failed to parse charger overlay records: <path>" over the reader's message,
//     which ends in "at line L column C".
support::Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(const std::string& path);

// The mapping alone, on text that is already known to be valid UTF-8. The error
// is the reader's own message (no path context).
support::Result<std::vector<ChargerOverlayRecord>> parse_charger_overlay_records(std::string_view text);

}  // namespace routing_store

// A charging station as the charging code uses it: the overlay record minus the
// values that only the offline tooling needs. Held by the routing context for
// the whole run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "routing_store/charger_overlay.hpp"

namespace torvo_router::spine {

struct ChargerRecord {
  std::vector<routing_store::ConnectorOffer> connector_offers;
  std::optional<std::string> operator_;  // `operator` is a C++ keyword
  std::optional<std::string> network;
  std::optional<std::string> plug_types;  // comma-separated, as written in the file
  std::optional<float> power_kw;
  std::optional<float> type2_max_kw;
  std::optional<float> type2_cable_max_kw;
  std::int64_t id = 0;
  double lat = 0.0;
  double lon = 0.0;
  bool is_fast_dc = false;  // carried; nothing reads it

  // Consumes the record: texts and offers move over, the values that nothing
  // here reads (source, is_fast_ac, the nearest-node hints) go with it.
  static ChargerRecord from_overlay(routing_store::ChargerOverlayRecord record);
};

}  // namespace torvo_router::spine

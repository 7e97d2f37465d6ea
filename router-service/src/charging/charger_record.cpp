/*
 * Turns a charger record read from the routing store's overlay into the spine's own ChargerRecord,
 * one field at a time, so the two types can differ without either depending on the other's layout.
 */
#include "torvo_router/charging/charger_record.hpp"

#include <utility>

namespace torvo_router::spine {

// The record is taken by value, so the moves below empty only this copy; a caller that passes a
// temporary or uses std::move pays for no copies.
ChargerRecord ChargerRecord::from_overlay(routing_store::ChargerOverlayRecord record) {
  ChargerRecord out;
  out.connector_offers = std::move(record.connector_offers);
  out.operator_ = std::move(record.operator_);
  out.network = std::move(record.network);
  out.plug_types = std::move(record.plug_types);
  out.power_kw = record.power_kw;
  out.type2_max_kw = record.type2_max_kw;
  out.type2_cable_max_kw = record.type2_cable_max_kw;
  out.id = record.id;
  out.lat = record.lat;
  out.lon = record.lon;
  out.is_fast_dc = record.is_fast_dc;
  return out;
}

}  // namespace torvo_router::spine

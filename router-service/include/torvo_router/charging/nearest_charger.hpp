// The charger nearest to a point, among all chargers of the routing context.
//
// A forced charging waypoint binds to the charger with the smallest great-circle
// distance (support::geo::haversine_m, waypoint first). Chargers are compared in file
// order and a later one replaces the best only when strictly nearer: the first of
// equally near chargers wins, and a distance that is not a number loses against every
// number.
//
// nearest_charger_scan measures every charger. ChargerLatitudeIndex finds the same
// charger measuring only a band of latitudes around the point: the great-circle
// distance between two points is never shorter than the distance along a meridian
// between their latitudes, so once a charger's latitude alone puts it farther away
// than the best charger found so far, no charger beyond it is nearer, nor as near.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "torvo_router/charging/charger_record.hpp"

namespace torvo_router::spine {

// Index into `chargers` of the nearest charger; nothing for an empty list.
std::optional<std::size_t> nearest_charger_scan(std::span<const ChargerRecord> chargers, double lat, double lon);

// The chargers' positions ordered by latitude, built once for a charger list that
// never changes afterwards.
class ChargerLatitudeIndex {
 public:
  ChargerLatitudeIndex() = default;
  explicit ChargerLatitudeIndex(std::span<const ChargerRecord> chargers);

  // What nearest_charger_scan gives for the list the index was built from.
  std::optional<std::size_t> nearest(double lat, double lon) const;

  // A charger's position as the list holds it.
  struct Entry {
    double lat;
    double lon;
    std::uint32_t index;  // in the charger list
  };

  // The chargers that the box test
  // !(lat < min_lat || lat > max_lat || lon < min_lon || lon > max_lon) keeps, in list
  // order: those a scan of the whole list with that test would keep, in the order it
  // would keep them. Only the band of latitudes between the two bounds is read.
  std::vector<Entry> in_box(double min_lat, double max_lat, double min_lon, double max_lon) const;

 private:
  std::vector<Entry> by_lat_;     // finite positions with a latitude within ±90°, by latitude
  std::vector<Entry> elsewhere_;  // the other positions: always measured
};

}  // namespace torvo_router::spine

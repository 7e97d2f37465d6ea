/*
 * Checks a latitude-sorted charger index against a linear scan that serves as the reference for
 * nearest-charger queries, and against a plain filter for box queries. Fixed cases pin the
 * expected index, including ties, unusable positions and queries off the globe. Seeded random
 * rounds with clumps, repeated spots and shared latitudes then require the index and the reference
 * to agree on every query. Box results must match in indices, in their order and in the exact bits
 * of each position.
 */
#include "torvo_router/charging/nearest_charger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using torvo_router::spine::ChargerLatitudeIndex;
using torvo_router::spine::ChargerRecord;
using torvo_router::spine::nearest_charger_scan;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Only the position is set; every other field keeps its default.
ChargerRecord at(double lat, double lon) {
  ChargerRecord c;
  c.lat = lat;
  c.lon = lon;
  return c;
}

// A fresh index is built from the same list for each case, so each result can be compared directly
// with the scan.
std::optional<std::size_t> indexed(const std::vector<ChargerRecord>& chargers, double lat, double lon) {
  return ChargerLatitudeIndex(chargers).nearest(lat, lon);
}

// An empty list gives no result from either path, rather than index 0.
TEST(NearestCharger, EmptyListHasNone) {
  EXPECT_FALSE(nearest_charger_scan({}, 47.0, 8.0));
  EXPECT_FALSE(ChargerLatitudeIndex().nearest(47.0, 8.0));
}

TEST(NearestCharger, CasesAgreeWithTheScan) {
  struct Case {
    const char* what;
    std::vector<ChargerRecord> chargers;
    double lat, lon;
    std::size_t expected;
  };
  // Ties go to the lowest list index, not to the first in latitude order. A NaN coordinate on a
  // charger makes its distance comparison fail, so it never wins. A NaN waypoint makes every
  // comparison fail, which leaves index 0.
  const std::vector<Case> cases = {
      {"nearest by longitude beats nearer latitude", {at(47.0, 9.0), at(47.3, 8.0), at(47.0, 8.1)}, 47.0, 8.0, 2},
      {"two chargers at one spot: the first", {at(47.5, 8.5), at(47.1, 8.1), at(47.1, 8.1)}, 47.0, 8.0, 1},
      {"mirror images east and west: the first", {at(46.0, 8.0), at(47.0, 8.25), at(47.0, 7.75)}, 47.0, 8.0, 1},
      {"mirror images, later first in latitude order", {at(47.0, 7.75), at(46.0, 8.0), at(47.0, 8.25)}, 47.0, 8.0, 0},
      {"north and south at equal distance: the first", {at(47.25, 8.0), at(46.75, 8.0)}, 47.0, 8.0, 0},
      {"a charger without a position never beats one with", {at(kNaN, 8.0), at(60.0, 30.0)}, 47.0, 8.0, 1},
      {"a charger off the globe is still measured", {at(47.5, 8.0), at(133.0, 188.0)}, 47.0, 8.0, 1},
      {"an infinite longitude loses", {at(47.0, kInf), at(10.0, 10.0)}, 47.0, 8.0, 1},
      {"a waypoint without latitude: every distance fails, the first wins", {at(47.0, 8.0), at(47.0, 8.0)}, kNaN, 8.0,
       0},
      {"a waypoint without longitude: the first wins", {at(10.0, 10.0), at(47.0, 8.0)}, 47.0, kNaN, 0},
      {"a waypoint beyond the pole is measured against all", {at(-10.0, 8.0), at(80.0, 8.0), at(89.0, -172.0)}, 95.0,
       8.0, 2},
      {"a charger right at the waypoint, twice: the first", {at(47.01, 8.0), at(47.0, 8.0), at(47.0, 8.0)}, 47.0,
       8.0, 1},
  };
  for (const Case& c : cases) {
    const auto scan = nearest_charger_scan(c.chargers, c.lat, c.lon);
    ASSERT_TRUE(scan) << c.what;
    EXPECT_EQ(*scan, c.expected) << c.what;
    // The results are compared as optionals, so a missing index result also fails.
    EXPECT_EQ(indexed(c.chargers, c.lat, c.lon), scan) << c.what;
  }
}

// Random lists with clumps, repeated positions and shared latitudes, against the scan.
TEST(NearestCharger, IndexFindsWhatTheScanFinds) {
  // The fixed seed makes each round repeatable, and the failure message names the round and query.
  std::mt19937_64 rng(20261214);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int round = 0; round < 200; ++round) {
    const double lat0 = -80.0 + 160.0 * unit(rng), lon0 = -180.0 + 360.0 * unit(rng);
    // Round % 4 picks spans of 40, 2, 0.01 and 0.01 degrees. The 0.01-degree spans give tight
    // clumps where many distances nearly tie.
    const double span = round % 4 == 0 ? 40.0 : round % 4 == 1 ? 2.0 : 0.01;
    std::vector<ChargerRecord> chargers;
    // There are always 1 to 400 chargers, so front() at query 0 exists.
    const int n = 1 + static_cast<int>(unit(rng) * 400);
    for (int i = 0; i < n; ++i) {
      const double pick = unit(rng);
      // About 10 % repeat an earlier spot and 10 % reuse an earlier latitude. About 2 % get NaN or
      // a latitude above 90. While the list is empty, the first two branches fall through to the
      // later ones.
      if (pick < 0.1 && !chargers.empty()) {
        chargers.push_back(chargers[static_cast<std::size_t>(unit(rng) * chargers.size())]);  // same spot again
      } else if (pick < 0.2 && !chargers.empty()) {
        const auto& other = chargers[static_cast<std::size_t>(unit(rng) * chargers.size())];
        chargers.push_back(at(other.lat, lon0 + span * (unit(rng) - 0.5)));  // same latitude
      } else if (pick < 0.22) {
        chargers.push_back(at(unit(rng) < 0.5 ? kNaN : 91.0 + unit(rng), lon0));  // no usable position
      } else {
        const double lat = std::clamp(lat0 + span * (unit(rng) - 0.5), -90.0, 90.0);
        chargers.push_back(at(lat, lon0 + span * (unit(rng) - 0.5)));
      }
    }
    const ChargerLatitudeIndex index(chargers);
    for (int q = 0; q < 50; ++q) {
      // Queries spread over twice the span, so many land outside the clump.
      double lat = lat0 + 2 * span * (unit(rng) - 0.5), lon = lon0 + 2 * span * (unit(rng) - 0.5);
      if (q == 0) lat = chargers.front().lat, lon = chargers.front().lon;  // exactly on a charger
      // The latitude is mirrored and 180 is added to the longitude, so the longitude can exceed
      // 180.
      if (q == 1) lat = -lat0, lon = lon0 + 180.0;                         // the far side of the globe
      ASSERT_EQ(index.nearest(lat, lon), nearest_charger_scan(chargers, lat, lon))
          << "round " << round << " query " << q << " at " << lat << "," << lon;
    }
  }
}

// The chargers in a box, against the scan that tests every charger the same way: odd
// positions (not numbers, infinite, off the globe), boxes with edges on chargers,
// empty and inverted boxes, and bounds that are not numbers.
TEST(NearestCharger, BoxReadsWhatTheScanKeeps) {
  std::mt19937_64 rng(6103);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // A comparison with NaN is false, so a NaN bound excludes nothing. A charger with NaN latitude
  // passes the latitude test and is kept whenever its longitude fits.
  const auto scan = [](const std::vector<ChargerRecord>& chargers, double min_lat, double max_lat, double min_lon,
                       double max_lon) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < chargers.size(); ++i) {
      const ChargerRecord& c = chargers[i];
      if (c.lat < min_lat || c.lat > max_lat || c.lon < min_lon || c.lon > max_lon) continue;
      out.push_back(i);
    }
    return out;
  };
  const double odd[] = {kNaN, kInf, -kInf, 91.0, -400.0};
  std::size_t kept = 0;
  for (int round = 0; round < 200; ++round) {
    std::vector<ChargerRecord> chargers;
    // n can be 0, and query 0 then keeps its random box.
    const int n = static_cast<int>(unit(rng) * 300);
    for (int i = 0; i < n; ++i) {
      const double pick = unit(rng);
      if (pick < 0.05) {
        chargers.push_back(at(odd[static_cast<std::size_t>(unit(rng) * 5)], 10.0 * unit(rng)));
      } else if (pick < 0.1) {
        chargers.push_back(at(50.0 + unit(rng), odd[static_cast<std::size_t>(unit(rng) * 5)]));
      } else if (pick < 0.2 && !chargers.empty()) {
        chargers.push_back(chargers[static_cast<std::size_t>(unit(rng) * chargers.size())]);  // same spot again
      } else {
        chargers.push_back(at(49.0 + 3.0 * unit(rng), 10.0 * unit(rng)));
      }
    }
    const ChargerLatitudeIndex index(chargers);
    for (int q = 0; q < 30; ++q) {
      // Boxes stay inside the 49–52 band of ordinary chargers, at most 1 degree tall and 5 wide.
      double min_lat = 49.0 + 3.0 * unit(rng), max_lat = min_lat + unit(rng);
      double min_lon = 10.0 * unit(rng), max_lon = min_lon + 5.0 * unit(rng);
      // A one-point box on a charger shows that the edges are inclusive.
      if (q == 0 && !chargers.empty()) {  // edges on a charger
        min_lat = max_lat = chargers.front().lat;
        min_lon = max_lon = chargers.front().lon;
      }
      // With real latitudes a swapped box keeps nothing, so the scan keeps at most the chargers
      // whose latitude is NaN.
      if (q == 1) std::swap(min_lat, max_lat);  // inverted
      if (q == 2) min_lat = kNaN;
      if (q == 3) max_lat = kNaN;
      if (q == 4) min_lon = kNaN;
      // Infinite bounds keep every latitude except NaN-free values below or above them; ±infinity
      // itself passes, because inf > inf is false.
      if (q == 5) min_lat = -kInf, max_lat = kInf;
      const auto want = scan(chargers, min_lat, max_lat, min_lon, max_lon);
      const auto got = index.in_box(min_lat, max_lat, min_lon, max_lon);
      std::vector<std::uint32_t> got_indices;
      for (const auto& e : got) {
        got_indices.push_back(e.index);
        // The position is the record's, bit for bit.
        ASSERT_EQ(std::memcmp(&e.lat, &chargers[e.index].lat, sizeof(double)), 0);
        ASSERT_EQ(std::memcmp(&e.lon, &chargers[e.index].lon, sizeof(double)), 0);
      }
      // The vectors compare in order, so the index must list matches in ascending record order, as
      // the scan does.
      ASSERT_EQ(got_indices, want) << "round " << round << " box " << min_lat << ".." << max_lat << ", " << min_lon
                                   << ".." << max_lon;
      kept += want.size();
    }
  }
  // Over 6,000 boxes the scan must have kept more than 10,000 chargers, so the agreement is not
  // reached on near-empty results.
  EXPECT_GT(kept, 10000u);
}

}  // namespace

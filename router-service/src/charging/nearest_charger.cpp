#include "torvo_router/charging/nearest_charger.hpp"

#include <algorithm>
#include <cmath>

#include "support/geo.hpp"
#include "support/num.hpp"

namespace torvo_router::spine {

namespace {

using support::nan_last_less;

// The best charger so far: the smallest distance, then the smallest list index, which
// is what a scan in list order keeping only strictly nearer chargers ends with.
struct Best {
  std::optional<std::size_t> index;
  double distance_m = 0.0;

  void consider(std::size_t i, double d) {
    if (!index || nan_last_less(d, distance_m) || (!nan_last_less(distance_m, d) && i < *index)) {
      index = i;
      distance_m = d;
    }
  }
};

// haversine_m(lat, ·, charger_lat, ·) without its longitude term, computed the same way:
// the term it leaves out is never negative while both latitudes lie within ±90°, so
// the full distance is never smaller. It grows with the latitude difference.
double meridian_bound_m(double lat, double charger_lat) {
  const double s1 = std::sin((charger_lat - lat) * support::geo::kDegToRad / 2.0);
  return support::geo::arc_m(s1 * s1);
}

// A charger whose bound exceeds the best distance by this share cannot tie it: the
// margin covers any last-bit disagreement between the bound and the full formula.
constexpr double kBoundMargin = 1e-9;

bool valid_latitude(double lat) { return std::abs(lat) <= 90.0; }

}  // namespace

std::optional<std::size_t> nearest_charger_scan(std::span<const ChargerRecord> chargers, double lat, double lon) {
  std::optional<std::size_t> nearest;
  double best = 0.0;
  for (std::size_t i = 0; i < chargers.size(); ++i) {
    const double d = support::geo::haversine_m(lat, lon, chargers[i].lat, chargers[i].lon);
    if (!nearest || nan_last_less(d, best)) {
      nearest = i;
      best = d;
    }
  }
  return nearest;
}

ChargerLatitudeIndex::ChargerLatitudeIndex(std::span<const ChargerRecord> chargers) {
  by_lat_.reserve(chargers.size());
  for (std::size_t i = 0; i < chargers.size(); ++i) {
    const ChargerRecord& c = chargers[i];
    const Entry e{c.lat, c.lon, static_cast<std::uint32_t>(i)};
    if (valid_latitude(c.lat) && std::isfinite(c.lon)) {
      by_lat_.push_back(e);
    } else {
      elsewhere_.push_back(e);
    }
  }
  std::stable_sort(by_lat_.begin(), by_lat_.end(), [](const Entry& a, const Entry& b) { return a.lat < b.lat; });
}

std::optional<std::size_t> ChargerLatitudeIndex::nearest(double lat, double lon) const {
  Best best;
  const auto measure = [&](const Entry& e) {
    best.consider(e.index, support::geo::haversine_m(lat, lon, e.lat, e.lon));
  };
  for (const Entry& e : elsewhere_) measure(e);
  if (!valid_latitude(lat)) {
    // No bound holds for a point off the globe's latitudes: measure everything.
    for (const Entry& e : by_lat_) measure(e);
    return best.index;
  }

  // Walk outwards from the point's latitude, always to the nearer of the two next
  // latitudes; a side ends once its next charger is out of reach by latitude alone.
  // Without a finite best distance nothing is out of reach, so all get measured.
  const auto first_above = std::lower_bound(by_lat_.begin(), by_lat_.end(), lat,
                                            [](const Entry& e, double v) { return e.lat < v; });
  std::size_t up = static_cast<std::size_t>(first_above - by_lat_.begin());  // next to measure going north
  std::size_t down = up;                                                      // by_lat_[down - 1] going south
  const auto out_of_reach = [&](const Entry& e) {
    return best.index && std::isfinite(best.distance_m) &&
           meridian_bound_m(lat, e.lat) > best.distance_m * (1.0 + kBoundMargin);
  };
  while (up < by_lat_.size() || down > 0) {
    const bool north =
        down == 0 || (up < by_lat_.size() && by_lat_[up].lat - lat <= lat - by_lat_[down - 1].lat);
    const Entry& e = north ? by_lat_[up] : by_lat_[down - 1];
    if (out_of_reach(e)) {
      if (north) {
        up = by_lat_.size();
      } else {
        down = 0;
      }
      continue;
    }
    measure(e);
    if (north) {
      ++up;
    } else {
      --down;
    }
  }
  return best.index;
}

std::vector<ChargerLatitudeIndex::Entry> ChargerLatitudeIndex::in_box(double min_lat, double max_lat, double min_lon,
                                                                      double max_lon) const {
  // The test exactly as a scan writes it: a coordinate that is not a number passes it.
  const auto keeps = [&](const Entry& e) {
    return !(e.lat < min_lat || e.lat > max_lat || e.lon < min_lon || e.lon > max_lon);
  };
  std::vector<Entry> out;
  for (const Entry& e : elsewhere_) {
    if (keeps(e)) out.push_back(e);
  }
  auto from = by_lat_.begin(), to = by_lat_.end();
  // Indexed latitudes are numbers; with numbers for bounds, the ones the test keeps
  // are the run between them. A bound that is not a number leaves every latitude in.
  if (!std::isnan(min_lat) && !std::isnan(max_lat)) {
    from = std::lower_bound(by_lat_.begin(), by_lat_.end(), min_lat, [](const Entry& e, double v) { return e.lat < v; });
    to = std::upper_bound(from, by_lat_.end(), max_lat, [](double v, const Entry& e) { return v < e.lat; });
  }
  for (auto it = from; it < to; ++it) {
    if (keeps(*it)) out.push_back(*it);
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.index < b.index; });
  return out;
}

}  // namespace torvo_router::spine

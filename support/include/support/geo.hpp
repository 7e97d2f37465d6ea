// Great-circle geometry on the sphere: every distance and bearing form in use.
//
// Two distance spellings are in use and round differently, so each caller picks the
// one its computation is defined with:
//   haversine_m     12,742,000 × asin(√h)
//   haversine_2r_m  2 × asin(√a) × 6,371,000
// where h (= a) = sin²(Δφ/2) + cos φ1 · cos φ2 · sin²(Δλ/2). Neither term is clamped.
//
// The cached forms below save the cosines of a point that many distances share. Origin
// subtracts degrees and then converts, exactly as haversine_m does, so its distances
// are haversine_m's bit for bit; Goal converts each point to radians first and then
// subtracts, which rounds differently and is what the A* heuristics are defined with.
#pragma once

#include <cmath>

namespace support::geo {

inline constexpr double kDegToRad = 0.017453292519943295;
inline constexpr double kRadToDeg = 57.29577951308232;
inline constexpr double kEarthRadiusM = 6371000.0;
// The Earth's diameter (2 × kEarthRadiusM), the factor of haversine_m.
inline constexpr double kEarthDiameterM = 12742000.0;

// cos of an angle given in degrees.
inline double cos_deg(double deg) { return std::cos(deg * kDegToRad); }

// The haversine term from the two differences in radians and the two cosines:
// sin²(Δφ/2) + cos φ1 · cos φ2 · sin²(Δλ/2), multiplied in that order.
inline double haversine_term(double dlat_rad, double dlon_rad, double cos_lat1, double cos_lat2) {
  const double s1 = std::sin(dlat_rad / 2.0);
  const double s2 = std::sin(dlon_rad / 2.0);
  return s1 * s1 + cos_lat1 * cos_lat2 * (s2 * s2);
}

// 12,742,000 × asin(√h) metres.
inline double arc_m(double h) { return kEarthDiameterM * std::asin(std::sqrt(h)); }

// scale × 2 × asin(√a) × 6,371,000, multiplied left to right; with scale 1 these are
// metres, the same bits as haversine_2r_m.
inline double arc_2r(double a, double scale = 1.0) { return scale * 2.0 * std::asin(std::sqrt(a)) * kEarthRadiusM; }

// Degrees in, the degree differences converted: 12,742,000 × asin(√h) metres.
inline double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  return arc_m(haversine_term((lat2 - lat1) * kDegToRad, (lon2 - lon1) * kDegToRad, cos_deg(lat1), cos_deg(lat2)));
}

// The same term; 2 × asin(√a) × 6,371,000 metres.
inline double haversine_2r_m(double lat1, double lon1, double lat2, double lon2) {
  return arc_2r(haversine_term((lat2 - lat1) * kDegToRad, (lon2 - lon1) * kDegToRad, cos_deg(lat1), cos_deg(lat2)));
}

// A point many distances start from, with its cosine computed once:
// origin.haversine_m(lat2, lon2) == haversine_m(origin.lat, origin.lon, lat2, lon2).
struct Origin {
  double lat = 0.0;
  double lon = 0.0;
  double cos_lat = 1.0;

  Origin(double lat_deg, double lon_deg) : lat(lat_deg), lon(lon_deg), cos_lat(cos_deg(lat_deg)) {}

  double haversine_m(double lat2, double lon2) const { return haversine_m(lat2, lon2, cos_deg(lat2)); }
  // With the other point's cosine cached too (cos_lat2 == cos_deg(lat2)).
  double haversine_m(double lat2, double lon2, double cos_lat2) const {
    return arc_m(haversine_term((lat2 - lat) * kDegToRad, (lon2 - lon) * kDegToRad, cos_lat, cos_lat2));
  }
};

// A point many distances end at, kept in radians with its cosine. term(lat, lon)
// converts the other point to radians and subtracts it from the goal:
// sin²((φg − φ)/2) + cos φ · cos φg · sin²((λg − λ)/2).
struct Goal {
  double lat_rad = 0.0;
  double lon_rad = 0.0;
  double cos_lat = 1.0;

  Goal(double lat_deg, double lon_deg)
      : lat_rad(lat_deg * kDegToRad), lon_rad(lon_deg * kDegToRad), cos_lat(std::cos(lat_rad)) {}

  double term(double lat_deg, double lon_deg) const {
    return term(lat_deg, lon_deg, std::cos(lat_deg * kDegToRad));
  }
  // The same with the other point's cosine given (cos_lat_deg == std::cos(lat_deg × kDegToRad)).
  double term(double lat_deg, double lon_deg, double cos_lat_deg) const {
    const double lat = lat_deg * kDegToRad;
    const double lon = lon_deg * kDegToRad;
    return haversine_term(lat_rad - lat, lon_rad - lon, cos_lat_deg, cos_lat);
  }
};

// Initial bearing from point 1 towards point 2, in degrees in [0, 360).
inline double initial_bearing_deg(double lat1, double lon1, double lat2, double lon2) {
  const double p1 = lat1 * kDegToRad, p2 = lat2 * kDegToRad;
  const double dl = (lon2 - lon1) * kDegToRad;
  const double y = std::sin(dl) * std::cos(p2);
  const double x = std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl);
  return std::fmod(std::atan2(y, x) * kRadToDeg + 360.0, 360.0);
}

}  // namespace support::geo

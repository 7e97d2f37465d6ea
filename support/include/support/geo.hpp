// Great-circle distances. Two spellings are in use and round differently, so each
// caller picks the one its computation is defined with.
#pragma once

#include <cmath>

namespace support::geo {

inline constexpr double kDegToRad = 0.017453292519943295;

// h = sin²(Δφ/2) + cos φ1 · cos φ2 · sin²(Δλ/2) (degrees converted by kDegToRad);
// returns 12,742,000 × asin(√h) metres. h is not clamped.
inline double haversine_m(double lat1, double lon1, double lat2, double lon2) {
  const double dlat = (lat2 - lat1) * kDegToRad;
  const double dlon = (lon2 - lon1) * kDegToRad;
  const double s1 = std::sin(dlat / 2.0);
  const double s2 = std::sin(dlon / 2.0);
  const double h = s1 * s1 + std::cos(lat1 * kDegToRad) * std::cos(lat2 * kDegToRad) * (s2 * s2);
  return 12742000.0 * std::asin(std::sqrt(h));
}

// The same term a; returns 2 × asin(√a) × 6,371,000 metres. a is not clamped.
inline double haversine_2r_m(double lat1, double lon1, double lat2, double lon2) {
  const double dlat = (lat2 - lat1) * kDegToRad;
  const double dlon = (lon2 - lon1) * kDegToRad;
  const double s1 = std::sin(dlat / 2.0);
  const double s2 = std::sin(dlon / 2.0);
  const double a = s1 * s1 + std::cos(lat1 * kDegToRad) * std::cos(lat2 * kDegToRad) * (s2 * s2);
  return 2.0 * std::asin(std::sqrt(a)) * 6371000.0;
}

}  // namespace support::geo

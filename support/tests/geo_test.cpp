#include "support/geo.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace geo = support::geo;

namespace {

struct Pair {
  double lat1, lon1, lat2, lon2;
};

// Same point, short urban hops, a long diagonal, across the antimeridian, poles.
constexpr Pair kPairs[] = {
    {48.0, 11.0, 48.0, 11.0},       {48.1371, 11.5754, 48.1372, 11.5755}, {48.0, 11.0, 48.0009, 11.0},
    {52.52, 13.405, 40.4168, -3.7038}, {-33.86, 151.21, 51.5, -0.12},     {10.0, 179.9, 10.1, -179.9},
    {89.9, 0.0, -89.9, 180.0},      {0.0, 0.0, 0.0, 180.0},
};

}  // namespace

// The cached forms save cosines but not a single rounding step: their distances are
// the plain forms' bit for bit, which nearest-node search and route projection rely on.
TEST(Geo, CachedOriginGivesThePlainHaversineBits) {
  for (const Pair& p : kPairs) {
    const geo::Origin o(p.lat1, p.lon1);
    EXPECT_EQ(o.haversine_m(p.lat2, p.lon2), geo::haversine_m(p.lat1, p.lon1, p.lat2, p.lon2));
    EXPECT_EQ(o.haversine_m(p.lat2, p.lon2, geo::cos_deg(p.lat2)), geo::haversine_m(p.lat1, p.lon1, p.lat2, p.lon2));
    const double a = geo::haversine_term((p.lat2 - p.lat1) * geo::kDegToRad, (p.lon2 - p.lon1) * geo::kDegToRad,
                                         geo::cos_deg(p.lat1), geo::cos_deg(p.lat2));
    EXPECT_EQ(geo::arc_2r(a), geo::haversine_2r_m(p.lat1, p.lon1, p.lat2, p.lon2));
  }
}

// One degree of latitude is R × π / 180 metres in every form (up to rounding).
TEST(Geo, FormsAgreeOnOneDegreeOfLatitude) {
  const double expected = geo::kEarthRadiusM * M_PI / 180.0;
  EXPECT_NEAR(geo::haversine_m(47.0, 8.0, 48.0, 8.0), expected, 1e-6);
  EXPECT_NEAR(geo::haversine_2r_m(47.0, 8.0, 48.0, 8.0), expected, 1e-6);
  EXPECT_NEAR(geo::arc_m(geo::Goal(48.0, 8.0).term(47.0, 8.0)), expected, 1e-6);
  EXPECT_NEAR(geo::arc_2r(geo::Goal(48.0, 8.0).term(47.0, 8.0), 2.0), 2.0 * expected, 1e-6);
  EXPECT_TRUE(std::isnan(geo::haversine_m(NAN, 8.0, 48.0, 8.0)));
}

TEST(Geo, InitialBearingOfTheFourDirections) {
  struct Case {
    double lat2, lon2, bearing;
  };
  constexpr Case kCases[] = {{1.0, 0.0, 0.0}, {0.0, 1.0, 90.0}, {-1.0, 0.0, 180.0}, {0.0, -1.0, 270.0}};
  for (const Case& c : kCases) EXPECT_NEAR(geo::initial_bearing_deg(0.0, 0.0, c.lat2, c.lon2), c.bearing, 1e-9);
}

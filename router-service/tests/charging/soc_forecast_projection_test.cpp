// Chargers and planned stops placed on routes given as coordinate lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/geo.hpp"
#include "torvo_router/charging/soc_forecast.hpp"

namespace torvo_router::soc_forecast {
namespace {

using detail::LatLon;
using detail::RoutePolyline;
using spine::ChargerRecord;

// A straight route north along a meridian: n vertices, `step_deg` apart.
RoutePolyline meridian(std::size_t n, double step_deg, double lat0 = 48.0, double lon = 11.0) {
  std::vector<LatLon> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back({lat0 + static_cast<double>(i) * step_deg, lon});
  // make_polyline also fills cum, the running haversine distance per vertex, and step, the stride
  // for nearest_vertex's coarse scan.
  return detail::make_polyline(std::move(v));
}

// One single-connector ccs offer and the operator name "Op<id>", so the charger passes the kCcs
// plug test and gets a non-empty name.
ChargerRecord ccs(std::int64_t id, double lat, double lon, float kw) {
  ChargerRecord c;
  c.id = id;
  c.lat = lat;
  c.lon = lon;
  c.connector_offers = {{"ccs", 1, kw}};
  c.operator_ = "Op" + std::to_string(id);
  return c;
}

const std::vector<std::string> kCcs = {"ccs"};

// Doubles in [0, 1) from a 64-bit linear congruential generator.
struct Uniform {
  std::uint64_t state;
  double operator()() {
    // Unsigned arithmetic wraps modulo 2^64, which serves as the generator's modulus.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The shift keeps the high 53 bits, which a double holds exactly, so every result lies below
    // 1.
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
  }
};

// A route of 2 to 2001 vertices from a random point, drifting in a random direction
// (latitude steps up to ±dlat_scale / 2 degrees) with a wobble.
std::vector<LatLon> drifting_route(Uniform& next, double dlat_scale = 0.01) {
  std::vector<LatLon> v;
  // The start latitude lies in [-60, 70) and the longitude in [-170, 130).
  double lat = -60.0 + next() * 130.0, lon = -170.0 + next() * 300.0;
  const std::size_t n = 2 + static_cast<std::size_t>(next() * 2000);
  // dlat and dlon are the fixed drift per vertex; the ±0.002° wobble of each step comes on top.
  const double dlat = (next() - 0.5) * dlat_scale, dlon = (next() - 0.5) * 0.01;
  for (std::size_t i = 0; i < n; ++i) {
    lat += dlat + (next() - 0.5) * 0.004;
    lon += dlon + (next() - 0.5) * 0.004;
    v.push_back({lat, lon});
  }
  return v;
}

// Comparing id sequences checks membership and order at once and prints readably on failure.
std::vector<std::int64_t> ids(const std::vector<RouteStation>& s) {
  std::vector<std::int64_t> out;
  for (const auto& st : s) out.push_back(st.id);
  return out;
}

// The cases fit step = n / q. Here q is the length in metres divided by 500, rounded down and
// raised to at least 1, and the step is clamped to 1..50. So 101 / 20 = 5, 101 / 21 = 4, 120 / 1 =
// 120 capped to 50, and 3 / 200 = 0 raised to 1. A NaN length gives q = 1, and an infinite one
// gives a step of 1.
TEST(RouteProjection, ScanStep) {
  struct Case {
    std::size_t n;
    double length_m;
    std::size_t step;
  };
  const std::vector<Case> cases = {
      {101, 10000.0, 5},    // q = 20
      {101, 10499.0, 5},    // q still 20
      {101, 10500.0, 4},    // q = 21
      {30, 200.0, 30},      // q = 1: every vertex
      {120, 200.0, 50},     // capped at 50
      {3, 100000.0, 1},     // raised to 1
      {10, NAN, 10},        // no usable length: q = 1
      {10, INFINITY, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length_m);
    EXPECT_EQ(detail::scan_step(c.n, c.length_m), c.step);
  }
  // A 10 km route of 101 vertices.
  const RoutePolyline route = meridian(101, 0.0009);
  EXPECT_GE(route.cum.back(), 10000.0);
  EXPECT_LT(route.cum.back(), 10500.0);
  EXPECT_EQ(route.step, 5u);
  EXPECT_EQ(route.cum[0], 0.0);
  // cum entries are exact haversine sums, compared with ==, not with a tolerance.
  EXPECT_EQ(route.cum[1], support::geo::haversine_m(48.0, 11.0, 48.0009, 11.0));
}

TEST(RouteProjection, NearestVertexIsWhatTheTwoScansFind) {
  // A route that runs north for 60 vertices, then bends back south-west close to
  // its start: the true nearest vertex to a point beside the bend's end lies far
  // from the coarse best.
  std::vector<LatLon> v;
  for (int i = 0; i < 60; ++i) v.push_back({48.0 + i * 0.001, 11.0});
  for (int i = 0; i < 60; ++i) v.push_back({48.059 - i * 0.001, 11.0005});
  const RoutePolyline route = detail::make_polyline(v);
  const std::size_t s = route.step;
  // With a step of 1 the coarse scan would already visit every vertex and the test would prove
  // nothing.
  ASSERT_GT(s, 1u);

  // One point lies near the start, one west of mid-route and one beside the bend's end.
  for (const LatLon& p : std::vector<LatLon>{{48.0001, 11.0003}, {48.03, 10.99}, {48.0595, 11.0002}}) {
    // The two scans done by hand.
    std::size_t best = 0;
    double best_d = std::numeric_limits<double>::max();
    // The coarse pass visits every s-th vertex. The fine pass then revisits s vertices either side
    // of the coarse best, clamped to the route. Only a strict < replaces the best, so among equal
    // distances the earliest visited index stays.
    for (std::size_t i = 0; i < v.size(); i += s) {
      const double d = support::geo::haversine_m(p.lat, p.lon, v[i].lat, v[i].lon);
      if (d < best_d) best = i, best_d = d;
    }
    const std::size_t coarse = best;
    for (std::size_t i = coarse > s ? coarse - s : 0; i < std::min(v.size(), coarse + s + 1); ++i) {
      const double d = support::geo::haversine_m(p.lat, p.lon, v[i].lat, v[i].lon);
      if (d < best_d) best = i, best_d = d;
    }
    const auto got = detail::nearest_vertex(route, p.lat, p.lon);
    EXPECT_EQ(got.index, best);
    // Exact equality demands that nearest_vertex uses the same haversine arithmetic, not an
    // approximation.
    EXPECT_EQ(got.distance_m, best_d);
  }
  // Beside the start, the bend's last vertex (119) is the true nearest, but the
  // coarse scan settles on vertex 0 and the fine scan stays around it.
  std::size_t truly = 0;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (support::geo::haversine_m(48.0001, 11.0003, v[i].lat, v[i].lon) <
        support::geo::haversine_m(48.0001, 11.0003, v[truly].lat, v[truly].lon)) {
      truly = i;
    }
  }
  EXPECT_EQ(truly, 119u);
  EXPECT_EQ(detail::nearest_vertex(route, 48.0001, 11.0003).index, 0u);
}

// The scans with the plain distance formula for every vertex they visit.
detail::NearestVertex reference_nearest(const RoutePolyline& route, double lat, double lon) {
  const auto& v = route.vertices;
  const std::size_t s = route.step;
  // If every distance is NaN, no comparison succeeds and the result stays {0, largest double}.
  detail::NearestVertex best{0, std::numeric_limits<double>::max()};
  for (std::size_t i = 0; i < v.size(); i += s) {
    const double d = support::geo::haversine_m(lat, lon, v[i].lat, v[i].lon);
    if (d < best.distance_m) best = {i, d};
  }
  const std::size_t coarse = best.index;
  for (std::size_t i = coarse > s ? coarse - s : 0; i < std::min(v.size(), coarse + s + 1); ++i) {
    const double d = support::geo::haversine_m(lat, lon, v[i].lat, v[i].lon);
    if (d < best.distance_m) best = {i, d};
  }
  return best;
}

TEST(RouteProjection, NearestVertexMatchesThePlainScansBitForBit) {
  // Random wiggly routes (with repeated vertices and wild latitudes) and points;
  // some routes run east-west, where the longitudes part the vertices, some go
  // back and forth over the same stretch (equal distances at several vertices),
  // some cross the date line or run near a pole.
  Uniform next{12345};
  // There are 80 rounds, and round % 4 picks the kind, so each kind gets 20 routes.
  for (int round = 0; round < 80; ++round) {
    std::vector<LatLon> v;
    const std::size_t n = 2 + static_cast<std::size_t>(next() * 3000);
    const int kind = round % 4;  // 0 wiggly, 1 east-west, 2 back and forth, 3 date line or pole
    // Kind 3 starts at latitude 89.5° on rounds 3, 11, 19, … and at longitude 179° on rounds 7,
    // 15, 23, ….
    double lat = kind == 3 && round % 8 == 3 ? 89.5 : 30.0 + next() * 30.0;
    double lon = kind == 3 && round % 8 == 7 ? 179.0 : -10.0 + next() * 40.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (kind == 2 && i % 50 != 0) {
        v.push_back(v.back());  // blocks of 50 equal vertices: each holds a coarse one
        continue;
      }
      if (kind == 2 && i >= n / 2) {
        v.push_back(v[n - 1 - i]);  // the same blocks again, backwards
        continue;
      }
      // About 5% of steps leave the position unchanged, so every kind has some repeated vertices.
      if (next() > 0.05) {
        lat += (next() - 0.5) * (kind == 1 ? 0.0005 : 0.02);
        lon += (next() - 0.5) * 0.03 + (kind == 1 ? 0.01 : 0.0);
      }
      // The wrap goes one way only, since the east-west kind drifts east by 0.01° per vertex.
      if (lon > 180.0) lon -= 360.0;
      v.push_back({lat, lon});
    }
    if (round % 10 == 9) v[n / 2].lat = 400.0;  // unvalidated data
    const RoutePolyline route = detail::make_polyline(v);
    for (int k = 0; k < 200; ++k) {
      // The index lies in [0, n - 1), so the last vertex never serves as a base.
      const LatLon& base = v[static_cast<std::size_t>(next() * static_cast<double>(n - 1))];
      // Every 50th point gets latitude -300 and every 7th sits exactly on a vertex. k = 0 meets
      // both, and the later on-vertex assignment wins.
      double plat = k % 50 == 0 ? -300.0 : base.lat + (next() - 0.5) * 0.5;
      double plon = base.lon + (next() - 0.5) * 0.5;
      if (k % 7 == 0) plat = base.lat, plon = base.lon;  // on a vertex
      const auto want = reference_nearest(route, plat, plon);
      const auto got = detail::nearest_vertex(route, plat, plon);
      ASSERT_EQ(got.index, want.index);
      // memcmp instead of == makes NaN results, which never compare equal, agree bit for bit as
      // well, and it tells -0.0 from 0.0.
      ASSERT_EQ(std::memcmp(&got.distance_m, &want.distance_m, sizeof(double)), 0);
    }
  }
}

// Projection by the plain rules: box, plug test, the plain scans, corridor,
// power, name, stable sort, merge.
std::vector<RouteStation> reference_projection(const RoutePolyline& route, const std::vector<ChargerRecord>& chargers,
                                               const std::vector<std::string>& plugs, double corridor) {
  // The bounding box of all vertices, widened below by m degrees on each side.
  double min_lat = 1e300, max_lat = -1e300, min_lon = 1e300, max_lon = -1e300;
  for (const auto& v : route.vertices) {
    min_lat = std::min(min_lat, v.lat);
    max_lat = std::max(max_lat, v.lat);
    min_lon = std::min(min_lon, v.lon);
    max_lon = std::max(max_lon, v.lon);
  }
  // One factor turns metres into degrees for both latitude and longitude. At high latitudes the
  // longitude margin is therefore narrower in metres than the corridor.
  const double m = corridor / 111000.0;
  std::vector<RouteStation> found;
  for (const auto& c : chargers) {
    // NaN coordinates fail every comparison and pass the box. They are dropped next, because their
    // nearest distance stays at the largest double, above any corridor.
    if (c.lat < min_lat - m || c.lat > max_lat + m || c.lon < min_lon - m || c.lon > max_lon + m) continue;
    // An empty plug list skips the plug test entirely.
    if (!plugs.empty() && !charger_has_compatible_plug(c, plugs)) continue;
    const auto near = reference_nearest(route, c.lat, c.lon);
    if (near.distance_m > corridor) continue;
    // There is no cap, matching the nullopt passed to project_chargers below; a charger with no
    // usable power is skipped.
    auto p = charger_effective_kw_and_display(c, plugs, std::nullopt);
    if (!p) continue;
    // Every charger here must have an operator, which ccs() sets; the name rules for a missing
    // operator are tested elsewhere.
    found.push_back({*c.operator_, p->second, route.cum[near.index], c.lat, c.lon, c.id, p->first, near.distance_m});
  }
  // stable_sort keeps input order among equal distances, so ties reach the merge in a fixed order.
  std::stable_sort(found.begin(), found.end(),
                   [](const RouteStation& a, const RouteStation& b) { return a.distance_along_m < b.distance_along_m; });
  std::vector<RouteStation> out;
  for (const auto& st : found) {
    // A station 2000 m or more past the kept one starts a new group. A nearer one replaces the
    // kept one only if it is stronger, or equally strong and closer to the route. Each comparison
    // is with the currently kept station, so a replacement moves the window forward and a chain of
    // stations each under 2 km apart collapses into one.
    if (out.empty() || std::fabs(st.distance_along_m - out.back().distance_along_m) >= 2000.0) {
      out.push_back(st);
    } else if (st.power_kw > out.back().power_kw ||
               (st.power_kw == out.back().power_kw && st.offset_m < out.back().offset_m)) {
      out.back() = st;
    }
  }
  return out;
}

TEST(RouteProjection, MatchesThePlainRulesOnRandomRoutes) {
  Uniform next{777};
  const float powers[] = {11.0f, 22.0f, 50.0f, 150.0f};
  std::size_t kept = 0;
  for (int round = 0; round < 6; ++round) {
    const std::vector<LatLon> v = drifting_route(next);
    const std::size_t n = v.size();
    const RoutePolyline route = detail::make_polyline(v);
    std::vector<ChargerRecord> chargers;
    for (int k = 0; k < 1500; ++k) {
      // Chargers fall within ±0.15° of random vertices, so each corridor width keeps a different
      // share.
      const LatLon& base = v[static_cast<std::size_t>(next() * static_cast<double>(n - 1))];
      chargers.push_back(ccs(k, base.lat + (next() - 0.5) * 0.3, base.lon + (next() - 0.5) * 0.3,
                             powers[static_cast<int>(next() * 4) % 4]));
    }
    for (double corridor : {300.0, 5000.0, 20000.0}) {
      SCOPED_TRACE(round * 10 + corridor);
      const auto want = reference_projection(route, chargers, kCcs, corridor);
      const auto got = detail::project_chargers(route, chargers, kCcs, std::nullopt, corridor);
      ASSERT_EQ(ids(got), ids(want));
      kept += got.size();
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].distance_along_m, want[i].distance_along_m);
        ASSERT_EQ(got[i].offset_m, want[i].offset_m);
      }
    }
  }
  // The lower bound stops the comparison from passing vacuously on empty results.
  EXPECT_GT(kept, 100u);
}

// The box read from the chargers' latitude index gives what the scan of the list gives,
// bit for bit: routes in every direction, chargers at odd positions and with several
// plugs, user stations, corridors from narrow to wide.
TEST(RouteProjection, IndexedBoxGivesWhatTheScanGives) {
  Uniform next{6103};
  const float powers[] = {11.0f, 22.0f, 50.0f, 150.0f};
  // NaN, infinity and out-of-range values check that the index and the scan treat odd coordinates
  // alike.
  const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 91.0,
                        -400.0};
  // Bitwise equality, so NaN matches NaN.
  const auto same = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  std::size_t kept = 0;
  for (int round = 0; round < 12; ++round) {
    // Every third round uses a smaller latitude drift, giving routes that run mostly east or west.
    const std::vector<LatLon> v = drifting_route(next, round % 3 == 0 ? 0.0005 : 0.01);
    const std::size_t n = v.size();
    const RoutePolyline route = detail::make_polyline(v);
    std::vector<ChargerRecord> chargers;
    std::vector<std::int64_t> users;
    for (int k = 0; k < 3000; ++k) {
      const LatLon& base = v[static_cast<std::size_t>(next() * static_cast<double>(n - 1))];
      // Half the chargers lie within ±0.15° of the route and half within ±1.5°, many of them
      // outside every corridor.
      const double spread = k % 2 == 0 ? 0.3 : 3.0;
      double clat = base.lat + (next() - 0.5) * spread, clon = base.lon + (next() - 0.5) * spread;
      // Every 97th charger gets an odd latitude and every 89th an odd longitude; k = 0 gets both.
      if (k % 97 == 0) clat = odd[static_cast<std::size_t>(next() * 4)];
      if (k % 89 == 0) clon = odd[static_cast<std::size_t>(next() * 4)];
      ChargerRecord c = ccs(k, clat, clon, powers[static_cast<int>(next() * 4) % 4]);
      // Every 5th charger adds a type2 offer. Every 7th is replaced by a chademo-only offer, which
      // also removes the added type2 offer when k is a multiple of 35. Every 11th loses its
      // operator, and every 301st is a user station.
      if (k % 5 == 0) c.connector_offers.push_back({"type2", 1, 22.0f});
      if (k % 7 == 0) c.connector_offers = {{"chademo", 1, 50.0f}};
      if (k % 11 == 0) c.operator_.reset();
      if (k % 301 == 0) users.push_back(k);
      chargers.push_back(std::move(c));
    }
    // The index is built once over the same vector; passing &index must not change any result.
    const spine::ChargerLatitudeIndex index(chargers);
    const std::vector<std::string> plug_sets[] = {kCcs, {}, {"type2", "chademo"}};
    for (double corridor : {300.0, 5000.0, 20000.0}) {
      for (const auto& plugs : plug_sets) {
        for (const std::optional<float> max_kw : {std::optional<float>{}, std::optional<float>{40.0f}}) {
          SCOPED_TRACE(round * 100000 + corridor);
          const auto want = detail::project_chargers(route, chargers, plugs, max_kw, corridor, users);
          const auto got = detail::project_chargers(route, chargers, plugs, max_kw, corridor, users, &index);
          ASSERT_EQ(got.size(), want.size());
          kept += got.size();
          for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].id, want[i].id);
            ASSERT_EQ(got[i].name, want[i].name);
            ASSERT_EQ(got[i].plug_display, want[i].plug_display);
            ASSERT_TRUE(same(got[i].distance_along_m, want[i].distance_along_m));
            ASSERT_TRUE(same(got[i].lat, want[i].lat));
            ASSERT_TRUE(same(got[i].lon, want[i].lon));
            ASSERT_TRUE(same(got[i].power_kw, want[i].power_kw));
            ASSERT_TRUE(same(got[i].offset_m, want[i].offset_m));
          }
        }
      }
    }
  }
  EXPECT_GT(kept, 1000u);
}

TEST(RouteProjection, CorridorBoundary) {
  const RoutePolyline route = meridian(101, 0.0009);
  // About 5 km due north of the last vertex (inside the latitude margin).
  const ChargerRecord c = ccs(1, route.vertices[100].lat + 0.04497, 11.0, 50.0f);
  const double d = detail::nearest_vertex(route, c.lat, c.lon).distance_m;
  ASSERT_GT(d, 4900.0);
  ASSERT_LT(d, 5100.0);
  const std::vector<ChargerRecord> chargers = {c};
  // A charger exactly at the corridor distance stays, but at the next smaller double it goes, so
  // the rule is distance <= corridor.
  EXPECT_EQ(detail::project_chargers(route, chargers, kCcs, std::nullopt, d).size(), 1u);
  EXPECT_TRUE(detail::project_chargers(route, chargers, kCcs, std::nullopt, d - 1.0).empty());
  EXPECT_TRUE(detail::project_chargers(route, chargers, kCcs, std::nullopt, std::nextafter(d, 0.0)).empty());
}

TEST(RouteProjection, LongitudeMarginIsTheSameDegreesAtEveryLatitude) {
  // At 60° north a degree of longitude is about 55.6 km: 4 km east of the route
  // is 0.072°, beyond the 5000 ÷ 111000 = 0.045° margin, though within the corridor.
  const RoutePolyline route = meridian(51, 0.001, 60.0, 10.0);
  // At 60° a degree of longitude spans 111195 × 0.5 m, so the offset is about 4000 m, or 0.072°.
  const ChargerRecord east = ccs(1, 60.02, 10.0 + 4000.0 / (111195.0 * 0.5), 50.0f);
  ASSERT_LT(detail::nearest_vertex(route, east.lat, east.lon).distance_m, 5000.0);
  // 0.04° east is about 2.2 km and lies inside the 0.045° margin.
  const ChargerRecord near_east = ccs(2, 60.02, 10.04, 50.0f);  // inside the margin
  const std::vector<ChargerRecord> chargers = {east, near_east};
  // The box margin drops charger 1 before its distance is ever measured.
  EXPECT_EQ(ids(detail::project_chargers(route, chargers, kCcs, std::nullopt, 5000.0)), (std::vector<std::int64_t>{2}));
}

// An empty operator text is kept as it is and ignores network. A missing operator falls back to
// network, and with neither the name becomes "Station #<id>". The chademo-only charger fails the
// plug test, far lies outside the corridor, and tiny's 0.01 kW is below the floor. The rest come
// out ordered by latitude: 48.05, 48.10, 48.15.
TEST(RouteProjection, SelectionNamesAndOrder) {
  const RoutePolyline route = meridian(201, 0.001);  // about 22 km
  ChargerRecord unnamed = ccs(42, 48.150, 11.0, 50.0f);
  unnamed.operator_.reset();
  ChargerRecord network = ccs(43, 48.100, 11.0, 50.0f);
  network.operator_.reset();
  network.network = "Hubject";
  ChargerRecord empty_operator = ccs(44, 48.050, 11.0, 50.0f);
  empty_operator.operator_ = "";
  empty_operator.network = "ignored";
  ChargerRecord chademo = ccs(45, 48.020, 11.0, 50.0f);
  chademo.connector_offers = {{"chademo", 1, 50.0f}};
  ChargerRecord far = ccs(46, 49.0, 11.0, 50.0f);
  ChargerRecord tiny = ccs(47, 48.190, 11.0, 0.01f);
  const std::vector<ChargerRecord> chargers = {unnamed, network, empty_operator, chademo, far, tiny};

  // The 11 kW cap lowers power_kw, while the label keeps the offer's 50 kW.
  const auto got = detail::project_chargers(route, chargers, kCcs, 11.0f, 5000.0);
  ASSERT_EQ(ids(got), (std::vector<std::int64_t>{44, 43, 42}));
  EXPECT_EQ(got[0].name, "");
  EXPECT_EQ(got[1].name, "Hubject");
  EXPECT_EQ(got[2].name, "Station #42");
  // Latitude 48.150 lies on vertex 150, so the distance along is cum[150] and the offset is tiny.
  EXPECT_EQ(got[2].distance_along_m, route.cum[150]);
  EXPECT_EQ(got[2].power_kw, 11.0);  // capped
  EXPECT_EQ(got[2].plug_display, "CCS 50 kW");
  EXPECT_EQ(got[2].lat, 48.150);
  EXPECT_EQ(got[2].offset_m, support::geo::haversine_m(48.150, 11.0, route.vertices[150].lat, 11.0));

  // Without vehicle plugs the plug test is skipped and every offer counts.
  EXPECT_EQ(ids(detail::project_chargers(route, chargers, {}, std::nullopt, 5000.0)),
            (std::vector<std::int64_t>{45, 44, 43, 42}));
}

TEST(RouteProjection, MergesNearStations) {
  const RoutePolyline route = meridian(301, 0.0005);  // about 55.6 m per vertex
  // Vertex k lies about 55.6 k metres along; 27 vertices ≈ 1.5 km.
  const auto at = [&](int k, std::int64_t id, float kw, double off_deg = 0.0) {
    // off_deg moves the charger east and so raises its offset from the route.
    return ccs(id, route.vertices[k].lat, 11.0 + off_deg, kw);
  };
  struct Case {
    const char* name;
    std::vector<ChargerRecord> chargers;
    std::vector<std::int64_t> kept;
  };
  // Vertices 10 and 37 are 27 apart, about 1.5 km, so they merge. Vertices 10 and 47 are 37 apart,
  // about 2.06 km, beyond the 2000 m window.
  const std::vector<Case> cases = {
      {"stronger one wins", {at(10, 1, 50.0f), at(37, 2, 150.0f)}, {2}},
      {"stronger earlier one stays", {at(10, 1, 150.0f), at(37, 2, 50.0f)}, {1}},
      {"equal power: closer to the route", {at(10, 1, 50.0f, 0.001), at(37, 2, 50.0f, 0.0002)}, {2}},
      {"equal power, later one further off", {at(10, 1, 50.0f, 0.0002), at(37, 2, 50.0f, 0.001)}, {1}},
      {"equal power and offset: the earlier stays", {at(10, 1, 50.0f), at(37, 2, 50.0f)}, {1}},
      {"a chain collapses into its last", {at(10, 1, 50.0f), at(37, 2, 100.0f), at(64, 3, 150.0f)}, {3}},
      {"2 km or more apart: both kept", {at(10, 1, 50.0f), at(47, 2, 150.0f)}, {1, 2}},
      {"input order does not matter", {at(64, 3, 150.0f), at(10, 1, 50.0f), at(37, 2, 100.0f)}, {3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(detail::project_chargers(route, c.chargers, kCcs, std::nullopt, 5000.0)), c.kept);
  }
}

// The stations of the user's stops are never merged away, whatever their power.
TEST(RouteProjection, UserStationsSurviveTheMerge) {
  const RoutePolyline route = meridian(301, 0.0005);  // about 55.6 m per vertex
  const auto at = [&](int k, std::int64_t id, float kw) { return ccs(id, route.vertices[k].lat, 11.0, kw); };
  struct Case {
    const char* name;
    std::vector<ChargerRecord> chargers;
    std::vector<std::int64_t> users;
    std::vector<std::int64_t> kept;
  };
  // In the chain case, charger 1 and charger 3 each lie 1.5 km from user station 2 and are dropped
  // in its favour. The id 7 in the last case matches no charger, so the plain merge applies.
  const std::vector<Case> cases = {
      {"weaker user station after a stronger one", {at(10, 1, 150.0f), at(11, 2, 22.0f)}, {2}, {2}},
      {"weaker user station before a stronger one", {at(10, 2, 22.0f), at(11, 1, 150.0f)}, {2}, {2}},
      {"a chain collapses into the user station", {at(10, 1, 50.0f), at(37, 2, 22.0f), at(64, 3, 150.0f)}, {2}, {2}},
      {"two near user stations both stay", {at(10, 1, 22.0f), at(11, 2, 22.0f), at(12, 3, 150.0f)}, {1, 2}, {1, 2}},
      {"a user station elsewhere changes nothing", {at(10, 1, 50.0f), at(37, 2, 150.0f)}, {7}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(detail::project_chargers(route, c.chargers, kCcs, std::nullopt, 5000.0, c.users)), c.kept);
  }
}

// Planned stops are placed on the route without any corridor or plug test, so even the far stop A
// is kept.
TEST(RouteProjection, ReprojectsPlannedStops) {
  const RoutePolyline route = meridian(101, 0.0009);
  PlannedChargeStop a;
  a.name = "A";
  a.plug_display = "CCS 50 kW";
  a.id = 1;
  a.lat = 48.08;
  a.lon = 11.3;  // far off the route: no corridor here
  a.power_kw = 0.0;
  PlannedChargeStop b = a;
  b.name = "B";
  b.id = 2;
  b.lat = 48.01;
  b.lon = 11.0;
  b.power_kw = 150.0;
  PlannedChargeStop c = b;
  c.name = "C";
  c.id = 3;
  const std::vector<PlannedChargeStop> stops = {a, b, c};
  const auto got = detail::reproject_stops(route, stops);
  // A's nearest vertex is near latitude 48.08°, about vertex 89. B and C share one near 48.01°,
  // about vertex 11.
  ASSERT_EQ(ids(got), (std::vector<std::int64_t>{2, 3, 1}));  // by distance, equal ones in input order
  // A stop of 0 kW is raised to 0.05 kW, while a real power passes unchanged.
  EXPECT_EQ(got[2].power_kw, 0.05);
  EXPECT_EQ(got[0].power_kw, 150.0);
  EXPECT_EQ(got[2].name, "A");
  EXPECT_EQ(got[2].lon, 11.3);
  const auto near = detail::nearest_vertex(route, a.lat, a.lon);
  EXPECT_EQ(got[2].distance_along_m, route.cum[near.index]);
  EXPECT_EQ(got[2].offset_m, near.distance_m);
}

// A one-vertex route yields nothing even with a charger on that very vertex; two vertices are
// enough for the same charger to be kept.
TEST(RouteProjection, DegenerateRoutes) {
  const std::vector<ChargerRecord> chargers = {ccs(1, 48.0, 11.0, 50.0f)};
  const std::vector<PlannedChargeStop> stops(1);
  const RoutePolyline one = meridian(1, 0.001);
  EXPECT_TRUE(detail::project_chargers(one, chargers, kCcs, std::nullopt, 5000.0).empty());
  EXPECT_TRUE(detail::reproject_stops(one, stops).empty());
  const RoutePolyline two = meridian(2, 0.001);
  EXPECT_TRUE(detail::project_chargers(two, {}, kCcs, std::nullopt, 5000.0).empty());
  EXPECT_TRUE(detail::reproject_stops(two, {}).empty());
  EXPECT_EQ(detail::project_chargers(two, chargers, kCcs, std::nullopt, 5000.0).size(), 1u);
}

TEST(RouteProjection, NanDistancesSortLast) {
  std::vector<RouteStation> s(4);
  s[0].distance_along_m = NAN;
  s[0].id = 0;
  s[1].distance_along_m = 5.0;
  s[1].id = 1;
  s[2].distance_along_m = 1.0;
  s[2].id = 2;
  s[3].distance_along_m = 5.0;
  s[3].id = 3;
  // NaN distances go after every number, and equal distances keep input order, 1 before 3.
  detail::sort_by_distance_along(s);
  EXPECT_EQ(ids(s), (std::vector<std::int64_t>{2, 1, 3, 0}));
}

}  // namespace
}  // namespace torvo_router::soc_forecast

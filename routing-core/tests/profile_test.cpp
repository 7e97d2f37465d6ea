/*
 * Checks the car and electric-vehicle routing profiles. It covers worked costs and energies of the
 * default electric vehicle, toll refusal, construction from configuration with its clamps, and
 * agreement between the table-driven cost paths and the plain text-keyed transcription. Hand-built
 * edges start from motorway() and set EdgeView fields directly. The equivalence tests draw
 * profiles, request-style changes and edges from Gen with fixed seeds, and compare every result
 * bit for bit through same_float. The kernel test writes random graph files with the test graph
 * writer, opens them, and checks cost_kernel over each record's cost fields against the profile's
 * cost of the decoded edge.
 */
#include "brevane_routing/profile.hpp"

#include <unistd.h>

#include <bit>
#include <filesystem>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brevane_routing/graph.hpp"
#include "profile_transcription.hpp"
#include "testdata/graph_writer.hpp"

namespace {

using brevane_routing::config::EvConfig;
using brevane_routing::graph::EdgeView;
using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;
using brevane_routing::profile::kImpassableCost;
using brevane_routing::profile::RoutingProfile;
namespace graph = brevane_routing::graph;
namespace tr = profile_transcription;

constexpr float kInf = std::numeric_limits<float>::infinity();
// Fed into configuration tables and forecast values to check how NaN passes through the fmax and
// fmin clamps or is replaced by them.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Profile built from the built-in configuration; the worked numbers below rest on its 180 Wh/km
// flat term, time weight 4.5, 120 km/h maximum and 2000 kg mass.
EvProfile default_ev() { return EvProfile::from_config(EvConfig::defaults()); }

// A flat, limit-free motorway edge unless the caller changes it.
EdgeView motorway(float length_m) {
  // A maxspeed of 0 reads as no limit (see as_text_edge), so the edge stays limit-free until a
  // test sets one.
  EdgeView e;
  e.class_name = "motorway";
  e.class_code = 0;
  e.length_m = length_m;
  return e;
}

// --- worked numbers of the default electric vehicle -------------------------

TEST(EvProfileTest, MotorwayKilometreCostAndEnergy) {
  const EvProfile p = default_ev();
  EdgeView e = motorway(1000.0f);
  // b = 180, w = 33.33 m/s, drag ≈ 185.19, time term 135.
  EXPECT_NEAR(p.edge_cost(e), 500.19f, 0.01f);
  // Energy has no time term: 180 + 185.19 = 365.19.
  EXPECT_NEAR(p.edge_energy(e), 365.19f, 0.01f);
  // The text-keyed inline form, with no limit, toll, country or elevation, must give the same
  // float as the EdgeView form.
  EXPECT_EQ(p.compute_cost_inline("motorway", false, 0.0f, false, std::nullopt, 1000.0f, 0, 0, false),
            p.edge_cost(e));

  // A lower limit leaves the cost (larger speed) and lowers the energy (smaller speed).
  e.maxspeed_kmh = 50;
  // The cost takes the larger of limit and class speed, so 50 against 120 keeps 120.
  EXPECT_NEAR(p.edge_cost(e), 500.19f, 0.01f);
  // Energy takes the smaller speed, 50 km/h: w = 13.89 m/s, drag = 1000 × 0.6 × 192.9 / 3600 =
  // 32.15, and 180 + 32.15 = 212.15.
  EXPECT_NEAR(p.edge_energy(e), 212.15f, 0.01f);

  // A higher limit is capped by the profile's maximum speed for the cost and by
  // the class speed for the energy.
  const float flat_cost = p.edge_cost(motorway(1000.0f));
  const float flat_energy = p.edge_energy(motorway(1000.0f));
  e.maxspeed_kmh = 130;
  EXPECT_EQ(p.edge_cost(e), flat_cost);
  EXPECT_EQ(p.edge_energy(e), flat_energy);
}

TEST(EvProfileTest, ClimbsAndDescentsAddPotentialEnergy) {
  const EvProfile p = default_ev();
  const float flat = p.edge_energy(motorway(1000.0f));
  EdgeView up = motorway(1000.0f);
  up.has_elevation = true;
  up.elev_from_m = 100.0f;
  up.elev_to_m = 110.0f;
  // A 10 m rise at 2000 kg is 10 × 2000 × 9.81 = 196200 J; divided by motor efficiency × 3600 it
  // gives 60.56 Wh, which means an efficiency of 0.9.
  EXPECT_NEAR(p.edge_energy(up) - flat, 60.56f, 0.01f);
  // The cost adds the same climb term because motorway's factor is 1.0.
  EXPECT_NEAR(p.edge_cost(up) - p.edge_cost(motorway(1000.0f)), 60.56f, 0.01f);

  EdgeView down = up;
  std::swap(down.elev_from_m, down.elev_to_m);
  // Going down, the term is 196200 × regen efficiency / 3600 = −35.42 Wh, which means a
  // regeneration efficiency of 0.65.
  EXPECT_NEAR(p.edge_energy(down) - flat, -35.42f, 0.01f);

  // Elevations without the valid flag are ignored.
  up.has_elevation = false;
  EXPECT_EQ(p.edge_energy(up), flat);

  // A short, steep descent drives the sum below the floor.
  EdgeView steep;
  steep.class_name = "residential";
  steep.class_code = 11;
  steep.length_m = 10.0f;
  steep.has_elevation = true;
  steep.elev_from_m = 200.0f;
  steep.elev_to_m = 100.0f;
  // The flat term 10/1000 × 180 = 1.8 Wh meets about 354 Wh recovered (100 × 2000 × 9.81 × 0.65 /
  // 3600), so the negative sum is raised to the 0.1 floor.
  EXPECT_EQ(p.edge_cost(steep), 0.1f);
  EXPECT_EQ(p.edge_energy(steep), 0.1f);
}

TEST(EvProfileTest, TimeWeightZeroDropsTheTimeTerm) {
  EvConfig c;
  c.time_weight = 0.0f;
  const EvProfile p = EvProfile::from_config(c);
  EXPECT_EQ(p.time_weight, 0.0f);
  // Motorway factor 1.0: the cost is the flat term plus drag, i.e. the raw energy.
  EXPECT_EQ(p.edge_cost(motorway(1000.0f)), p.edge_energy(motorway(1000.0f)));
}

TEST(EvProfileTest, ZeroClassSpeedMakesTheEdgeImpassable) {
  EvConfig c;
  c.speed_table["service"] = 0.0f;
  const EvProfile p = EvProfile::from_config(c);
  EdgeView e;
  e.class_name = "service";
  e.class_code = 12;
  e.length_m = 100.0f;
  // Speed 0 gives w = 0, so the time term length × weight / 0 is infinite and the whole cost stays
  // infinite.
  EXPECT_EQ(p.edge_cost(e), kInf);
  EXPECT_GE(p.edge_cost(e), kImpassableCost);
  // Drag is zero at speed zero: the energy is just the flat term.
  EXPECT_EQ(p.edge_energy(e), (100.0f / 1000.0f) * 180.0f);
}

TEST(EvProfileTest, EnergyScaleAndFloor) {
  EvConfig c;
  c.base_consumption_wh_per_km = 150.0f;
  c.aero_factor = 0.0f;
  EvProfile p = EvProfile::from_config(c);
  EdgeView e = motorway(1.0f);  // raw energy 0.15 Wh
  // With aero 0, one metre costs 150/1000 = 0.15 Wh, which is above the 0.1 floor.
  EXPECT_EQ(p.edge_energy(e), (1.0f / 1000.0f) * 150.0f);
  p.energy_scale = 0.5;
  // Scaling gives 0.075 Wh, which is raised again to the 0.1 floor after scaling.
  EXPECT_EQ(p.edge_energy(e), 0.1f);
}

TEST(EvProfileTest, WideFactorsNarrowLikeIeee) {
  using brevane_routing::profile::narrow_f32;
  constexpr float kMax = std::numeric_limits<float>::max();
  EXPECT_EQ(narrow_f32(static_cast<double>(kMax)), kMax);
  // 0x1.ffffffp127 lies halfway between the largest float and 2^128; a double just below that
  // point rounds down to the largest float.
  EXPECT_EQ(narrow_f32(std::nextafter(0x1.ffffffp127, 0.0)), kMax);
  // At the exact halfway point, round-to-nearest-even goes up, to infinity.
  EXPECT_EQ(narrow_f32(0x1.ffffffp127), kInf);
  EXPECT_EQ(narrow_f32(-1e300), -kInf);
  EXPECT_EQ(narrow_f32(0.1), 0.1f);
  EXPECT_TRUE(std::isnan(narrow_f32(std::numeric_limits<double>::quiet_NaN())));

  EvProfile p = default_ev();
  p.energy_scale = 1e300;
  // A scale of 1e300 narrows to infinity, and 365 Wh × infinity stays infinite.
  EXPECT_EQ(p.edge_energy(motorway(1000.0f)), kInf);
}

TEST(EvProfileTest, PlanMaxSpeedCapsOnlyTheEnergy) {
  EvProfile p = default_ev();
  const EdgeView e = motorway(1000.0f);
  EdgeView limited_80 = e;
  limited_80.maxspeed_kmh = 80;
  const float uncapped = p.edge_energy(e);
  const float cost = p.edge_cost(e);

  // A plan speed of zero means no cap, because only positive plan speeds apply.
  p.plan_max_speed_kmh = 0.0f;
  EXPECT_EQ(p.edge_energy(e), uncapped);
  p.plan_max_speed_kmh = 80.0f;
  // A cap of 80 matches a posted 80 km/h limit, since the energy takes the smaller speed.
  EXPECT_EQ(p.edge_energy(e), p.edge_energy(limited_80));
  EXPECT_LT(p.edge_energy(e), uncapped);
  // The cost path ignores the plan speed entirely.
  EXPECT_EQ(p.edge_cost(e), cost);
}

TEST(EvProfileTest, UphillAndDownhillFactorsScaleOnlyTheirDirection) {
  EvProfile p = default_ev();
  EdgeView up = motorway(1000.0f);
  up.has_elevation = true;
  up.elev_to_m = 10.0f;
  EdgeView down = up;
  std::swap(down.elev_from_m, down.elev_to_m);
  const float up_before = p.edge_energy(up), down_before = p.edge_energy(down);
  const float flat = p.edge_energy(motorway(1000.0f));
  p.uphill_energy_factor = 2.0;
  // Only the potential-energy part is multiplied; the flat and drag parts cancel out in the
  // difference.
  EXPECT_NEAR(p.edge_energy(up) - flat, 2.0f * (up_before - flat), 0.01f);
  // The uphill factor leaves a descent unchanged.
  EXPECT_EQ(p.edge_energy(down), down_before);
  p.downhill_energy_factor = 0.5;
  EXPECT_NEAR(p.edge_energy(down) - flat, 0.5f * (down_before - flat), 0.01f);
}

// --- tolls ------------------------------------------------------------------

TEST(ProfileTollTest, RefusedTollCountryIsImpassableInBothProfiles) {
  EdgeView e = motorway(1000.0f);
  e.toll = true;
  e.country = "AT";
  e.country_code = 1;

  std::vector<RoutingProfile> profiles = {RoutingProfile(CarProfile::car_short()),
                                          RoutingProfile(default_ev())};
  for (RoutingProfile& p : profiles) {
    const float normal = p.edge_cost(e);
    EXPECT_LT(normal, kImpassableCost);

    // Once AT tolls are refused, the edge costs the largest finite float, which the other tests
    // compare as kImpassableCost.
    p.set_avoid_toll("AT", true);
    EXPECT_EQ(p.edge_cost(e), 3.4028235e38f);

    EdgeView no_country = e;
    no_country.country.reset();
    no_country.country_code = 0;
    // An edge without a country cannot match any entry in the table.
    EXPECT_EQ(p.edge_cost(no_country), normal);

    EdgeView no_toll = e;
    no_toll.toll = false;
    EXPECT_EQ(p.edge_cost(no_toll), normal);

    EdgeView other = e;
    other.country = "DE";
    other.country_code = 5;
    EXPECT_EQ(p.edge_cost(other), normal);

    // An entry set to false stays in the table but refuses nothing.
    p.set_avoid_toll("AT", false);
    EXPECT_EQ(p.edge_cost(e), normal);
  }
}

TEST(ProfileTollTest, TextFormComparesCodesExactly) {
  EvProfile p = default_ev();
  p.set_avoid_toll("AT", true);
  auto cost = [&](std::optional<std::string_view> country) {
    return p.compute_cost_inline("motorway", false, 0, true, country, 1000.0f, 0, 0, false);
  };
  // The country text is matched exactly as given, so lowercase "at" finds no entry.
  EXPECT_EQ(cost("AT"), kImpassableCost);
  EXPECT_LT(cost("at"), kImpassableCost);
  EXPECT_LT(cost(std::nullopt), kImpassableCost);
  // A key no edge carries still works through the text form.
  p.set_avoid_toll("ZZ", true);
  EXPECT_EQ(cost("ZZ"), kImpassableCost);
}

TEST(ProfileTollTest, CopiesAreIndependent) {
  const EvProfile shared = default_ev();
  // The clone's toll table changes without touching the source, as the two size checks below show.
  EvProfile copy = shared.clone();
  copy.set_avoid_toll("CH", true);
  EdgeView e = motorway(500.0f);
  e.toll = true;
  e.country = "CH";
  e.country_code = 3;
  EXPECT_EQ(copy.edge_cost(e), kImpassableCost);
  EXPECT_LT(shared.edge_cost(e), kImpassableCost);
  EXPECT_TRUE(shared.avoid_tolls().empty());
  EXPECT_EQ(copy.avoid_tolls().size(), 1u);

  RoutingProfile routing(shared.clone());
  RoutingProfile forecast = routing.clone();
  // ev() reaches the electric profile inside the clone; changing it leaves routing unaffected.
  forecast.ev()->set_avoid_toll("CH", true);
  EXPECT_TRUE(forecast.is_ev());
  EXPECT_LT(routing.edge_cost(e), kImpassableCost);
  EXPECT_EQ(forecast.edge_cost(e), kImpassableCost);
}

// --- car profile -----------------------------------------------------------

TEST(CarProfileTest, CarShortCostsTheLength) {
  const CarProfile p = CarProfile::car_short();
  EXPECT_EQ(p.name, "car-short");
  EXPECT_TRUE(p.shortest);
  // car_short has empty tables, so its time-based fallbacks would be 30 km/h and factor 1.
  EXPECT_TRUE(p.speed_table().empty());
  EXPECT_TRUE(p.road_class_factors().empty());
  EXPECT_TRUE(p.avoid_tolls().empty());
  EdgeView e;
  e.class_name = "residential";
  e.class_code = 11;
  e.length_m = 250.5f;
  // A shortest profile returns the length unchanged, whatever the class or limit.
  EXPECT_EQ(p.edge_cost(e), 250.5f);
  EXPECT_EQ(p.compute_cost_inline("residential", true, 30.0f, false, std::nullopt, 250.5f), 250.5f);
  // With an empty speed table, the maximum speed is the 30 km/h fallback converted to m/s.
  EXPECT_EQ(p.max_speed_ms(), 30.0 / 3.6);
  EXPECT_EQ(p.class_speed_kmh(std::uint8_t{10}), 30.0f);
}

TEST(CarProfileTest, TravelTimeCostTakesTheSmallerSpeedAndTheRawFactor) {
  CarProfile p("fast", {{"primary", 90.0f}, {"fantasy", 250.0f}}, {{"primary", 0.5f}}, {}, false);
  // The maximum speed is the largest table speed, 250 km/h here, converted through double.
  EXPECT_EQ(p.max_speed_ms(), static_cast<double>(250.0f) / 3.6);
  // 900 m at 90 km/h: 36 s, times the factor 0.5 (not raised to 1).
  EXPECT_NEAR(p.compute_cost_inline("primary", false, 0, false, std::nullopt, 900.0f), 18.0f, 1e-4f);
  // A limit below the class speed wins.
  EXPECT_NEAR(p.compute_cost_inline("primary", true, 45.0f, false, std::nullopt, 900.0f), 36.0f, 1e-4f);
  // A missing class counts 30 km/h and factor 1.
  EXPECT_NEAR(p.compute_cost_inline("track", false, 0, false, std::nullopt, 300.0f), 36.0f, 1e-4f);
}

// --- construction from the configuration ------------------------------------

TEST(EvProfileTest, FromDefaultConfig) {
  const EvProfile p = default_ev();
  EXPECT_EQ(p.name, "ev-default");
  EXPECT_FALSE(p.plan_max_speed_kmh.has_value());
  EXPECT_EQ(p.energy_scale, 1.0);
  EXPECT_EQ(p.uphill_energy_factor, 1.0);
  EXPECT_EQ(p.downhill_energy_factor, 1.0);
  EXPECT_EQ(p.vehicle_mass_kg, 2000.0f);
  EXPECT_EQ(p.battery_capacity_kwh, 75.0f);
  EXPECT_EQ(p.time_weight, 4.5f);
  EXPECT_EQ(p.max_speed_kmh, 120.0f);
  EXPECT_EQ(p.drive_speed_factor, 0.88f);
  EXPECT_EQ(p.intersection_delay_s, 3.0f);
  EXPECT_EQ(p.intersection_min_out_degree, 3u);
  EXPECT_EQ(p.speed_table().size(), 14u);
  EXPECT_EQ(p.road_class_factors().size(), 16u);
  EXPECT_TRUE(p.avoid_tolls().empty());
  EXPECT_EQ(p.speed_table().at("living_street"), 10.0f);
  EXPECT_EQ(p.road_class_factors().at("track"), 1.6f);

  // Class factors by name; none reads "unclassified", unknown names count 1.18.
  EXPECT_EQ(p.road_class_factor(std::nullopt), 1.15f);
  EXPECT_EQ(p.road_class_factor("road"), 1.15f);
  EXPECT_EQ(p.road_class_factor("secondary"), 1.12f);
  EXPECT_EQ(p.road_class_factor("ferry"), 1.18f);
  // A class byte without a class reads "unclassified" (40 km/h here, 1.15).
  EXPECT_EQ(p.class_speed_kmh(std::uint8_t{14}), 40.0f);
  EXPECT_EQ(p.class_speed_kmh(std::uint8_t{255}), 40.0f);
  EXPECT_EQ(p.class_factor(std::uint8_t{200}), 1.15f);
}

TEST(EvProfileTest, ConfiguredTablesOverlayTheBuiltIns) {
  EvConfig c;
  c.road_class_factors = {{"residential", 0.5f}, {"service", kNaN}, {"ferry", 2.0f}};
  c.speed_table = {{"hyperloop", 200.0f}, {"residential", -5.0f}};
  const EvProfile p = EvProfile::from_config(c);
  // Configured factors below 1 are raised to 1, and a NaN factor also becomes 1 because fmax
  // returns its other argument.
  EXPECT_EQ(p.road_class_factors().at("residential"), 1.0f);
  EXPECT_EQ(p.road_class_factors().at("service"), 1.0f);
  EXPECT_EQ(p.road_class_factors().at("ferry"), 2.0f);
  EXPECT_EQ(p.road_class_factor("ferry"), 2.0f);
  EXPECT_EQ(p.speed_table().at("residential"), -5.0f);  // not clamped
  EXPECT_EQ(p.speed_table().at("hyperloop"), 200.0f);
  // max_speed_kmh follows the configured 200 km/h entry, which is above the built-in speeds.
  EXPECT_EQ(p.max_speed_kmh, 200.0f);
}

TEST(EvProfileTest, ForecastValuesAreClamped) {
  struct Case {
    std::optional<float> drive;
    float want_drive;
    std::optional<float> delay;
    float want_delay;
    std::optional<std::uint32_t> degree;
    std::uint32_t want_degree;
  };
  // Each row checks three clamps. The drive factor is clamped into 0.3 to 1.0; the delay is raised
  // to at least 0, with NaN giving 0; the degree is raised to at least 2. Unset values take the
  // defaults 0.88, 3.0 and 3.
  const Case cases[] = {
      {0.1f, 0.3f, -2.0f, 0.0f, 1u, 2u},
      {1.5f, 1.0f, 7.5f, 7.5f, 5u, 5u},
      {std::nullopt, 0.88f, std::nullopt, 3.0f, std::nullopt, 3u},
      {0.5f, 0.5f, kNaN, 0.0f, 0u, 2u},
  };
  for (const Case& k : cases) {
    EvConfig c;
    c.forecast_drive_speed_factor = k.drive;
    c.forecast_intersection_delay_s = k.delay;
    c.forecast_intersection_min_out_degree = k.degree;
    const EvProfile p = EvProfile::from_config(c);
    EXPECT_EQ(p.drive_speed_factor, k.want_drive);
    EXPECT_EQ(p.intersection_delay_s, k.want_delay);
    EXPECT_EQ(p.intersection_min_out_degree, k.want_degree);
  }
  EvConfig c;
  c.forecast_drive_speed_factor = kNaN;  // passes both tests unchanged
  EXPECT_TRUE(std::isnan(EvProfile::from_config(c).drive_speed_factor));
}

// --- the table-driven path against the plain transcription ------------------

bool same_float(float a, float b) {
  // Compares bit patterns, so 0 and −0 count as different; any two NaNs count as equal whatever
  // their payloads.
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) ||
         (std::isnan(a) && std::isnan(b));
}

// Random source for the equivalence tests; a fixed seed makes every run draw the same profiles and
// edges.
class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}

  bool coin(double p = 0.5) { return std::bernoulli_distribution(p)(rng_); }
  // Returns a uniform integer in 0..n−1, so n must be positive.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

  // Mostly ordinary values, sometimes the awkward ones.
  float value(float lo, float hi) {
    // Six of the fourteen branches give zero, negative zero, NaN, infinity, a negative value or
    // the float just below 1; the other eight draw uniformly between lo and hi.
    switch (below(14)) {
      case 0: return 0.0f;
      case 1: return -0.0f;
      case 2: return kNaN;
      case 3: return kInf;
      case 4: return -uniform(0.0f, hi);
      case 5: return std::nextafter(1.0f, 0.0f);
      default: return uniform(lo, hi);
    }
  }

  std::string class_key() {
    static const char* extra[] = {"road", "track", "ferry", "Motorway", ""};
    // The optional is dereferenced, so each code 0..13 has a name. The other fifth of draws picks
    // texts outside those names, including a capitalised one and an empty one.
    if (coin(0.8)) return std::string(*graph::road_class_name(static_cast<std::uint8_t>(below(14))));
    return extra[below(5)];
  }
  std::string country_key() {
    static const char* extra[] = {"at", "ZZ", "A", "ATX", ""};
    // Country codes 1..46 are dereferenced, so each has a name; the extras are wrong-case,
    // unknown, too short, too long or empty keys.
    if (coin(0.85)) return std::string(*graph::country_name(static_cast<std::uint8_t>(1 + below(46))));
    return extra[below(5)];
  }

  EvConfig config() {
    EvConfig c;
    // Physical values may come out as NaN, infinity or negative, so both paths run the same
    // arithmetic on awkward inputs.
    c.vehicle_mass_kg = value(500, 4000);
    c.base_consumption_wh_per_km = value(50, 400);
    c.regen_efficiency = value(0, 1);
    c.motor_efficiency = value(0, 1);
    c.aero_factor = value(0, 2);
    if (coin()) c.time_weight = value(0, 10);
    for (int i = below(6); i > 0; --i) c.speed_table[class_key()] = value(0, 200);
    for (int i = below(6); i > 0; --i) c.road_class_factors[class_key()] = value(0.5f, 3);
    return c;
  }

  CarProfile car() {
    brevane_routing::profile::SpeedTable speeds;
    brevane_routing::profile::FactorTable factors;
    brevane_routing::profile::TollTable tolls;
    for (int i = below(8); i > 0; --i) speeds[class_key()] = value(0, 200);
    for (int i = below(8); i > 0; --i) factors[class_key()] = value(0.5f, 3);
    for (int i = below(4); i > 0; --i) tolls[country_key()] = coin();
    return CarProfile("random", speeds, factors, tolls, coin(0.3));
  }

  EdgeView edge() {
    EdgeView e;
    // Most class and country bytes fall in the named ranges; the rest may be any byte, including
    // codes whose name is empty.
    e.class_code = static_cast<std::uint8_t>(coin(0.9) ? below(14) : below(256));
    e.class_name = graph::road_class_name(e.class_code);
    e.country_code = static_cast<std::uint8_t>(coin(0.9) ? below(47) : below(256));
    e.country = graph::country_name(e.country_code);
    e.toll = coin(0.3);
    // Half the edges have maxspeed 0, meaning no limit; the rest take any byte.
    e.maxspeed_kmh = static_cast<std::uint8_t>(coin(0.5) ? 0 : below(256));
    e.length_m = coin(0.95) ? uniform(0, 5000) : value(0, 1e6f);
    e.has_elevation = coin(0.7);
    e.elev_from_m = coin(0.97) ? uniform(-50, 3000) : value(0, 1e4f);
    // Most edges rise or fall by at most 100 m from a start elevation between −50 and 3000 m.
    e.elev_to_m = coin(0.97) ? e.elev_from_m + uniform(-100, 100) : value(0, 1e4f);
    return e;
  }

  // A request-style change on a copy: toll entries, speed cap, energy factors.
  void modify(EvProfile& p) {
    for (int i = below(4); i > 0; --i) p.set_avoid_toll(country_key(), coin());
    if (coin()) p.plan_max_speed_kmh = value(0, 150);
    if (coin()) p.energy_scale = value(0, 2);
    // The rare 1e300 uphill factor narrows to infinity when it is applied to a climb.
    if (coin()) p.uphill_energy_factor = coin(0.05) ? 1e300 : value(0, 2);
    if (coin()) p.downhill_energy_factor = value(0, 2);
  }

 private:
  std::mt19937 rng_;
};

// Converts the coded edge into the transcription's text form, where a maxspeed of 0 means no
// limit.
tr::Edge as_text_edge(const EdgeView& e) {
  return {e.class_name, e.maxspeed_kmh != 0, static_cast<float>(e.maxspeed_kmh), e.toll,
          e.country,    e.length_m,          e.elev_from_m, e.elev_to_m, e.has_elevation};
}

void expect_ev_agrees(const EvProfile& p, const EdgeView& e, Gen& gen, int& checked) {
  const tr::Edge t = as_text_edge(e);
  const float want_cost = tr::ev_cost(p, t);
  const float want_energy = tr::ev_energy(p, t);
  // edge_cost, edge_energy and both inline forms must each give exactly the transcription's float.
  ASSERT_TRUE(same_float(p.edge_cost(e), want_cost)) << p.edge_cost(e) << " vs " << want_cost;
  ASSERT_TRUE(same_float(p.edge_energy(e), want_energy)) << p.edge_energy(e) << " vs " << want_energy;
  ASSERT_TRUE(same_float(p.compute_cost_inline(t.class_name, t.has_limit, t.limit_kmh, t.toll, t.country,
                                               t.length_m, t.elev_from_m, t.elev_to_m, t.has_elevation),
                         want_cost));
  ASSERT_TRUE(same_float(p.compute_energy_inline(t.class_name, t.has_limit, t.limit_kmh, t.length_m,
                                                 t.elev_from_m, t.elev_to_m, t.has_elevation),
                         want_energy));
  // Arbitrary texts go through the maps in the text form.
  tr::Edge odd = t;
  const std::string cls = gen.class_key(), country = gen.country_key();
  odd.class_name = cls;
  odd.country = country;
  ASSERT_TRUE(same_float(p.compute_cost_inline(odd.class_name, odd.has_limit, odd.limit_kmh, odd.toll,
                                               odd.country, odd.length_m, odd.elev_from_m, odd.elev_to_m,
                                               odd.has_elevation),
                         tr::ev_cost(p, odd)));
  // road_class_factor on arbitrary text must match the transcription's 1.18 fallback and its floor
  // at 1.
  ASSERT_TRUE(same_float(p.road_class_factor(odd.class_name), tr::ev_class_factor(p, odd)));
  ++checked;
}

TEST(ProfileEquivalenceTest, EvTablesMatchTheTranscription) {
  Gen gen(20240611);
  int checked = 0;
  // Each round checks a freshly configured profile, a modified clone and a modified clone of that
  // clone, so the derived tables must follow both the configuration and later changes.
  for (int round = 0; round < 200; ++round) {
    const EvProfile base = EvProfile::from_config(gen.config());
    EvProfile copy = base.clone();
    gen.modify(copy);
    EvProfile copy_of_copy = copy.clone();
    gen.modify(copy_of_copy);
    for (int i = 0; i < 300; ++i) {
      const EdgeView e = gen.edge();
      expect_ev_agrees(base, e, gen, checked);
      expect_ev_agrees(copy, e, gen, checked);
      expect_ev_agrees(copy_of_copy, e, gen, checked);
      // An ASSERT inside the helper returns only from the helper, so this check stops the test at
      // the first fatal failure.
      if (HasFatalFailure()) return;
    }
  }
  // 200 rounds × 300 edges × 3 profiles.
  EXPECT_EQ(checked, 200 * 300 * 3);
}

TEST(ProfileEquivalenceTest, CarTablesMatchTheTranscription) {
  Gen gen(77);
  for (int round = 0; round < 300; ++round) {
    const CarProfile base = gen.car();
    CarProfile copy = base.clone();
    // Only toll entries change on the copy; the base stays as generated.
    for (int i = gen.below(4); i > 0; --i) copy.set_avoid_toll(gen.country_key(), gen.coin());
    for (const CarProfile* p : {&base, static_cast<const CarProfile*>(&copy)}) {
      for (int i = 0; i < 300; ++i) {
        const EdgeView e = gen.edge();
        tr::Edge t = as_text_edge(e);
        const float want = tr::car_cost(*p, t);
        ASSERT_TRUE(same_float(p->edge_cost(e), want)) << p->edge_cost(e) << " vs " << want;
        ASSERT_TRUE(same_float(
            p->compute_cost_inline(t.class_name, t.has_limit, t.limit_kmh, t.toll, t.country, t.length_m),
            want));
        const std::string cls = gen.class_key(), country = gen.country_key();
        t.class_name = cls;
        t.country = country;
        ASSERT_TRUE(same_float(
            p->compute_cost_inline(t.class_name, t.has_limit, t.limit_kmh, t.toll, t.country, t.length_m),
            tr::car_cost(*p, t)));
      }
    }
  }
}

// Toll entries given all at once (as a request's are) end where the same entries given one
// by one end, in the map and in the per-country table the search reads; and both agree
// with the map read as text.
TEST(ProfileEquivalenceTest, TollEntriesAtOnceEqualOneByOne) {
  Gen gen(1105);
  for (int round = 0; round < 300; ++round) {
    RoutingProfile one_by_one =
        gen.coin() ? RoutingProfile(gen.car()) : RoutingProfile(EvProfile::from_config(gen.config()));
    RoutingProfile at_once = one_by_one.clone();
    // One to three batches; a key repeated within a batch keeps its last value, just as successive
    // set_avoid_toll calls would.
    for (int batch = gen.below(3) + 1; batch > 0; --batch) {
      brevane_routing::profile::TollTable entries;
      for (int i = gen.below(60); i > 0; --i) {
        std::string key = gen.country_key();
        const bool avoid = gen.coin();
        one_by_one.set_avoid_toll(key, avoid);
        entries.insert_or_assign(std::move(key), avoid);
      }
      at_once.set_avoid_tolls(std::move(entries));
    }
    const auto& map = at_once.visit([](const auto& p) -> const auto& { return p.avoid_tolls(); });
    ASSERT_EQ(map, one_by_one.visit([](const auto& p) -> const auto& { return p.avoid_tolls(); }));
    // Every country byte is tried, so codes without a name must never match the text map.
    for (int country = 0; country < 256; ++country) {
      EdgeView e = gen.edge();
      e.toll = true;
      e.country_code = static_cast<std::uint8_t>(country);
      e.country = graph::country_name(e.country_code);
      // An edge is refused only if its country has a name and that name's entry in the map is
      // true.
      const bool refused_by_text = e.country && map.contains(*e.country) && map.find(*e.country)->second;
      ASSERT_TRUE(same_float(at_once.edge_cost(e), one_by_one.edge_cost(e))) << country;
      ASSERT_EQ(at_once.edge_cost(e) == kImpassableCost, refused_by_text) << country;
    }
  }
}


// The searches cost an edge from the fields of its record with the profile's per-class
// values worked out ahead (cost_kernel); that must be the profile's cost of the decoded
// edge, bit for bit, for every record a file can hold: any class, limit, flag and
// country byte, long lengths that are not finite, and version 1's climbing lengths.
TEST(ProfileEquivalenceTest, SearchKernelsMatchTheCostOfTheDecodedEdge) {
  Gen gen(31);
  std::mt19937 rng(31);
  // Raw random bytes reach class, limit, flag and country codes that the Gen helpers never
  // produce.
  const auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xFF); };
  const auto dir = std::filesystem::temp_directory_path() / "torvo_router_tests";
  std::filesystem::create_directories(dir);
  int checked = 0;
  for (const std::uint32_t version : {1u, 5u, 6u}) {
    testdata::GraphBuilder b;
    for (int i = 0; i < 16; ++i) b.add_node(47.0 + 0.01 * i, 8.0, 100 + i);
    // The long-length table holds finite, zero, negative zero, negative, NaN, infinite, subnormal
    // and near-maximum metres.
    for (const float metres : {12345.5f, 0.0f, -0.0f, -7.0f, kNaN, kInf, -kInf, 1e-42f, 3.4e38f}) {
      b.add_long_length(metres);
    }
    for (int k = 0; k < 6000; ++k) {
      testdata::EdgeSpec e;
      // Sources cycle through all 16 nodes; targets are random, so self-loops and repeated pairs
      // occur.
      e.source = static_cast<std::uint32_t>(k % 16);
      e.target = static_cast<std::uint32_t>(rng() % 16);
      e.road_class = gen.coin(0.8) ? static_cast<std::uint8_t>(gen.below(14)) : byte();
      e.maxspeed_kmh = gen.coin(0.5) ? 0 : byte();
      e.flags = byte();
      e.country = gen.coin(0.8) ? static_cast<std::uint8_t>(gen.below(47)) : byte();
      // Long-length indices also beyond the table (length 0).
      e.length_dm = (e.flags & testdata::kFlagLongLength) ? static_cast<std::uint16_t>(rng() % 12)
                                                          : static_cast<std::uint16_t>(rng());
      // Elevation counts cover the full 16-bit range.
      e.elev_from_dm = static_cast<std::uint16_t>(rng());
      // Four fifths of edges end within 1000 decimetres of their start, and the sum wraps within
      // 16 bits.
      e.elev_to_dm = gen.coin(0.8) ? static_cast<std::uint16_t>(e.elev_from_dm + rng() % 2001 - 1000)
                                   : static_cast<std::uint16_t>(rng());
      b.add_edge(e);
    }
    // The process id in the name keeps concurrent runs from writing the same file.
    const std::string path = (dir / ("kernels_" + std::to_string(version) + "_" + std::to_string(::getpid()))).string();
    ASSERT_TRUE(b.write(path, {.version = version}).ok());
    auto opened = graph::MappedGraph::open(path);
    // The file is removed right after opening, and the graph is then read only through the opened
    // object.
    std::filesystem::remove(path);
    ASSERT_TRUE(opened.ok()) << opened.error().joined();
    const graph::MappedGraph& g = opened.value();

    const auto expect_kernel_agrees = [&](const RoutingProfile& profile) {
      profile.visit([&](const auto& p) {
        // The kernel is built once per profile and then applied to every record's cost fields.
        const auto kernel = brevane_routing::profile::cost_kernel(p);
        for (std::uint32_t j = 0; j < g.edge_count(); ++j) {
          const float want = p.edge_cost(g.edge(j));
          const float got = kernel(g.cost_fields(j));
          ASSERT_TRUE(same_float(got, want)) << "version " << version << " edge " << j << ": " << got << " vs "
                                              << want;
          // The searches skip an edge's cost where even the kernel's lower bound could not help.
          ASSERT_TRUE(std::isnan(got) || got >= kernel.lower_bound()) << "version " << version << " edge " << j;
          ++checked;
        }
      });
    };
    for (int round = 0; round < 40; ++round) {
      EvProfile ev = EvProfile::from_config(gen.config());
      gen.modify(ev);
      // Fields a caller may set on a copy directly.
      if (gen.coin(0.3)) ev.time_weight = gen.value(-2, 10);
      if (gen.coin(0.2)) ev.max_speed_kmh = gen.value(0, 150);
      if (gen.coin(0.2)) ev.aero_factor = gen.value(0, 2);
      expect_kernel_agrees(RoutingProfile(std::move(ev)));
      expect_kernel_agrees(RoutingProfile(gen.car()));
      // car_short with toll entries checks that the shortest kernel still refuses tolls.
      CarProfile shortest = CarProfile::car_short();
      for (int i = gen.below(4); i > 0; --i) shortest.set_avoid_toll(gen.country_key(), gen.coin());
      expect_kernel_agrees(RoutingProfile(std::move(shortest)));
      if (HasFatalFailure()) return;
    }
  }
  // 3 versions × 40 rounds × 3 profiles × 6000 edges.
  EXPECT_EQ(checked, 3 * 40 * 3 * 6000);
}

// Lengths and elevations are stored in decimetres; their metres come from a product, which
// must give the quotient of every 16-bit count.
TEST(ProfileEquivalenceTest, DecimetresMatchTheDivisionForEveryCount) {
  // A 32-bit counter lets the loop pass 0xFFFF and stop; a 16-bit counter would wrap to 0 and
  // never end.
  for (std::uint32_t raw = 0; raw <= 0xFFFF; ++raw) {
    const auto r = static_cast<std::uint16_t>(raw);
    // Each count is compared bitwise with the float division by 10.
    ASSERT_TRUE(same_float(graph::decimetres_to_m(r), static_cast<float>(r) / 10.0f)) << raw;
  }
}

}  // namespace

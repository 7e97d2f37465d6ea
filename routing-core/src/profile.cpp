/*
 * Builds the car and electric-vehicle routing profiles and turns an edge's road class, speed
 * limit, toll flag, country and length into a cost, plus an energy figure for the electric
 * vehicle. Each profile keeps name-keyed maps of class speeds, class factors and per-country toll
 * avoidance. From them it derives fixed tables indexed by class code and by country byte.
 * rebuild_tables rederives both, and the toll setters patch the country table as they change the
 * map.
 */
#include "brevane_routing/profile.hpp"

namespace brevane_routing::profile {

namespace detail {

// Maps a class name to its code by a linear scan over the names of codes 0 to kRoadClassCount − 1,
// built once on the first call; any other name gives std::nullopt.
std::optional<std::uint8_t> class_code_of(std::string_view name) {
  static const auto names = [] {
    std::array<std::string_view, graph::kRoadClassCount> out{};
    for (std::uint8_t c = 0; c < graph::kRoadClassCount; ++c) out[c] = *graph::road_class_name(c);
    return out;
  }();
  for (std::uint8_t c = 0; c < graph::kRoadClassCount; ++c) {
    if (names[c] == name) return c;
  }
  return std::nullopt;
}

// The graph's bit plus one, so a known code never lands on byte 0; an unknown code gives
// std::nullopt.
std::optional<std::uint8_t> country_byte_of(std::string_view code) {
  const auto bit = graph::country_code_to_bit(code);
  if (!bit) return std::nullopt;
  return static_cast<std::uint8_t>(*bit + 1);
}

TollByCountry build_toll_table(const TollTable& avoid_tolls) {
  TollByCountry out{};
  for (const auto& [code, avoid] : avoid_tolls) {
    // Keys no edge can carry never match an edge; they stay in the map only.
    if (const auto byte = country_byte_of(code)) out[*byte] = avoid;
  }
  return out;
}

void set_toll_entry(TollTable& avoid_tolls, TollByCountry& by_country, std::string country, bool avoid) {
  // Each key owns at most one byte of the table, so replacing that byte gives the
  // table a rebuild from the whole map would give, in constant time.
  if (const auto byte = country_byte_of(country)) by_country[*byte] = avoid;
  avoid_tolls.insert_or_assign(std::move(country), avoid);
}

// Entries replace existing keys' values, and the whole byte table is then rebuilt from the map; an
// empty map simply takes the entries over by move.
void set_toll_entries(TollTable& avoid_tolls, TollByCountry& by_country, TollTable entries) {
  if (avoid_tolls.empty()) {
    avoid_tolls = std::move(entries);
  } else {
    for (auto& [country, avoid] : entries) avoid_tolls.insert_or_assign(country, avoid);
  }
  by_country = build_toll_table(avoid_tolls);
}

// Decides from the map by string, not from the byte table: a refusal needs a toll edge, a country
// and a key mapped to true, so a key mapped to false lets the edge pass just as an absent one
// does.
bool toll_refused(const TollTable& avoid_tolls, bool toll, std::optional<std::string_view> country) {
  if (!toll || !country || avoid_tolls.empty()) return false;
  const auto it = avoid_tolls.find(*country);
  return it != avoid_tolls.end() && it->second;
}

namespace {

// The class name the lookups use: an edge without a class counts as "unclassified".
std::string_view lookup_name(std::optional<std::string_view> class_name) {
  return class_name ? *class_name : std::string_view("unclassified");
}

float find_or(const std::map<std::string, float, std::less<>>& table, std::string_view key,
              float fallback) {
  const auto it = table.find(key);
  return it == table.end() ? fallback : it->second;
}

// Fills the 256-entry class tables from per-name values: entries 0..13 by their
// names, every other byte (no class) as "unclassified".
template <class ValueOf>
void fill_class_tables(ClassTables& t, ValueOf&& value_of) {
  for (std::uint8_t c = 0; c < graph::kRoadClassCount; ++c) {
    const auto [speed, factor] = value_of(*graph::road_class_name(c));
    t.speed_kmh[c] = speed;
    t.factor[c] = factor;
  }
  // Must run after the first loop, since it copies the unclassified entry that loop filled.
  for (std::size_t c = graph::kRoadClassCount; c < t.speed_kmh.size(); ++c) {
    t.speed_kmh[c] = t.speed_kmh[kUnclassifiedCode];
    t.factor[c] = t.factor[kUnclassifiedCode];
  }
}

constexpr float kEvMissingClassFactor = 1.18f;

float ev_factor(const FactorTable& table, std::string_view name) {
  const auto it = table.find(name);
  // Present factors are raised to at least 1.0, so 0.8 reads as 1.0, while a missing name reads as
  // 1.18.
  return it == table.end() ? kEvMissingClassFactor : max_num(it->second, 1.0f);
}

// Speed and factor of a class name (or none): from the derived tables for a name an edge
// can carry, else from the maps, where factor_of(name) is the profile's own rule for the
// factor (the car's 1.0 for a missing name, the electric vehicle's ev_factor).
template <class FactorOf>
ClassEntry class_entry(const ClassTables& tables, const SpeedTable& speeds,
                       std::optional<std::string_view> class_name, FactorOf&& factor_of) {
  const std::string_view name = lookup_name(class_name);
  // The tables hold the maps as of the last rebuild_tables, so the maps must not change without
  // another rebuild.
  if (const auto code = class_code_of(name)) return {tables.speed_kmh[*code], tables.factor[*code]};
  // Names without a class code read the maps directly, with kDefaultClassSpeedKmh when the name
  // has no speed.
  return {find_or(speeds, name, kDefaultClassSpeedKmh), factor_of(name)};
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------
// CarProfile

CarProfile::CarProfile(std::string name_, SpeedTable speed_table, FactorTable road_class_factors,
                       TollTable avoid_tolls, bool shortest_)
    : name(std::move(name_)),
      shortest(shortest_),
      speed_table_(std::move(speed_table)),
      road_class_factors_(std::move(road_class_factors)),
      avoid_tolls_(std::move(avoid_tolls)) {
  rebuild_tables();
}

// Empty maps and shortest set: each edge costs its length, and no toll edge is refused since the
// toll map is empty.
CarProfile CarProfile::car_short() { return CarProfile("car-short", {}, {}, {}, true); }

void CarProfile::rebuild_tables() {
  detail::fill_class_tables(tables_, [&](std::string_view name) {
    return std::pair{detail::find_or(speed_table_, name, kDefaultClassSpeedKmh),
                     detail::find_or(road_class_factors_, name, 1.0f)};
  });
  toll_by_country_ = detail::build_toll_table(avoid_tolls_);
}

// Goes through detail::set_toll_entry so the map and toll_by_country_ stay in step; the EV setters
// do the same.
void CarProfile::set_avoid_toll(std::string country, bool avoid) {
  detail::set_toll_entry(avoid_tolls_, toll_by_country_, std::move(country), avoid);
}

void CarProfile::set_avoid_tolls(TollTable entries) {
  detail::set_toll_entries(avoid_tolls_, toll_by_country_, std::move(entries));
}

double CarProfile::max_speed_ms() const {
  float m = kDefaultClassSpeedKmh;
  // Starting from kDefaultClassSpeedKmh keeps the default in the maximum even for an empty table;
  // e.g. a largest speed of 130 km/h above the default gives 130 / 3.6 ≈ 36.1 m/s.
  for (const auto& [name, v] : speed_table_) m = max_num(m, v);
  return static_cast<double>(m) / 3.6;
}

float CarProfile::compute_cost_inline(std::optional<std::string_view> class_name, bool has_limit,
                                      float limit_kmh, bool toll,
                                      std::optional<std::string_view> country,
                                      float length_m) const {
  // Checked before the shortest shortcut, so a shortest profile still refuses avoided toll edges.
  if (detail::toll_refused(avoid_tolls_, toll, country)) return kImpassableCost;
  if (shortest) return length_m;
  const auto c = detail::class_entry(tables_, speed_table_, class_name, [&](std::string_view name) {
    return detail::find_or(road_class_factors_, name, 1.0f);
  });
  return travel_cost(c.speed_kmh, c.factor, has_limit, limit_kmh, length_m);
}

// ---------------------------------------------------------------------------
// EvProfile

namespace {

// A class with no speed stays out of the speed map, so its speed falls back to
// kDefaultClassSpeedKmh while its factor still applies.
struct BuiltinClass {
  std::string_view name;
  std::optional<float> speed_kmh;
  float factor;
};

constexpr BuiltinClass kBuiltinClasses[] = {
    {"motorway", 120.0f, 1.0f},       {"motorway_link", 80.0f, 1.0f},
    {"trunk", 100.0f, 1.0f},          {"trunk_link", 60.0f, 1.0f},
    {"primary", 80.0f, 1.05f},        {"primary_link", 50.0f, 1.06f},
    {"secondary", 70.0f, 1.12f},      {"secondary_link", 40.0f, 1.14f},
    {"tertiary", 60.0f, 1.22f},       {"tertiary_link", 30.0f, 1.24f},
    {"unclassified", 40.0f, 1.15f},   {"residential", 30.0f, 1.45f},
    {"service", 20.0f, 1.5f},         {"living_street", 10.0f, 1.55f},
    {"road", std::nullopt, 1.15f},    {"track", std::nullopt, 1.6f},
};

}  // namespace

EvProfile EvProfile::from_config(const config::EvConfig& config) {
  EvProfile p;
  p.name = "ev-default";

  for (const auto& c : kBuiltinClasses) {
    if (c.speed_kmh) p.speed_table_.insert_or_assign(std::string(c.name), *c.speed_kmh);
    p.road_class_factors_.insert_or_assign(std::string(c.name), c.factor);
  }
  // Config entries go in after the built-ins and replace them key by key; config factors are
  // raised to at least 1.0.
  for (const auto& [name, v] : config.speed_table) p.speed_table_.insert_or_assign(name, v);
  for (const auto& [name, v] : config.road_class_factors) {
    p.road_class_factors_.insert_or_assign(name, max_num(v, 1.0f));
  }

  p.max_speed_kmh = kDefaultClassSpeedKmh;
  // Must follow the merge so config speeds count.
  for (const auto& [name, v] : p.speed_table_) p.max_speed_kmh = max_num(p.max_speed_kmh, v);

  if (config.forecast_drive_speed_factor) {
    float v = *config.forecast_drive_speed_factor;
    // Clamped to [0.3, 1.0]: 1.2 becomes 1.0 and 0.1 becomes 0.3.
    if (v < 0.3f) v = 0.3f;
    if (v > 1.0f) v = 1.0f;
    p.drive_speed_factor = v;
  } else {
    p.drive_speed_factor = 0.88f;
  }
  p.intersection_delay_s = config.forecast_intersection_delay_s
                               ? max_num(*config.forecast_intersection_delay_s, 0.0f)
                               : 3.0f;
  if (config.forecast_intersection_min_out_degree) {
    const std::uint32_t n = *config.forecast_intersection_min_out_degree;
    // At least 2, so a configured 1 becomes 2.
    p.intersection_min_out_degree = n > 2 ? n : 2;
  } else {
    p.intersection_min_out_degree = 3;
  }
  p.time_weight = config.time_weight ? *config.time_weight : 4.5f;

  p.vehicle_mass_kg = config.vehicle_mass_kg;
  p.battery_capacity_kwh = config.battery_capacity_kwh;
  p.base_consumption_wh_per_km = config.base_consumption_wh_per_km;
  p.regen_efficiency = config.regen_efficiency;
  p.motor_efficiency = config.motor_efficiency;
  p.aero_factor = config.aero_factor;

  // Last, so the tables see the merged maps.
  p.rebuild_tables();
  return p;
}

void EvProfile::rebuild_tables() {
  detail::fill_class_tables(tables_, [&](std::string_view name) {
    return std::pair{detail::find_or(speed_table_, name, kDefaultClassSpeedKmh),
                     detail::ev_factor(road_class_factors_, name)};
  });
  toll_by_country_ = detail::build_toll_table(avoid_tolls_);
}

void EvProfile::set_avoid_toll(std::string country, bool avoid) {
  detail::set_toll_entry(avoid_tolls_, toll_by_country_, std::move(country), avoid);
}

void EvProfile::set_avoid_tolls(TollTable entries) {
  detail::set_toll_entries(avoid_tolls_, toll_by_country_, std::move(entries));
}

// Shared by both getters and the cost, so all three resolve a class name the same way.
detail::ClassEntry EvProfile::class_entry(std::optional<std::string_view> class_name) const {
  return detail::class_entry(tables_, speed_table_, class_name,
                             [&](std::string_view name) { return detail::ev_factor(road_class_factors_, name); });
}

float EvProfile::road_class_factor(std::optional<std::string_view> class_name) const {
  return class_entry(class_name).factor;
}

float EvProfile::class_speed_kmh(std::optional<std::string_view> class_name) const {
  return class_entry(class_name).speed_kmh;
}

float EvProfile::compute_cost_inline(std::optional<std::string_view> class_name, bool has_limit,
                                     float limit_kmh, bool toll,
                                     std::optional<std::string_view> country, float length_m,
                                     float elev_from_m, float elev_to_m, bool has_elevation) const {
  if (detail::toll_refused(avoid_tolls_, toll, country)) return kImpassableCost;
  const auto c = class_entry(class_name);
  return cost_core(c.speed_kmh, c.factor, has_limit, limit_kmh, length_m, elev_from_m, elev_to_m, has_elevation);
}

float EvProfile::compute_energy_inline(std::optional<std::string_view> class_name, bool has_limit,
                                       float limit_kmh, float length_m, float elev_from_m,
                                       float elev_to_m, bool has_elevation) const {
  // No toll check and no factor here: only the class speed feeds energy_core, so an avoided toll
  // edge still gets an energy figure.
  return energy_core(class_speed_kmh(class_name), has_limit, limit_kmh, length_m, elev_from_m,
                     elev_to_m, has_elevation);
}

}  // namespace brevane_routing::profile

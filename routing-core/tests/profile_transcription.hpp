// A plain, line-by-line model of the profile cost and energy rules, reading the
// profile's text-keyed maps on every call. The table-driven profile must agree with
// it bit for bit; tests compare the two over random edges and the cost benchmark
// measures what the derived tables save.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "brevane_routing/profile.hpp"

namespace profile_transcription {

using brevane_routing::profile::CarProfile;
using brevane_routing::profile::EvProfile;

// The edge as the cost rules see it.
struct Edge {
  // Empty when the class byte has no name; class_key then reads "unclassified".
  std::optional<std::string_view> class_name;
  bool has_limit = false;
  float limit_kmh = 0.0f;
  bool toll = false;
  std::optional<std::string_view> country;
  float length_m = 0.0f;
  float elev_from_m = 0.0f;
  float elev_to_m = 0.0f;
  bool has_elevation = false;
};

inline std::string_view class_key(const Edge& e) {
  return e.class_name ? *e.class_name : std::string_view("unclassified");
}

template <class Map, class V>
V value_or(const Map& map, std::string_view key, V fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : it->second;
}

template <class P>
bool toll_blocked(const P& p, const Edge& e) {
  if (!e.toll || !e.country) return false;
  // An empty table refuses nothing, and an entry set to false refuses nothing either.
  if (p.avoid_tolls().empty()) return false;
  return value_or(p.avoid_tolls(), *e.country, false);
}

inline float car_cost(const CarProfile& p, const Edge& e) {
  // The toll test runs first, so a refused toll wins even for a shortest profile.
  if (toll_blocked(p, e)) return 3.4028235e38f;
  if (p.shortest) return e.length_m;
  const std::string_view key = class_key(e);
  const float k = value_or(p.speed_table(), key, 30.0f);
  // fmin drops a NaN limit in favour of the class speed; a speed of 0 makes the time infinite.
  const float v = e.has_limit ? std::fmin(e.limit_kmh, k) : k;
  const float t = (e.length_m / 1000.0f) / v * 3600.0f;
  return t * value_or(p.road_class_factors(), key, 1.0f);
}

inline float ev_class_factor(const EvProfile& p, const Edge& e) {
  const std::string_view key = class_key(e);
  auto it = p.road_class_factors().find(key);
  if (it == p.road_class_factors().end()) return 1.18f;
  // A missing class counts 1.18; a present factor is raised to at least 1, and NaN becomes 1.
  return std::fmax(it->second, 1.0f);
}

// Potential-energy term; sets `up` when the edge climbs.
inline float pe_term(const EvProfile& p, const Edge& e, bool& up) {
  up = false;
  if (!e.has_elevation) return 0.0f;
  const float dh = e.elev_to_m - e.elev_from_m;
  const float energy = dh * (p.vehicle_mass_kg * 9.81f);
  // Only a strict rise counts as a climb; a zero or NaN difference takes the regeneration branch.
  if (dh > 0.0f) {
    up = true;
    return energy / (p.motor_efficiency * 3600.0f);
  }
  return energy * p.regen_efficiency / 3600.0f;
}

inline float ev_cost(const EvProfile& p, const Edge& e) {
  if (toll_blocked(p, e)) return 3.4028235e38f;
  const float b = (e.length_m / 1000.0f) * p.base_consumption_wh_per_km;
  bool up;
  const float pe = pe_term(p, e, up);
  const float k = value_or(p.speed_table(), class_key(e), 30.0f);
  // The cost takes the larger of limit and class speed, then caps it at max_speed_kmh.
  float v = e.has_limit ? std::fmax(e.limit_kmh, k) : k;
  v = std::fmin(v, p.max_speed_kmh);
  const float w = v / 3.6f;
  const float d = e.length_m * (w * (p.aero_factor * w)) / 3600.0f;
  // A weight that is zero, negative or NaN drops the time term.
  const float t = p.time_weight > 0.0f ? (e.length_m * p.time_weight) / w : 0.0f;
  // The floor applies after the class factor, and fmax turns a NaN total into 0.1.
  return std::fmax(((b + pe) + d + t) * ev_class_factor(p, e), 0.1f);
}

inline float ev_energy(const EvProfile& p, const Edge& e) {
  const float b = (e.length_m / 1000.0f) * p.base_consumption_wh_per_km;
  bool up;
  float pe = pe_term(p, e, up);
  if (up) {
    pe = pe * static_cast<float>(p.uphill_energy_factor);
  } else {
    pe = pe * static_cast<float>(p.downhill_energy_factor);
  }
  const float k = value_or(p.speed_table(), class_key(e), 30.0f);
  // Energy takes the smaller of limit and class speed.
  float v = e.has_limit ? std::fmin(e.limit_kmh, k) : k;
  if (p.plan_max_speed_kmh.has_value() && *p.plan_max_speed_kmh > 0.0f) {
    v = std::fmin(v, *p.plan_max_speed_kmh);
  }
  const float w = v / 3.6f;
  const float d = e.length_m * (w * (p.aero_factor * w)) / 3600.0f;
  // Flooring both before and after the scale means a tiny or zero scale still gives 0.1.
  float energy = std::fmax((b + pe) + d, 0.1f);
  energy = energy * static_cast<float>(p.energy_scale);
  return std::fmax(energy, 0.1f);
}

}  // namespace profile_transcription

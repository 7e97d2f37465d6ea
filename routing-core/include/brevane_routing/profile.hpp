// Routing profiles: what a road edge costs the route search and, for the electric
// vehicle, how much energy driving it takes.
//
// A profile keeps its speed, class-factor and toll tables as text-keyed maps (what
// the vehicle configuration and requests speak), and derives from them small
// tables indexed by the edge's stored class and country bytes, so the per-edge
// functions do no string work. The maps are private and change only through
// members that rebuild the derived tables, so the two can never disagree.
//
// All cost and energy arithmetic is in 32-bit floats in a fixed order; results are
// part of the routing contract (route choice, spine costs, forecasts) and must not
// change with refactoring. max/min ignore a NaN operand (IEEE maxNum/minNum).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "brevane_routing/config.hpp"
#include "brevane_routing/graph.hpp"
#include "support/narrow.hpp"
#include "support/num.hpp"

namespace brevane_routing::profile {

using SpeedTable = std::map<std::string, float, std::less<>>;   // class name -> km/h
using FactorTable = std::map<std::string, float, std::less<>>;  // class name -> factor
// Hash of a text key that also serves string_view look-ups without a temporary string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
// Country code -> avoid. Hashed: a request may bring tens of thousands of keys.
using TollTable = std::unordered_map<std::string, bool, TextHash, std::equal_to<>>;

// The cost of an edge the search must not take (a refused toll road); the search
// also skips any edge whose cost reaches it.
inline constexpr float kImpassableCost = std::numeric_limits<float>::max();

// Speed of a class missing from a speed table, km/h.
inline constexpr float kDefaultClassSpeedKmh = 30.0f;

// IEEE 754 maxNum / minNum: a NaN operand yields the other operand.
using support::max_num;
using support::min_num;

using support::narrow_f32;

namespace detail {

// Derived tables are indexed by the raw byte, so any byte is a valid index: class
// bytes without a class read the "unclassified" entry, country bytes without a
// country read "no toll avoidance".
struct ClassTables {
  std::array<float, 256> speed_kmh{};  // speed table value, or 30
  std::array<float, 256> factor{};     // class factor as the profile applies it
};
using TollByCountry = std::array<bool, 256>;

// A class's speed-table value and factor, as the profile applies them.
struct ClassEntry {
  float speed_kmh;
  float factor;
};

// Code 10 is "unclassified", which also stands for an edge without a class.
inline constexpr std::uint8_t kUnclassifiedCode = 10;

// Road-class byte of a class name, when the name is one an edge can carry.
std::optional<std::uint8_t> class_code_of(std::string_view name);
// Country byte (1..46) of a two-letter code, when an edge can carry it.
std::optional<std::uint8_t> country_byte_of(std::string_view code);

TollByCountry build_toll_table(const TollTable& avoid_tolls);
// Inserts or replaces one entry of the map and its byte of the table.
void set_toll_entry(TollTable& avoid_tolls, TollByCountry& by_country, std::string country, bool avoid);
// Inserts or replaces every entry of `entries` in the map, then builds the table once.
void set_toll_entries(TollTable& avoid_tolls, TollByCountry& by_country, TollTable entries);
bool toll_refused(const TollTable& avoid_tolls, bool toll, std::optional<std::string_view> country);

// The electric vehicle's cost and energy formulas, in the one form both the profile's
// functions and the searches' per-class kernel (EvCostKernel) call, so that the order of
// the 32-bit operations that makes their results agree bit for bit is written once.

// Potential-energy term in Wh of a climb of dh metres: climbing energy through the motor,
// regained energy downhill (zero or negative; also for a NaN dh). Edges without valid
// elevations have none. `weight` is mass × 9.81, `motor` motor efficiency × 3600.
inline float potential_energy_wh(float weight, float motor, float regen_eff, float dh) {
  const float e = dh * weight;
  return dh > 0.0f ? e / motor : e * regen_eff / 3600.0f;
}

// What a speed v (km/h) gives the formulas: w in m/s and the drag coefficient w × (aero × w).
struct SpeedTerms {
  float w = 0.0f;
  float drag = 0.0f;
};
inline SpeedTerms speed_terms(float v_kmh, float aero_factor) {
  const float w = v_kmh / 3.6f;
  return {w, w * (aero_factor * w)};
}

// The speed of the cost: the larger of the limit and the class speed, capped.
inline float cost_speed_kmh(float class_speed, bool has_limit, float limit_kmh, float max_speed_kmh) {
  const float v = has_limit ? max_num(limit_kmh, class_speed) : class_speed;
  return min_num(v, max_speed_kmh);
}

// The least cost of an edge: the cost's floor.
inline constexpr float kEvCostFloor = 0.1f;

// The cost of an edge of `length_m` from its flat, climbing, drag and time terms:
// max(((b + pe) + d + t) × factor, 0.1), never below kEvCostFloor (a NaN sum gives it).
inline float ev_cost(float base_wh_per_km, float time_weight, float factor, SpeedTerms s, float length_m, float pe) {
  const float b = (length_m / 1000.0f) * base_wh_per_km;
  const float d = length_m * s.drag / 3600.0f;
  const float t = time_weight > 0.0f ? (length_m * time_weight) / s.w : 0.0f;
  return max_num(((b + pe) + d + t) * factor, kEvCostFloor);
}

}  // namespace detail

// ---------------------------------------------------------------------------

class CarProfile {
 public:
  CarProfile(std::string name, SpeedTable speed_table, FactorTable road_class_factors,
             TollTable avoid_tolls, bool shortest);

  // The shortest-distance profile: cost is the edge length in metres.
  static CarProfile car_short();

  CarProfile clone() const { return *this; }

  std::string name;
  // Cost is the length in metres instead of a travel time.
  bool shortest = false;

  const SpeedTable& speed_table() const { return speed_table_; }
  const FactorTable& road_class_factors() const { return road_class_factors_; }
  const TollTable& avoid_tolls() const { return avoid_tolls_; }
  // Inserts or replaces one country's entry (an entry with false is kept too).
  void set_avoid_toll(std::string country, bool avoid);
  // The same for every entry at once, in time linear in their number.
  void set_avoid_tolls(TollTable entries);

  // The largest of 30 and every speed-table value, in m/s.
  double max_speed_ms() const;

  // Cost from the edge's values as texts; the class and country may be any text.
  float compute_cost_inline(std::optional<std::string_view> class_name, bool has_limit,
                            float limit_kmh, bool toll, std::optional<std::string_view> country,
                            float length_m) const;

  // The same cost from the stored class and country bytes: the search's path.
  float cost_coded(std::uint8_t class_code, bool has_limit, float limit_kmh, bool toll,
                   std::uint8_t country_code, float length_m) const {
    if (toll && toll_by_country_[country_code]) return kImpassableCost;
    if (shortest) return length_m;
    return travel_cost(tables_.speed_kmh[class_code], tables_.factor[class_code], has_limit,
                       limit_kmh, length_m);
  }
  float edge_cost(const graph::EdgeView& e) const {
    return cost_coded(e.class_code, e.maxspeed_kmh != 0, static_cast<float>(e.maxspeed_kmh), e.toll,
                      e.country_code, e.length_m);
  }

  // Speed-table value for a class byte (30 when missing; no class reads "unclassified").
  float class_speed_kmh(std::uint8_t class_code) const { return tables_.speed_kmh[class_code]; }
  // Class factor for a class byte (1.0 when missing).
  float class_factor(std::uint8_t class_code) const { return tables_.factor[class_code]; }
  // Whether a toll edge of this country byte is refused.
  bool avoids_toll(std::uint8_t country_code) const { return toll_by_country_[country_code]; }

 private:
  static float travel_cost(float class_speed, float factor, bool has_limit, float limit_kmh,
                           float length_m) {
    const float v = has_limit ? min_num(limit_kmh, class_speed) : class_speed;
    const float t = (length_m / 1000.0f) / v * 3600.0f;
    return t * factor;
  }
  void rebuild_tables();

  SpeedTable speed_table_;
  FactorTable road_class_factors_;
  TollTable avoid_tolls_;
  detail::ClassTables tables_;
  detail::TollByCountry toll_by_country_{};
};

// ---------------------------------------------------------------------------

class EvProfile {
 public:
  // Built-in tables overlaid with the configuration's entries; cannot fail.
  static EvProfile from_config(const config::EvConfig& config);

  EvProfile clone() const { return *this; }

  std::string name;
  // Speed cap of the energy (forecast copies only); absent or <= 0: no cap.
  std::optional<float> plan_max_speed_kmh;
  double energy_scale = 1.0;
  double uphill_energy_factor = 1.0;
  double downhill_energy_factor = 1.0;
  float vehicle_mass_kg = 0.0f;
  float battery_capacity_kwh = 0.0f;
  float base_consumption_wh_per_km = 0.0f;
  float regen_efficiency = 0.0f;
  float motor_efficiency = 0.0f;
  float aero_factor = 0.0f;
  float time_weight = 0.0f;
  float max_speed_kmh = 0.0f;
  float drive_speed_factor = 0.0f;
  float intersection_delay_s = 0.0f;
  std::uint32_t intersection_min_out_degree = 0;

  const SpeedTable& speed_table() const { return speed_table_; }
  const FactorTable& road_class_factors() const { return road_class_factors_; }
  const TollTable& avoid_tolls() const { return avoid_tolls_; }
  // Inserts or replaces one country's entry (an entry with false is kept too).
  void set_avoid_toll(std::string country, bool avoid);
  // The same for every entry at once, in time linear in their number.
  void set_avoid_tolls(TollTable entries);

  // Class factor raised to at least 1.0; 1.18 for a name missing from the table.
  float road_class_factor(std::optional<std::string_view> class_name) const;

  // Cost and energy from the edge's values as texts; class and country may be any text.
  float compute_cost_inline(std::optional<std::string_view> class_name, bool has_limit,
                            float limit_kmh, bool toll, std::optional<std::string_view> country,
                            float length_m, float elev_from_m, float elev_to_m,
                            bool has_elevation) const;
  float compute_energy_inline(std::optional<std::string_view> class_name, bool has_limit,
                              float limit_kmh, float length_m, float elev_from_m, float elev_to_m,
                              bool has_elevation) const;

  // The same from the stored class and country bytes: the search's path.
  float cost_coded(std::uint8_t class_code, bool has_limit, float limit_kmh, bool toll,
                   std::uint8_t country_code, float length_m, float elev_from_m, float elev_to_m,
                   bool has_elevation) const {
    if (toll && toll_by_country_[country_code]) return kImpassableCost;
    return cost_core(tables_.speed_kmh[class_code], tables_.factor[class_code], has_limit, limit_kmh,
                     length_m, elev_from_m, elev_to_m, has_elevation);
  }
  float energy_coded(std::uint8_t class_code, bool has_limit, float limit_kmh, float length_m,
                     float elev_from_m, float elev_to_m, bool has_elevation) const {
    return energy_core(tables_.speed_kmh[class_code], has_limit, limit_kmh, length_m, elev_from_m,
                       elev_to_m, has_elevation);
  }
  float edge_cost(const graph::EdgeView& e) const {
    return cost_coded(e.class_code, e.maxspeed_kmh != 0, static_cast<float>(e.maxspeed_kmh), e.toll,
                      e.country_code, e.length_m, e.elev_from_m, e.elev_to_m, e.has_elevation);
  }
  float edge_energy(const graph::EdgeView& e) const {
    return energy_coded(e.class_code, e.maxspeed_kmh != 0, static_cast<float>(e.maxspeed_kmh),
                        e.length_m, e.elev_from_m, e.elev_to_m, e.has_elevation);
  }

  // Speed-table value for a class byte (30 when missing; no class reads "unclassified").
  float class_speed_kmh(std::uint8_t class_code) const { return tables_.speed_kmh[class_code]; }
  // Speed-table value for a class name or none (30 when missing).
  float class_speed_kmh(std::optional<std::string_view> class_name) const;
  // road_class_factor for a class byte.
  float class_factor(std::uint8_t class_code) const { return tables_.factor[class_code]; }
  // Whether a toll edge of this country byte is refused.
  bool avoids_toll(std::uint8_t country_code) const { return toll_by_country_[country_code]; }

 private:
  EvProfile() = default;

  // Speed and factor of a class name or none (the maps for a name no edge carries).
  detail::ClassEntry class_entry(std::optional<std::string_view> class_name) const;

  float cost_core(float class_speed, float factor, bool has_limit, float limit_kmh, float length_m,
                  float elev_from_m, float elev_to_m, bool has_elevation) const {
    const float pe = has_elevation ? detail::potential_energy_wh(vehicle_mass_kg * 9.81f, motor_efficiency * 3600.0f,
                                                                 regen_efficiency, elev_to_m - elev_from_m)
                                   : 0.0f;
    const detail::SpeedTerms s =
        detail::speed_terms(detail::cost_speed_kmh(class_speed, has_limit, limit_kmh, max_speed_kmh), aero_factor);
    return detail::ev_cost(base_consumption_wh_per_km, time_weight, factor, s, length_m, pe);
  }

  float energy_core(float class_speed, bool has_limit, float limit_kmh, float length_m,
                    float elev_from_m, float elev_to_m, bool has_elevation) const {
    const float b = (length_m / 1000.0f) * base_consumption_wh_per_km;
    float pe = 0.0f;
    bool climbing = false;
    if (has_elevation) {
      const float dh = elev_to_m - elev_from_m;
      pe = detail::potential_energy_wh(vehicle_mass_kg * 9.81f, motor_efficiency * 3600.0f, regen_efficiency, dh);
      climbing = dh > 0.0f;
    }
    pe = pe * narrow_f32(climbing ? uphill_energy_factor : downhill_energy_factor);
    float v = has_limit ? min_num(limit_kmh, class_speed) : class_speed;
    if (plan_max_speed_kmh && *plan_max_speed_kmh > 0.0f) v = min_num(v, *plan_max_speed_kmh);
    const float d = length_m * detail::speed_terms(v, aero_factor).drag / 3600.0f;
    float e = max_num((b + pe) + d, 0.1f);
    e = e * narrow_f32(energy_scale);
    return max_num(e, 0.1f);
  }

  void rebuild_tables();

  SpeedTable speed_table_;
  FactorTable road_class_factors_;
  TollTable avoid_tolls_;
  detail::ClassTables tables_;
  detail::TollByCountry toll_by_country_{};
};

// ---------------------------------------------------------------------------
// Edge costs for the search loops: a profile's per-class values worked out once per
// search, then each edge's cost from the fields of its record (MappedGraph::cost_fields).
// Bit for bit the profile's edge_cost of the decoded edge: the same 32-bit operations in
// the same order, only the ones that depend on the class alone done ahead. They refer to
// their profile and must not outlive it; the profile must not change while they are used.

class CarCostKernel {
 public:
  explicit CarCostKernel(const CarProfile& p) : p_(&p) {}
  // A lower bound of every cost: none (a file's lengths and a table's speeds may be anything).
  static constexpr float lower_bound() { return -std::numeric_limits<float>::infinity(); }
  float operator()(const graph::EdgeCostFields& e) const {
    if (e.toll() && p_->avoids_toll(e.country_code)) return kImpassableCost;
    if (p_->shortest) return e.length_m;
    return p_->cost_coded(e.class_code, e.maxspeed_kmh != 0, static_cast<float>(e.maxspeed_kmh), false,
                          e.country_code, e.length_m);
  }

 private:
  const CarProfile* p_;
};

class EvCostKernel {
 public:
  explicit EvCostKernel(const EvProfile& p)
      : p_(&p),
        base_(p.base_consumption_wh_per_km),
        weight_(p.vehicle_mass_kg * 9.81f),
        motor_(p.motor_efficiency * 3600.0f),
        regen_(p.regen_efficiency),
        time_weight_(p.time_weight) {
    const float max_speed = p.max_speed_kmh;
    for (unsigned c = 0; c < 256; ++c) {
      const auto code = static_cast<std::uint8_t>(c);
      ClassValues& v = class_[c];
      v.speed = p.class_speed_kmh(code);
      v.factor = p.class_factor(code);
      // Without a speed limit the speed, and so the speed terms, are the class's.
      v.terms = detail::speed_terms(detail::cost_speed_kmh(v.speed, false, 0.0f, max_speed), p.aero_factor);
      // A limit above the class speed (or beside a NaN class speed) makes the speed
      // min(limit, max speed): terms by limit byte, so that no edge divides for its speed.
      if (c != 0) limit_[c] = detail::speed_terms(min_num(static_cast<float>(c), max_speed), p.aero_factor);
    }
  }

  // A lower bound of every cost: the floor of ev_cost.
  static constexpr float lower_bound() { return detail::kEvCostFloor; }

  float operator()(const graph::EdgeCostFields& e) const {
    if (e.toll() && p_->avoids_toll(e.country_code)) return kImpassableCost;
    const ClassValues& cv = class_[e.class_code];
    const float pe =
        e.has_elevation() ? detail::potential_energy_wh(weight_, motor_, regen_, e.elev_to_m() - e.elev_from_m()) : 0.0f;
    // cost_speed_kmh takes the limit when it is above the class speed; at equal speeds the
    // class's terms are the same.
    const bool by_limit = e.maxspeed_kmh != 0 && !(static_cast<float>(e.maxspeed_kmh) <= cv.speed);
    return detail::ev_cost(base_, time_weight_, cv.factor, by_limit ? limit_[e.maxspeed_kmh] : cv.terms, e.length_m,
                           pe);
  }

 private:
  struct ClassValues {
    float speed, factor;
    detail::SpeedTerms terms;
  };
  const EvProfile* p_;
  float base_, weight_, motor_, regen_, time_weight_;
  std::array<ClassValues, 256> class_;
  // Speed terms of min(limit, max speed) by limit byte (entry 0 unused: no limit).
  std::array<detail::SpeedTerms, 256> limit_{};
};

inline CarCostKernel cost_kernel(const CarProfile& p) { return CarCostKernel(p); }
inline EvCostKernel cost_kernel(const EvProfile& p) { return EvCostKernel(p); }

// ---------------------------------------------------------------------------

// The one profile of a run: the car or the electric vehicle. Hot loops should
// branch on the variant once (visit) and call the concrete profile per edge.
class RoutingProfile {
 public:
  RoutingProfile(CarProfile car) : v_(std::move(car)) {}  // NOLINT
  RoutingProfile(EvProfile ev) : v_(std::move(ev)) {}    // NOLINT

  bool is_ev() const { return v_.index() == 1; }
  const CarProfile* car() const { return std::get_if<CarProfile>(&v_); }
  CarProfile* car() { return std::get_if<CarProfile>(&v_); }
  const EvProfile* ev() const { return std::get_if<EvProfile>(&v_); }
  EvProfile* ev() { return std::get_if<EvProfile>(&v_); }

  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), v_);
  }
  template <class F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), v_);
  }

  // A complete, independent copy; the variant is kept.
  RoutingProfile clone() const { return *this; }

  // Toll-avoidance entry on whichever profile this holds.
  void set_avoid_toll(std::string country, bool avoid) {
    std::visit([&](auto& p) { p.set_avoid_toll(std::move(country), avoid); }, v_);
  }
  void set_avoid_tolls(TollTable entries) {
    std::visit([&](auto& p) { p.set_avoid_tolls(std::move(entries)); }, v_);
  }

  // Edge cost under whichever profile this holds (one branch per call).
  float edge_cost(const graph::EdgeView& e) const {
    return std::visit([&](const auto& p) { return p.edge_cost(e); }, v_);
  }

 private:
  std::variant<CarProfile, EvProfile> v_;
};

}  // namespace brevane_routing::profile

// The vehicle configuration record: what the one electric vehicle of this server
// weighs, carries and consumes, with the built-in values used when no file is given.
// The YAML loader lives in the service (torvo_router::vehicle_config); the routing
// profile is built from this record by EvProfile::from_config.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brevane_routing::config {

// Members are in the order of the YAML keys of the same names. Optional members
// stay absent by default: the profile, not the record, owns the fallbacks for
// time_weight and the forecast values.
struct EvConfig {
  std::optional<std::string> name;
  float vehicle_mass_kg = 2000.0f;
  float battery_capacity_kwh = 75.0f;
  float base_consumption_wh_per_km = 180.0f;
  float regen_efficiency = 0.65f;
  float motor_efficiency = 0.9f;
  float aero_factor = 0.6f;
  std::optional<float> time_weight;
  std::map<std::string, float> road_class_factors;
  std::map<std::string, float> speed_table;
  std::optional<float> initial_charge_kwh;
  std::optional<float> min_charge_kwh;
  float charge_target_pct = 0.8f;
  std::optional<float> max_charge_power_kw;
  std::vector<std::string> plug_types;
  std::optional<float> forecast_drive_speed_factor;
  std::optional<float> forecast_intersection_delay_s;
  std::optional<std::uint32_t> forecast_intersection_min_out_degree;

  // The record of built-in values (the same as a value-initialised EvConfig).
  static EvConfig defaults() { return EvConfig{}; }
};

}  // namespace brevane_routing::config

// Vehicle YAML file: the bytes are read through the real path-based loader; the
// configuration of a file that loads becomes the electric-vehicle profile, which then
// prices and meters a few edges of every road class (the file's own class names
// included), and its plug list is matched as the charging code matches it.
//
// A file that loads must give the same record when loaded again, and the record's
// typed values written back as YAML (every text double-quoted and escaped, every
// number in a float form that reads back to the same 32-bit value) must load to the
// same record once more.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brevane_routing/graph.hpp"
#include "brevane_routing/profile.hpp"
#include "common/mem_file.hpp"
#include "common/require.hpp"
#include "torvo_router/charging/soc_forecast.hpp"
#include "torvo_router/config/vehicle_config.hpp"

namespace {

namespace profile = brevane_routing::profile;

volatile double g_sink;

void use_profile(const brevane_routing::config::EvConfig& config) {
  const profile::EvProfile ev = profile::EvProfile::from_config(config);
  double sum = ev.max_speed_kmh + ev.drive_speed_factor + ev.intersection_delay_s + ev.intersection_min_out_degree;
  for (unsigned code = 0; code < 16; ++code) {
    const auto c = static_cast<std::uint8_t>(code);
    for (const bool limit : {false, true}) {
      sum += ev.cost_coded(c, limit, 50.0f, code % 3 == 0, c, 120.0f, 400.0f, 431.5f, true);
      sum += ev.energy_coded(c, limit, 50.0f, 120.0f, 431.5f, 400.0f, true);
    }
    sum += ev.class_speed_kmh(c) + ev.class_factor(c);
  }
  for (const auto& table : {config.speed_table, config.road_class_factors}) {
    for (const auto& [name, value] : table) {
      const std::optional<std::string_view> cls = name;
      sum += value + ev.road_class_factor(cls) + ev.class_speed_kmh(cls);
      sum += ev.compute_cost_inline(cls, false, 0.0f, true, "AT", 80.0f, 0.0f, 0.0f, false);
      sum += ev.compute_energy_inline(cls, true, 30.0f, 80.0f, 10.0f, 12.0f, true);
    }
  }
  for (const std::string_view plug : {"ccs", "Type2_Cable", " chademo "}) {
    sum += torvo_router::soc_forecast::offer_matches_vehicle(plug, config.plug_types);
  }
  for (const std::string& plug : config.plug_types) {
    sum += torvo_router::soc_forecast::offer_matches_vehicle(plug, config.plug_types);
  }
  g_sink = sum;
}

// A double-quoted YAML scalar: printable ASCII as it is (quote and backslash escaped),
// every other character as an escape, so that no line break, tab or other character
// is folded or refused. The text is valid UTF-8 (the loader checks the file).
std::string yaml_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      if (b == '"' || b == '\\') out += '\\';
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    char32_t cp = b;
    std::size_t width = 1;
    if (b >= 0xF0) {
      cp = b & 0x07u;
      width = 4;
    } else if (b >= 0xE0) {
      cp = b & 0x0Fu;
      width = 3;
    } else if (b >= 0xC0) {
      cp = b & 0x1Fu;
      width = 2;
    }
    FUZZ_REQUIRE(i + width <= text.size());
    for (std::size_t k = 1; k < width; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\U%08X", static_cast<unsigned>(cp));
    out += buf;
    i += width;
  }
  return out + "\"";
}

// A float form that resolves to the same 32-bit value: the exact double of the float
// in its shortest round-trip form, with ".0" where it would otherwise read as an
// integer (an integer "-0" would lose the sign of a zero).
std::string number(float v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(v));
  std::string out = buf;
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

std::string optional_number(const std::optional<float>& v) { return v ? number(*v) : "null"; }

// A block mapping with explicit keys ("? key"), which have no length limit (an
// implicit key longer than 1024 characters is not YAML).
std::string table(const std::map<std::string, float>& m) {
  if (m.empty()) return "{}";
  std::string out;
  for (const auto& [key, value] : m) out += "\n  ? " + yaml_string(key) + "\n  : " + number(value);
  return out;
}

std::string written_back(const brevane_routing::config::EvConfig& c) {
  std::string y;
  auto line = [&y](std::string_view key, const std::string& value) {
    y += key;
    y += ": ";
    y += value;
    y += '\n';
  };
  line("name", c.name ? yaml_string(*c.name) : "null");
  line("vehicle_mass_kg", number(c.vehicle_mass_kg));
  line("battery_capacity_kwh", number(c.battery_capacity_kwh));
  line("base_consumption_wh_per_km", number(c.base_consumption_wh_per_km));
  line("regen_efficiency", number(c.regen_efficiency));
  line("motor_efficiency", number(c.motor_efficiency));
  line("aero_factor", number(c.aero_factor));
  line("time_weight", optional_number(c.time_weight));
  line("road_class_factors", table(c.road_class_factors));
  line("speed_table", table(c.speed_table));
  line("initial_charge_kwh", optional_number(c.initial_charge_kwh));
  line("min_charge_kwh", optional_number(c.min_charge_kwh));
  line("charge_target_pct", number(c.charge_target_pct));
  line("max_charge_power_kw", optional_number(c.max_charge_power_kw));
  std::string plugs = "[";
  for (const std::string& p : c.plug_types) {
    if (plugs.size() > 1) plugs += ", ";
    plugs += yaml_string(p);
  }
  line("plug_types", plugs + "]");
  line("forecast_drive_speed_factor", optional_number(c.forecast_drive_speed_factor));
  line("forecast_intersection_delay_s", optional_number(c.forecast_intersection_delay_s));
  line("forecast_intersection_min_out_degree", c.forecast_intersection_min_out_degree
                                                   ? std::to_string(*c.forecast_intersection_min_out_degree)
                                                   : "null");
  return y;
}

// Floats compare by their bits (a zero's sign counts), any NaN equal to any NaN.
bool same(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}
bool same(const std::optional<float>& a, const std::optional<float>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}
bool same(const std::map<std::string, float>& a, const std::map<std::string, float>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || !same(i->second, j->second)) return false;
  }
  return true;
}

bool same(const brevane_routing::config::EvConfig& a, const brevane_routing::config::EvConfig& b) {
  return a.name == b.name && same(a.vehicle_mass_kg, b.vehicle_mass_kg) &&
         same(a.battery_capacity_kwh, b.battery_capacity_kwh) &&
         same(a.base_consumption_wh_per_km, b.base_consumption_wh_per_km) &&
         same(a.regen_efficiency, b.regen_efficiency) && same(a.motor_efficiency, b.motor_efficiency) &&
         same(a.aero_factor, b.aero_factor) && same(a.time_weight, b.time_weight) &&
         same(a.road_class_factors, b.road_class_factors) && same(a.speed_table, b.speed_table) &&
         same(a.initial_charge_kwh, b.initial_charge_kwh) && same(a.min_charge_kwh, b.min_charge_kwh) &&
         same(a.charge_target_pct, b.charge_target_pct) && same(a.max_charge_power_kw, b.max_charge_power_kw) &&
         a.plug_types == b.plug_types && same(a.forecast_drive_speed_factor, b.forecast_drive_speed_factor) &&
         same(a.forecast_intersection_delay_s, b.forecast_intersection_delay_s) &&
         a.forecast_intersection_min_out_degree == b.forecast_intersection_min_out_degree;
}

fuzz::MemFile* g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = new fuzz::MemFile("vehicle.yaml");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_file->assign({data, size});
  auto config = torvo_router::vehicle_config::load_ev_config_yaml(g_file->path());
  if (!config.ok()) {
    FUZZ_REQUIRE(!config.error().chain().empty());
    return 0;
  }
  use_profile(*config);

  auto again = torvo_router::vehicle_config::load_ev_config_yaml(g_file->path());
  FUZZ_REQUIRE(again.ok() && same(*again, *config));

  const std::string yaml = written_back(*config);
  g_file->assign({reinterpret_cast<const std::uint8_t*>(yaml.data()), yaml.size()});
  auto back = torvo_router::vehicle_config::load_ev_config_yaml(g_file->path());
  if (!back.ok()) {
    std::fprintf(stderr, "written back:\n%s\n%s", yaml.c_str(), back.error().render_report().c_str());
  }
  FUZZ_REQUIRE(back.ok() && same(*back, *config));
  return 0;
}

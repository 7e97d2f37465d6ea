// Loading the vehicle configuration: the file is read whole, its YAML built into a
// document tree (yaml_document.hpp), and the tree mapped onto EvConfig here, field
// by field, with the typed reads of yaml_scalar.hpp.
#include "torvo_router/config/vehicle_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "support/text.hpp"
#include "yaml_document.hpp"
#include "yaml_scalar.hpp"

namespace torvo_router::vehicle_config {

using brevane_routing::config::EvConfig;
using support::Error;
using support::Result;
using yaml::fail;
using yaml::invalid_type;
using yaml::MappingError;
using yaml::Node;
using yaml::read_f32;
using yaml::read_f32_map;
using yaml::read_opt_f32;
using yaml::read_opt_text;
using yaml::read_opt_u32;
using yaml::read_text_list;

namespace {

// The path as shown in messages: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path) { return support::text::utf8_lossy(path.native()); }

// ---------------------------------------------------------------------------
// Reading the file

Result<std::string> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(support::os_error_text(errno));
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // A hint only: the file may change while being read.
    text.reserve(static_cast<size_t>(std::min<off_t>(st.st_size, kMaxFileBytes + 1)));
  }
  // One byte beyond the limit is read to tell a file of exactly the limit from a longer one.
  char buf[65536];
  while (text.size() <= kMaxFileBytes) {
    const size_t room = std::min(sizeof buf, kMaxFileBytes + 1 - text.size());
    const ssize_t n = ::read(fd, buf, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Error(support::os_error_text(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (text.size() > kMaxFileBytes) {
    return Error(fmt::format("longer than {} bytes, the limit for a vehicle file", kMaxFileBytes));
  }
  if (!support::text::is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

// ---------------------------------------------------------------------------
// Mapping the document onto EvConfig

// The keys, in member order.
constexpr std::string_view kFields[] = {
    "name",
    "vehicle_mass_kg",
    "battery_capacity_kwh",
    "base_consumption_wh_per_km",
    "regen_efficiency",
    "motor_efficiency",
    "aero_factor",
    "time_weight",
    "road_class_factors",
    "speed_table",
    "initial_charge_kwh",
    "min_charge_kwh",
    "charge_target_pct",
    "max_charge_power_kw",
    "plug_types",
    "forecast_drive_speed_factor",
    "forecast_intersection_delay_s",
    "forecast_intersection_min_out_degree",
};
constexpr int kFieldCount = static_cast<int>(std::size(kFields));

void read_field(EvConfig& c, int field, const Node& v) {
  switch (field) {
    case 0: c.name = read_opt_text(v); break;
    case 1: c.vehicle_mass_kg = read_f32(v); break;
    case 2: c.battery_capacity_kwh = read_f32(v); break;
    case 3: c.base_consumption_wh_per_km = read_f32(v); break;
    case 4: c.regen_efficiency = read_f32(v); break;
    case 5: c.motor_efficiency = read_f32(v); break;
    case 6: c.aero_factor = read_f32(v); break;
    case 7: c.time_weight = read_opt_f32(v); break;
    case 8: c.road_class_factors = read_f32_map(v); break;
    case 9: c.speed_table = read_f32_map(v); break;
    case 10: c.initial_charge_kwh = read_opt_f32(v); break;
    case 11: c.min_charge_kwh = read_opt_f32(v); break;
    case 12: c.charge_target_pct = read_f32(v); break;
    case 13: c.max_charge_power_kw = read_opt_f32(v); break;
    case 14: c.plug_types = read_text_list(v); break;
    case 15: c.forecast_drive_speed_factor = read_opt_f32(v); break;
    case 16: c.forecast_intersection_delay_s = read_opt_f32(v); break;
    case 17: c.forecast_intersection_min_out_degree = read_opt_u32(v); break;
    default: break;
  }
}

EvConfig map_document(std::string_view text) {
  const yaml::Document document(text);
  EvConfig config = EvConfig::defaults();
  const Node* root = document.root();
  if (!root) return config;
  const Node& doc = *root;
  // Only a document left empty (tags and anchors aside) stands for the defaults,
  // not an explicit null.
  if (doc.plain && doc.text.empty()) return config;
  if (!doc.is_map()) invalid_type(doc, "struct EvConfig");

  bool seen[kFieldCount] = {};
  for (std::size_t i = 0; i + 1 < doc.children.size(); i += 2) {
    const Node& key = *doc.children[i];
    if (!key.is_scalar()) continue;  // no field is named by a collection or null
    const std::string& name = key.text;
    int field = -1;
    for (int f = 0; f < kFieldCount; ++f) {
      if (kFields[f] == name) {
        field = f;
        break;
      }
    }
    if (field < 0) continue;  // unknown key: skipped with its whole value
    if (seen[field]) fail(key, fmt::format("duplicate field `{}`", name));
    seen[field] = true;
    read_field(config, field, *doc.children[i + 1]);
  }
  return config;
}

}  // namespace

Result<EvConfig> load_ev_config_yaml(const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text.ok()) return std::move(text).error().context("read vehicle YAML " + display_path(path));
  try {
    return map_document(*text);
  } catch (const MappingError& e) {
    return Error(e.message).context("parse vehicle YAML " + display_path(path));
  }
}

Result<EvConfig> load_ev_config_named(const std::filesystem::path& config_dir,
                                      std::string_view vehicle_name) {
  std::string file(vehicle_name);
  file += ".yaml";
  return load_ev_config_yaml(config_dir / "vehicles" / file);
}

}  // namespace torvo_router::vehicle_config

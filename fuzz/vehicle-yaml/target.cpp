// Vehicle YAML file: the bytes are read through the real path-based loader; the
// configuration of a file that loads becomes the electric-vehicle profile, which then
// prices and meters a few edges of every road class (the file's own class names
// included), and its plug list is matched as the charging code matches it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
  return 0;
}

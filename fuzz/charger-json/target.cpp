// Charger JSON file: the bytes are read through the real path-based loader (UTF-8
// check included); the records of a file that loads are converted into the service's
// charger records and matched against several vehicles' plug lists, among them one
// made of the file's own plug texts, for plug compatibility and effective power.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/mem_file.hpp"
#include "common/require.hpp"
#include "routing_store/charger_overlay.hpp"
#include "torvo_router/charging/charger_record.hpp"
#include "torvo_router/charging/soc_forecast.hpp"

namespace {

namespace sf = torvo_router::soc_forecast;
using torvo_router::spine::ChargerRecord;

volatile double g_sink;

void match(const ChargerRecord& charger, const std::vector<std::string>& plugs) {
  double sum = 0.0;
  if (!plugs.empty()) sum += sf::charger_has_compatible_plug(charger, plugs);
  for (const auto& offer : charger.connector_offers) sum += sf::offer_matches_vehicle(offer.plug, plugs);
  for (const std::optional<float> cap : {std::optional<float>{}, std::optional<float>{11.0f}}) {
    if (const auto power = sf::charger_effective_kw_and_display(charger, plugs, cap)) {
      FUZZ_REQUIRE(!(power->first < 0.05));
      sum += power->first + static_cast<double>(power->second.size());
    }
  }
  g_sink = sum;
}

fuzz::MemFile* g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_file = new fuzz::MemFile("charger-overlay.json");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_file->assign({data, size});
  auto records = routing_store::load_charger_overlay_records(g_file->path());
  if (!records.ok()) {
    FUZZ_REQUIRE(!records.error().chain().empty());
    return 0;
  }
  static const std::vector<std::vector<std::string>> kVehicles = {
      {}, {"ccs"}, {"type2", " CHAdeMO "}, {"Type2_Cable"}};
  std::vector<std::string> own_plugs;
  for (auto& r : *records) {
    for (const auto& offer : r.connector_offers) own_plugs.push_back(offer.plug);
    if (r.plug_types) own_plugs.push_back(*r.plug_types);
    const ChargerRecord charger = ChargerRecord::from_overlay(std::move(r));
    for (const auto& plugs : kVehicles) match(charger, plugs);
    match(charger, own_plugs);
  }
  return 0;
}

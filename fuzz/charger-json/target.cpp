// Charger JSON file: the bytes are read through the real path-based loader (UTF-8
// check included); the records of a file that loads are converted into the service's
// charger records and matched against several vehicles' plug lists, among them one
// made of the file's own plug texts, for plug compatibility and effective power.
//
// Checks beyond the sanitizers:
// - an effective power is a number of at least 0.05 kW, at most the vehicle's cap,
//   only for a charger the vehicle has a compatible plug at, and its connector text
//   is empty exactly when no connector offer suits the vehicle;
// - a file that loads gives the same records when loaded again, and the records
//   written back as JSON (in turn as objects and as arrays, every number in a form
//   that reads back to the same value) parse to the same records once more.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mem_file.hpp"
#include "common/require.hpp"
#include "routing_store/charger_overlay.hpp"
#include "torvo_router/charging/charger_record.hpp"
#include "torvo_router/charging/soc_forecast.hpp"

namespace {

namespace sf = torvo_router::soc_forecast;
using routing_store::ChargerOverlayRecord;
using routing_store::ConnectorOffer;
using torvo_router::spine::ChargerRecord;

volatile double g_sink;

void match(const ChargerRecord& charger, const std::vector<std::string>& plugs) {
  double sum = 0.0;
  if (!plugs.empty()) sum += sf::charger_has_compatible_plug(charger, plugs);
  for (const auto& offer : charger.connector_offers) sum += sf::offer_matches_vehicle(offer.plug, plugs);
  for (const std::optional<float> cap : {std::optional<float>{}, std::optional<float>{11.0f}}) {
    if (const auto power = sf::charger_effective_kw_and_display(charger, plugs, cap)) {
      FUZZ_REQUIRE(power->first >= 0.05);
      if (cap) FUZZ_REQUIRE(power->first <= static_cast<double>(*cap));
      if (!plugs.empty()) FUZZ_REQUIRE(sf::charger_has_compatible_plug(charger, plugs));
      bool offer_suits = false;
      for (const auto& offer : charger.connector_offers) offer_suits |= sf::offer_matches_vehicle(offer.plug, plugs);
      FUZZ_REQUIRE(power->second.empty() == !offer_suits);
      sum += power->first + static_cast<double>(power->second.size());
    }
  }
  g_sink = sum;
}

// A JSON string: quote, backslash and control characters escaped, the rest as it is
// (the records' texts are valid UTF-8: the loader checks the file and its escapes).
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The shortest form that reads back as the same double; a float that is infinite
// (a number beyond the 32-bit range in the file) as a number that narrows to it.
std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "1e39" : "-1e39";
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}
std::string number(const std::optional<float>& v) { return v ? number(static_cast<double>(*v)) : "null"; }
std::string integer(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "null"; }
std::string text(const std::optional<std::string>& v) { return v ? json_string(*v) : "null"; }

std::string offer_json(const ConnectorOffer& o, bool as_array) {
  const std::string plug = json_string(o.plug), count = std::to_string(o.count), power = number(o.power_kw);
  if (as_array) return "[" + plug + "," + count + "," + power + "]";
  return "{\"power_kw\":" + power + ",\"plug\":" + plug + ",\"count\":" + count + "}";
}

std::string record_json(const ChargerOverlayRecord& r, bool as_array) {
  std::string offers = "[";
  for (std::size_t i = 0; i < r.connector_offers.size(); ++i) {
    if (i != 0) offers += ",";
    offers += offer_json(r.connector_offers[i], (i % 2 == 0) == as_array);
  }
  offers += "]";
  const std::string values[] = {std::to_string(r.id),
                                json_string(r.source),
                                number(r.lat),
                                number(r.lon),
                                number(r.power_kw),
                                offers,
                                number(r.type2_max_kw),
                                number(r.type2_cable_max_kw),
                                text(r.operator_),
                                text(r.network),
                                text(r.plug_types),
                                r.is_fast_ac ? "true" : "false",
                                r.is_fast_dc ? "true" : "false",
                                integer(r.nearest_node_id),
                                integer(r.nearest_edge_from_node),
                                integer(r.nearest_edge_to_node),
                                number(r.edge_offset_m)};
  static constexpr const char* kKeys[] = {"id",
                                          "source",
                                          "lat",
                                          "lon",
                                          "power_kw",
                                          "connector_offers",
                                          "type2_max_kw",
                                          "type2_cable_max_kw",
                                          "operator",
                                          "network",
                                          "plug_types",
                                          "is_fast_ac",
                                          "is_fast_dc",
                                          "nearest_node_id",
                                          "nearest_edge_from_node",
                                          "nearest_edge_to_node",
                                          "edge_offset_m"};
  std::string out = as_array ? "[" : "{";
  for (std::size_t i = 0; i < std::size(values); ++i) {
    if (i != 0) out += ",";
    if (!as_array) out += std::string("\"") + kKeys[i] + "\":";
    out += values[i];
  }
  return out + (as_array ? "]" : "}");
}

std::string written_back(const std::vector<ChargerOverlayRecord>& records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) out += ",\n";
    out += record_json(records[i], i % 2 == 1);
  }
  return out + "]\n";
}

// Numbers compare by their bits (a zero's sign counts); the file has no NaN.
template <class F>
bool same(F a, F b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
bool same(const std::optional<float>& a, const std::optional<float>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

bool same(const ChargerOverlayRecord& a, const ChargerOverlayRecord& b) {
  if (a.connector_offers.size() != b.connector_offers.size()) return false;
  for (std::size_t i = 0; i < a.connector_offers.size(); ++i) {
    const ConnectorOffer &x = a.connector_offers[i], &y = b.connector_offers[i];
    if (x.plug != y.plug || x.count != y.count || !same(x.power_kw, y.power_kw)) return false;
  }
  return a.id == b.id && a.source == b.source && same(a.lat, b.lat) && same(a.lon, b.lon) &&
         same(a.power_kw, b.power_kw) && same(a.type2_max_kw, b.type2_max_kw) &&
         same(a.type2_cable_max_kw, b.type2_cable_max_kw) && a.operator_ == b.operator_ && a.network == b.network &&
         a.plug_types == b.plug_types && a.is_fast_ac == b.is_fast_ac && a.is_fast_dc == b.is_fast_dc &&
         a.nearest_node_id == b.nearest_node_id && a.nearest_edge_from_node == b.nearest_edge_from_node &&
         a.nearest_edge_to_node == b.nearest_edge_to_node && same(a.edge_offset_m, b.edge_offset_m);
}

bool same(const std::vector<ChargerOverlayRecord>& a, const std::vector<ChargerOverlayRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same(a[i], b[i])) return false;
  }
  return true;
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
  {
    auto again = routing_store::load_charger_overlay_records(g_file->path());
    FUZZ_REQUIRE(again.ok() && same(*again, *records));
    const std::string json = written_back(*records);
    auto back = routing_store::parse_charger_overlay_records(json);
    if (!back.ok()) std::fprintf(stderr, "written back:\n%s\n%s\n", json.c_str(), back.error().message().c_str());
    FUZZ_REQUIRE(back.ok() && same(*back, *records));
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

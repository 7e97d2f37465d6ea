// Plug compatibility and effective charging power.
#include <cmath>

#include <fmt/format.h>

#include "support/num.hpp"
#include "support/text.hpp"
#include "torvo_router/charging/soc_forecast.hpp"

namespace torvo_router::soc_forecast {
namespace {

using support::max_num;
using support::min_num;
using support::text::ascii_lower;
using support::text::trim_white_space;

// a's normal form equals b, where b is already in normal form.
bool normal_equals(std::string_view a, std::string_view b) {
  // Only a is lowercased, so b must already be lowercase; the plug literals passed here are.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != b[i]) return false;
  }
  return true;
}

// The unused bool only selects this overload, which lowercases both sides for a fully
// case-insensitive comparison of two arbitrary texts.
bool normal_equals(std::string_view a, std::string_view b, bool) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Whether the normal forms of two trimmed plug texts match: equal, or one
// "type2" and the other "type2_cable" (a socket takes the vehicle's cable and
// vice versa).
bool trimmed_plugs_match(std::string_view a, std::string_view b) {
  // Compares exact case-insensitive equality first; the type2/type2_cable pairing holds in either
  // order, so "Type2" matches "TYPE2_CABLE".
  if (normal_equals(a, b, true)) return true;
  return (normal_equals(a, "type2") && normal_equals(b, "type2_cable")) ||
         (normal_equals(a, "type2_cable") && normal_equals(b, "type2"));
}

// The vehicle plugs are trimmed here, while the offer text must already be trimmed by the caller.
bool any_vehicle_plug_matches(std::string_view trimmed, std::span<const std::string> vehicle_plugs) {
  for (const std::string& v : vehicle_plugs) {
    if (trimmed_plugs_match(trim_white_space(v), trimmed)) return true;
  }
  return false;
}


// The match is exact and case-sensitive on the stored text; any other value comes back unchanged
// as the label, viewing the caller's string.
std::string_view plug_label(std::string_view stored) {
  if (stored == "ccs") return "CCS";
  if (stored == "type2") return "Typ 2 Dose";
  if (stored == "type1") return "Typ 1";
  if (stored == "schuko") return "Schuko";
  if (stored == "chademo") return "CHAdeMO";
  if (stored == "type2_cable") return "Typ 2 Stecker";
  return stored;
}

// Whole kilowatts, ties to even (fmt rounds the exact binary value that way).
void append_whole_kw(std::string& out, float kw) {
  // A NaN power is written as the literal text "NaN" rather than going through the format call.
  if (std::isnan(kw)) {
    out += "NaN";
  } else {
    fmt::format_to(std::back_inserter(out), "{:.0f}", static_cast<double>(kw));
  }
}

}  // namespace

bool offer_matches_vehicle(std::string_view plug, std::span<const std::string> vehicle_plugs) {
  // A vehicle with no plugs listed accepts every offer.
  if (vehicle_plugs.empty()) return true;
  return any_vehicle_plug_matches(trim_white_space(plug), vehicle_plugs);
}

bool charger_has_compatible_plug(const spine::ChargerRecord& charger, std::span<const std::string> vehicle_plugs) {
  // Connector offers take precedence: when any exist, plug_types is never consulted, even if no
  // offer matches.
  if (!charger.connector_offers.empty()) {
    for (const auto& offer : charger.connector_offers) {
      if (offer_matches_vehicle(offer.plug, vehicle_plugs)) return true;
    }
    return false;
  }
  // plug_types is comma-separated, e.g. "ccs, type2" yields "ccs" and "type2"; empty parts such as
  // those in ",," are skipped.
  if (!charger.plug_types) return false;
  std::string_view rest = *charger.plug_types;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = trim_white_space(rest.substr(0, comma));
    if (!part.empty() && any_vehicle_plug_matches(part, vehicle_plugs)) return true;
    // The last part, after the final comma, is checked before giving up.
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

std::optional<std::pair<double, std::string>> charger_effective_kw_and_display(
    const spine::ChargerRecord& charger, std::span<const std::string> vehicle_plugs,
    std::optional<float> max_charge_power_kw) {
  const bool vehicle_has_plugs = !vehicle_plugs.empty();
  float best = 0.0f;
  // Best starts at 0, so matching offers with no positive power are later rejected by the 0.05 kW
  // threshold.
  if (!charger.connector_offers.empty()) {
    bool matched = false;
    for (const auto& offer : charger.connector_offers) {
      if (offer_matches_vehicle(offer.plug, vehicle_plugs)) {
        matched = true;
        best = max_num(best, offer.power_kw);
      }
    }
    // Without vehicle plugs every offer matches, so this rejection only applies to vehicles with
    // plugs.
    if (vehicle_has_plugs && !matched) return std::nullopt;
  } else {
    if (vehicle_has_plugs && !charger_has_compatible_plug(charger, vehicle_plugs)) return std::nullopt;
    // Without offers, the highest of the general power and the Type 2 limits the vehicle can use
    // is taken.
    std::optional<float> candidate;
    const auto consider = [&](float v) { candidate = candidate ? max_num(*candidate, v) : v; };
    if (charger.power_kw) consider(*charger.power_kw);
    if (charger.type2_max_kw && offer_matches_vehicle("type2", vehicle_plugs)) consider(*charger.type2_max_kw);
    if (charger.type2_cable_max_kw &&
        (offer_matches_vehicle("type2_cable", vehicle_plugs) || offer_matches_vehicle("type2", vehicle_plugs))) {
      consider(*charger.type2_cable_max_kw);
    }
    if (!candidate) return std::nullopt;
    best = *candidate;
  }
  // The threshold is checked again after the cap: best 150 with a cap of 50 gives 50, while a cap
  // of 0 gives nullopt.
  if (best < 0.05f) return std::nullopt;
  const float capped = max_charge_power_kw ? min_num(best, *max_charge_power_kw) : best;
  const double effective = static_cast<double>(capped);
  if (effective < 0.05) return std::nullopt;

  // The label lists only matching connector offers, e.g. "CCS 150 kW × 2 · Typ 2 Dose 22 kW"; a
  // charger described only by plug_types gets an empty display.
  std::string display;
  for (const auto& offer : charger.connector_offers) {
    if (!offer_matches_vehicle(offer.plug, vehicle_plugs)) continue;
    if (!display.empty()) display += " \u00B7 ";
    display += plug_label(offer.plug);
    display += ' ';
    append_whole_kw(display, offer.power_kw);
    display += " kW";
    if (offer.count >= 2) fmt::format_to(std::back_inserter(display), " \u00D7 {}", offer.count);
  }
  return std::make_pair(effective, std::move(display));
}

}  // namespace torvo_router::soc_forecast

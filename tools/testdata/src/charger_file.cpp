/*
 * Builds JSON text for charger records, either as positional arrays or as keyed objects, wraps the
 * records in a file-level array and writes the text to disk. The put_* helpers all append to one
 * shared output string, so each record is built in a single pass. damaged_charger_file_json reuses
 * the same record builder and then edits the first record's text to produce a specific malformed
 * file. generate_chargers draws every field from one seeded generator, so the same count and seed
 * always give the same records.
 */
#include "testdata/charger_file.hpp"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace testdata {
namespace {

// fmt's "{}" writes a double as the shortest text that reads back to the same value.
void put_number(std::string& out, double v) { fmt::format_to(std::back_inserter(out), "{}", v); }

// Absent values become a JSON null, so positional array records keep every slot.
template <class T>
void put_opt_number(std::string& out, const std::optional<T>& v) {
  if (v) {
    fmt::format_to(std::back_inserter(out), "{}", *v);
  } else {
    out += "null";
  }
}

void put_opt_string(std::string& out, const std::optional<std::string>& v) {
  if (v) {
    out += json_quote(*v);
  } else {
    out += "null";
  }
}

// as_array selects the compact [plug,count,power] form; otherwise the same three values are
// written under keys, with the plug always quoted.
void put_offer(std::string& out, const ChargerOfferSpec& o) {
  if (o.as_array) {
    out += '[';
    out += json_quote(o.plug);
    fmt::format_to(std::back_inserter(out), ",{},", o.count);
    put_number(out, o.power_kw);
    out += ']';
  } else {
    out += "{\"plug\":";
    out += json_quote(o.plug);
    fmt::format_to(std::back_inserter(out), ",\"count\":{},\"power_kw\":", o.count);
    put_number(out, o.power_kw);
    out += '}';
  }
}

void put_offers(std::string& out, const std::vector<ChargerOfferSpec>& offers) {
  out += '[';
  for (std::size_t i = 0; i < offers.size(); ++i) {
    if (i) out += ',';
    put_offer(out, offers[i]);
  }
  out += ']';
}

// splitmix64: small, fast and good enough for test data.
struct Rng {
  std::uint64_t s;
  // Each call advances the state by a fixed step and mixes it, so the whole sequence depends only
  // on the starting seed.
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits of a draw and scales them into [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
  // Takes the draw modulo n, so n must be non-zero; every caller in this file passes a constant of
  // at least 2.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    // Without the unsigned copy, bytes above 0x7F would be negative as char and would be escaped
    // as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (u < 0x20) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// Array form is positional: every field has a slot, absent optionals are null, missing offers
// become [] and extra_json is not written. Object form omits absent optionals, always writes both
// fast flags, and appends each extra_json raw value verbatim after the known keys.
std::string charger_record_json(const ChargerSpec& s, ChargerForm form) {
  std::string out;
  if (form == ChargerForm::Array) {
    out += '[';
    fmt::format_to(std::back_inserter(out), "{},", s.id);
    out += json_quote(s.source);
    out += ',';
    put_number(out, s.lat);
    out += ',';
    put_number(out, s.lon);
    out += ',';
    put_opt_number(out, s.power_kw);
    out += ',';
    put_offers(out, s.connector_offers ? *s.connector_offers : std::vector<ChargerOfferSpec>{});
    out += ',';
    put_opt_number(out, s.type2_max_kw);
    out += ',';
    put_opt_number(out, s.type2_cable_max_kw);
    out += ',';
    put_opt_string(out, s.operator_name);
    out += ',';
    put_opt_string(out, s.network);
    out += ',';
    put_opt_string(out, s.plug_types);
    out += s.is_fast_ac ? ",true" : ",false";
    // This literal also supplies the comma that opens the nearest_node_id slot.
    out += s.is_fast_dc ? ",true," : ",false,";
    put_opt_number(out, s.nearest_node_id);
    out += ',';
    put_opt_number(out, s.nearest_edge_from_node);
    out += ',';
    put_opt_number(out, s.nearest_edge_to_node);
    out += ',';
    put_opt_number(out, s.edge_offset_m);
    out += ']';
    return out;
  }
  fmt::format_to(std::back_inserter(out), "{{\"id\":{},\"source\":", s.id);
  out += json_quote(s.source);
  out += ",\"lat\":";
  put_number(out, s.lat);
  out += ",\"lon\":";
  put_number(out, s.lon);
  // An absent value adds nothing, so the key is omitted instead of being written as null.
  auto opt_num = [&](const char* key, const auto& v) {
    if (!v) return;
    fmt::format_to(std::back_inserter(out), ",\"{}\":{}", key, *v);
  };
  auto opt_str = [&](const char* key, const std::optional<std::string>& v) {
    if (!v) return;
    fmt::format_to(std::back_inserter(out), ",\"{}\":", key);
    out += json_quote(*v);
  };
  opt_num("power_kw", s.power_kw);
  if (s.connector_offers) {
    out += ",\"connector_offers\":";
    put_offers(out, *s.connector_offers);
  }
  opt_num("type2_max_kw", s.type2_max_kw);
  opt_num("type2_cable_max_kw", s.type2_cable_max_kw);
  opt_str("operator", s.operator_name);
  opt_str("network", s.network);
  opt_str("plug_types", s.plug_types);
  out += s.is_fast_ac ? ",\"is_fast_ac\":true" : ",\"is_fast_ac\":false";
  out += s.is_fast_dc ? ",\"is_fast_dc\":true" : ",\"is_fast_dc\":false";
  opt_num("nearest_node_id", s.nearest_node_id);
  opt_num("nearest_edge_from_node", s.nearest_edge_from_node);
  opt_num("nearest_edge_to_node", s.nearest_edge_to_node);
  opt_num("edge_offset_m", s.edge_offset_m);
  for (const auto& [key, raw] : s.extra_json) {
    out += ',';
    out += json_quote(key);
    out += ':';
    out += raw;
  }
  out += '}';
  return out;
}

// Records are separated by ",\n" inside "[\n" and "\n]\n"; an empty span yields "[\n\n]\n".
std::string charger_file_json(std::span<const ChargerSpec> specs, ChargerForm form) {
  std::string out = "[\n";
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (i) out += ",\n";
    out += charger_record_json(specs[i], form);
  }
  out += "\n]\n";
  return out;
}

// Only the first record is damaged, and the rest are appended unchanged in the default form; with
// an empty span, a default-constructed record is used as the first.
std::string damaged_charger_file_json(std::span<const ChargerSpec> specs, ChargerDamage damage) {
  ChargerSpec first = specs.empty() ? ChargerSpec{} : specs[0];
  const auto rest = specs.empty() ? specs : specs.subspan(1);
  std::string tail;
  for (const ChargerSpec& s : rest) {
    tail += ",\n";
    tail += charger_record_json(s);
  }
  std::string record = charger_record_json(first);
  switch (damage) {
    case ChargerDamage::kTruncated:
      // Keeps the first half of the first record and drops the rest of the records and the closing
      // bracket.
      return "[\n" + record.substr(0, record.size() / 2);
    case ChargerDamage::kTrailingValue:
      // A complete array followed by a second top-level value.
      return "[\n" + record + tail + "\n]\n[]\n";
    case ChargerDamage::kTopLevelObject:
      // The first record alone, not wrapped in an array; the other records are dropped.
      return record + "\n";
    case ChargerDamage::kDuplicateId:
      // Inserts directly after the opening brace, so the id key appears twice with the same value.
      record.insert(1, fmt::format("\"id\":{},", first.id));
      break;
    case ChargerDamage::kMissingLat: {
      // Removes everything from the comma before the lat key up to the comma that starts the next
      // key, so "source" is followed directly by ",\"lon\""; this depends on the object form's key
      // order.
      const std::size_t at = record.find(",\"lat\":");
      const std::size_t end = record.find(',', at + 1);
      record.erase(at, end - at);
      break;
    }
    case ChargerDamage::kNullOffers:
      // After the reset, the keyed writer omits the offers, so the inserted null is the only
      // connector_offers key.
      first.connector_offers.reset();
      record = charger_record_json(first);
      record.insert(record.size() - 1, ",\"connector_offers\":null");
      break;
    case ChargerDamage::kFractionalId:
      // In an object record the first comma ends the id value, so this replaces {"id":N with a
      // non-integer id.
      record.replace(0, record.find(','), "{\"id\":7.5");
      break;
    case ChargerDamage::kShortArrayRecord:
      record = charger_record_json(first, ChargerForm::Array);
      // Cutting at the last comma removes the edge_offset_m slot, leaving an array record one
      // element short.
      record.erase(record.rfind(','));
      record += ']';
      break;
    case ChargerDamage::kInvalidUtf8:
      // json_quote copies bytes at or above 0x20 unchanged, so the appended byte reaches the file
      // raw.
      first.source += "Caf\xE9";
      record = charger_record_json(first);
      break;
  }
  return "[\n" + record + tail + "\n]\n";
}

support::Status write_charger_text(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return support::Error(support::os_error_text(errno)).context("create " + path);
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // errno is saved before fclose, which may overwrite it.
  const int werr = errno;
  if (std::fclose(f) != 0 || !ok) return support::Error(support::os_error_text(werr)).context("write " + path);
  return {};
}

support::Status write_charger_file(const std::string& path, std::span<const ChargerSpec> specs, ChargerForm form) {
  return write_charger_text(path, charger_file_json(specs, form));
}

// Every field comes from one generator in a fixed order, so adding, removing or reordering a draw
// changes every later charger for the same seed. Ids start at 1000000, and every third record (i =
// 0, 3, 6, ...) has source "ocm".
std::vector<ChargerSpec> generate_chargers(std::size_t count, std::uint64_t seed, double lat_min, double lat_max,
                                           double lon_min, double lon_max) {
  static const char* const kOperators[] = {"EnBW", "Ionity", "Allego", "Fastned", "Stadtwerke München",
                                           "Tesla", "Shell Recharge", "E.ON Drive"};
  static const char* const kNetworks[] = {"Hubject", "Plugsurfing", "Gireve", "Ladenetz"};
  static const char* const kPlugs[] = {"ccs", "type2", "chademo", "type2_cable", "schuko", "type1"};
  static const double kPowers[] = {3.7, 11.0, 22.0, 43.0, 50.0, 75.0, 150.0, 300.0};
  Rng rng{seed};
  std::vector<ChargerSpec> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    ChargerSpec s;
    s.id = static_cast<std::int64_t>(1000000 + i);
    s.source = (i % 3 == 0) ? "ocm" : "osm";
    s.lat = lat_min + (lat_max - lat_min) * rng.unit();
    s.lon = lon_min + (lon_max - lon_min) * rng.unit();
    // p is drawn for every charger even when power_kw stays absent, and the fast flags below are
    // derived from it either way.
    const double p = kPowers[rng.below(std::size(kPowers))];
    if (rng.below(5) != 0) s.power_kw = p;
    const std::size_t offers = rng.below(4);  // 0 to 3
    if (offers > 0) {
      std::vector<ChargerOfferSpec> list;
      for (std::size_t k = 0; k < offers; ++k) {
        // Each offer has 1 to 4 points, and about one in four is written in array form.
        list.push_back({kPlugs[rng.below(std::size(kPlugs))], static_cast<std::uint32_t>(1 + rng.below(4)),
                        kPowers[rng.below(std::size(kPowers))], rng.below(4) == 0});
      }
      s.connector_offers = std::move(list);
    }
    if (rng.below(3) == 0) s.type2_max_kw = 22.0;
    if (rng.below(6) == 0) s.type2_cable_max_kw = 11.0;
    if (rng.below(4) != 0) s.operator_name = kOperators[rng.below(std::size(kOperators))];
    if (rng.below(3) == 0) s.network = kNetworks[rng.below(std::size(kNetworks))];
    if (rng.below(4) != 0) {
      s.plug_types = std::string(kPlugs[rng.below(std::size(kPlugs))]) + "," + kPlugs[rng.below(std::size(kPlugs))];
    }
    // For example, 43 kW counts as fast AC, 50 kW as fast DC, and 11 kW as neither.
    s.is_fast_ac = p >= 22.0 && p < 50.0;
    s.is_fast_dc = p >= 50.0;
    // The four nearest fields are set together or not at all: the edge starts at the nearest node,
    // and the offset is a multiple of 0.1 m from 0 to 499.9.
    if (rng.below(2) == 0) {
      s.nearest_node_id = static_cast<std::int64_t>(rng.below(50000000));
      s.nearest_edge_from_node = s.nearest_node_id;
      s.nearest_edge_to_node = static_cast<std::int64_t>(rng.below(50000000));
      s.edge_offset_m = static_cast<double>(rng.below(5000)) / 10.0;
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace testdata

#include "torvo_router/config/vehicle_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "brevane_routing/profile.hpp"

namespace torvo_router::vehicle_config {

using brevane_routing::config::EvConfig;
using support::Error;
using support::Result;

namespace {

// ---------------------------------------------------------------------------
// UTF-8

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there do
// not start one. With `maximal_prefix`, instead returns how many bytes form the
// longest prefix of a well-formed sequence (at least 1), which is what one
// replacement character stands for in a lossy display.
size_t utf8_sequence(std::string_view s, size_t i, bool maximal_prefix) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return maximal_prefix ? 1 : 0;
  }
  size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  if (k == need) return need;
  return maximal_prefix ? k : 0;
}

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_sequence(s, i, false);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The path as shown in messages: bytes that are not UTF-8 become U+FFFD.
std::string display_path(const std::filesystem::path& path) {
  const std::string& raw = path.native();
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size();) {
    const size_t valid = utf8_sequence(raw, i, false);
    if (valid != 0) {
      out.append(raw, i, valid);
      i += valid;
    } else {
      out += "\xEF\xBF\xBD";
      i += utf8_sequence(raw, i, true);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reading the file

Result<std::string> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(support::os_error_text(errno));
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // A hint only: the file may change while being read.
    text.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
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
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

// ---------------------------------------------------------------------------
// Mapping the document onto EvConfig
//
// yaml-cpp gives the node tree (with nulls already recognised); typing the
// scalars by the YAML 1.2 core schema and the errors of the mapping are ours.
// Plain scalars carry the tag "?", quoted ones "!".

// Thrown inside the mapping only; turned into an Error before leaving this file.
struct MappingError {
  std::string message;
};

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return {};
  return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
}

[[noreturn]] void fail(const YAML::Node& node, std::string message) {
  throw MappingError{std::move(message) + position(node.Mark())};
}

enum class Kind { Null, Bool, Int, Float, String };

struct Scalar {
  Kind kind = Kind::String;
  std::string_view text;
  // Int: the value as sign and magnitude; Float and Int: the value as a double.
  bool negative = false;
  std::uint64_t magnitude = 0;
  double number = 0;
};

bool is_digits(std::string_view s, bool (*digit)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!digit(c)) return false;
  return true;
}
bool dec_digit(char c) { return c >= '0' && c <= '9'; }
bool oct_digit(char c) { return c >= '0' && c <= '7'; }
bool hex_digit(char c) {
  return dec_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool is_core_float(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && dec_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && dec_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!is_digits(s.substr(i), dec_digit)) return false;
    return true;
  }
  return i == s.size();
}

std::optional<double> parse_decimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out of range still yields the correctly rounded infinity or zero we want.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    const bool neg = s[0] == '-';
    // from_chars leaves v untouched on range errors: decide by the exponent sign.
    const size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    v = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    if (neg) v = -v;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return v;
}

std::optional<Scalar> resolve_int(std::string_view t) {
  Scalar s;
  s.kind = Kind::Int;
  s.text = t;
  std::string_view body = t;
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'x')) {
    base = body[1] == 'o' ? 8 : 16;
    body.remove_prefix(2);
    if (!is_digits(body, base == 8 ? oct_digit : hex_digit)) return std::nullopt;
  } else {
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      s.negative = body[0] == '-';
      body.remove_prefix(1);
    }
    if (!is_digits(body, dec_digit)) return std::nullopt;
  }
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), s.magnitude, base);
  if (ec == std::errc::result_out_of_range) {
    if (base != 10) return std::nullopt;  // left as a string, too long for any integer
    s.magnitude = std::numeric_limits<std::uint64_t>::max();
    s.number = *parse_decimal(t);  // correctly rounded, as an integer conversion would be
    return s;
  }
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  if (base == 10) {
    s.number = *parse_decimal(t);
  } else {
    s.number = static_cast<double>(s.magnitude);
  }
  if (s.magnitude == 0) {  // "-0" is the integer 0, which widens to +0.0
    s.negative = false;
    s.number = 0.0;
  }
  return s;
}

std::optional<Scalar> resolve_float(std::string_view t) {
  Scalar s;
  s.kind = Kind::Float;
  s.text = t;
  std::string_view body = t;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    s.number = neg ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return s;
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    s.number = std::numeric_limits<double>::quiet_NaN();
    return s;
  }
  if (!is_core_float(t)) return std::nullopt;
  auto v = parse_decimal(t);
  if (!v) return std::nullopt;
  s.number = *v;
  return s;
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Types a scalar node. Null nodes (plain "~", "null", "Null", "NULL" or nothing)
// come as YAML::NodeType::Null and are typed by the caller.
Scalar resolve(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  const std::string& tag = node.Tag();
  Scalar str;
  str.kind = Kind::String;
  str.text = text;
  if (tag == "?") {
    if (text == "true" || text == "True" || text == "TRUE" || text == "false" ||
        text == "False" || text == "FALSE") {
      Scalar b;
      b.kind = Kind::Bool;
      b.text = text;
      return b;
    }
    if (auto i = resolve_int(text)) return *i;
    if (auto f = resolve_float(text)) return *f;
    return str;
  }
  if (tag.size() > kTagPrefix.size() && tag.compare(0, kTagPrefix.size(), kTagPrefix) == 0) {
    const std::string_view type = std::string_view(tag).substr(kTagPrefix.size());
    if (type == "int") {
      if (auto i = resolve_int(text)) return *i;
      fail(node, fmt::format("invalid value: \"{}\" is not an integer", text));
    }
    if (type == "float") {
      if (auto f = resolve_float(text)) return *f;
      if (auto i = resolve_int(text)) {
        Scalar f = *i;
        f.kind = Kind::Float;
        return f;
      }
      fail(node, fmt::format("invalid value: \"{}\" is not a number", text));
    }
  }
  return str;
}

std::string unexpected(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return "null";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Scalar:
      break;
  }
  const Scalar s = resolve(node);
  switch (s.kind) {
    case Kind::Bool:
      return fmt::format("boolean `{}`", s.text);
    case Kind::Int:
      return fmt::format("integer `{}`", s.text);
    case Kind::Float:
      return fmt::format("floating point `{}`", s.text);
    case Kind::Null:
      return "null";
    case Kind::String:
      break;
  }
  return fmt::format("string \"{}\"", s.text);
}

[[noreturn]] void invalid_type(const YAML::Node& node, std::string_view expected) {
  fail(node, fmt::format("invalid type: {}, expected {}", unexpected(node), expected));
}

// A YAML number, read as a 64-bit float and narrowed.
float read_f32(const YAML::Node& node) {
  if (node.IsScalar()) {
    const Scalar s = resolve(node);
    if (s.kind == Kind::Int || s.kind == Kind::Float) {
      return brevane_routing::profile::narrow_f32(s.number);
    }
  }
  invalid_type(node, "f32");
}

std::optional<float> read_opt_f32(const YAML::Node& node) {
  if (node.IsNull()) return std::nullopt;
  return read_f32(node);
}

std::optional<std::uint32_t> read_opt_u32(const YAML::Node& node) {
  if (node.IsNull()) return std::nullopt;
  if (node.IsScalar()) {
    const Scalar s = resolve(node);
    if (s.kind == Kind::Int) {
      if (s.negative || s.magnitude > std::numeric_limits<std::uint32_t>::max()) {
        fail(node, fmt::format("invalid value: integer `{}`, expected u32", s.text));
      }
      return static_cast<std::uint32_t>(s.magnitude);
    }
  }
  invalid_type(node, "u32");
}

std::string read_text(const YAML::Node& node) {
  if (node.IsScalar()) return node.Scalar();
  invalid_type(node, "a string");
}

std::optional<std::string> read_opt_text(const YAML::Node& node) {
  if (node.IsNull()) return std::nullopt;
  return read_text(node);
}

std::map<std::string, float> read_f32_map(const YAML::Node& node) {
  if (!node.IsMap()) invalid_type(node, "a map");
  std::map<std::string, float> out;
  for (const auto& kv : node) {
    // A repeated key keeps its last value.
    out.insert_or_assign(read_text(kv.first), read_f32(kv.second));
  }
  return out;
}

std::vector<std::string> read_text_list(const YAML::Node& node) {
  if (!node.IsSequence()) invalid_type(node, "a sequence");
  std::vector<std::string> out;
  out.reserve(node.size());
  for (const auto& item : node) out.push_back(read_text(item));
  return out;
}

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

void read_field(EvConfig& c, int field, const YAML::Node& v) {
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

// Whether a document that yaml-cpp gives as null was written as an explicit null
// ("~", "null", ...) rather than left empty. yaml-cpp reports both alike, but only
// the empty document stands for the defaults. With exactly one null document the
// text holds nothing but directives, markers, comments, tags, anchors and that
// one null, so a plain scan of what remains decides.
bool has_explicit_null(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line[0] == '%') continue;  // directive
    if (line.substr(0, 3) == "---" || line.substr(0, 3) == "...") {
      if (line.size() == 3 || line[3] == ' ' || line[3] == '\t' || line[3] == '\r') {
        line.remove_prefix(3);
      }
    }
    size_t i = 0;
    while (i < line.size()) {
      const char c = line[i];
      if (c == ' ' || c == '\t' || c == '\r') {
        ++i;
        continue;
      }
      if (c == '#') break;  // comment to end of line
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
      if (c != '&' && c != '!') return true;  // content other than an anchor or tag
      i = j;
    }
    if (end == text.size()) break;
  }
  return false;
}

EvConfig map_document(std::string_view text) {
  std::vector<YAML::Node> docs;
  try {
    docs = YAML::LoadAll(std::string(text));
  } catch (const YAML::Exception& e) {
    throw MappingError{e.what()};
  }
  EvConfig config = EvConfig::defaults();
  if (docs.empty()) return config;
  if (docs.size() > 1) {
    fail(docs[1], "deserializing from YAML containing more than one document is not supported");
  }
  const YAML::Node& doc = docs[0];
  if (doc.IsNull()) {
    if (has_explicit_null(text)) invalid_type(doc, "struct EvConfig");
    return config;
  }
  if (!doc.IsMap()) invalid_type(doc, "struct EvConfig");

  bool seen[kFieldCount] = {};
  for (const auto& kv : doc) {
    const YAML::Node& key = kv.first;
    if (!key.IsScalar()) continue;  // no field is named by a collection or null
    const std::string& name = key.Scalar();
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
    read_field(config, field, kv.second);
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
  } catch (const std::exception& e) {
    // Anything else yaml-cpp may throw while walking nodes.
    return Error(e.what()).context("parse vehicle YAML " + display_path(path));
  }
}

Result<EvConfig> load_ev_config_named(const std::filesystem::path& config_dir,
                                      std::string_view vehicle_name) {
  std::string file(vehicle_name);
  file += ".yaml";
  return load_ev_config_yaml(config_dir / "vehicles" / file);
}

}  // namespace torvo_router::vehicle_config

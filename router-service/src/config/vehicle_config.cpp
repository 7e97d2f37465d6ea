#include "torvo_router/config/vehicle_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <yaml.h>

#include "support/narrow.hpp"
#include "support/text.hpp"

namespace torvo_router::vehicle_config {

using brevane_routing::config::EvConfig;
using support::Error;
using support::Result;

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
  if (!support::text::is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

// ---------------------------------------------------------------------------
// The document tree
//
// libyaml turns the text into events; the tree below is built from them. An alias
// points at the node its anchor names: nodes are shared, never copied, so aliases
// cannot multiply the work. Only the first document is built; reaching a second
// one ends the reading.

// Thrown inside the reading and mapping only; turned into an Error before leaving
// this file.
struct MappingError {
  std::string message;
};

struct Mark {
  std::size_t line = 0;  // from 0
  std::size_t column = 0;
};

std::string position(const Mark& mark) {
  return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1);
}

enum class NodeType { Null, Scalar, Sequence, Map };

struct Node {
  NodeType type = NodeType::Null;
  Mark mark;
  // Plain scalars carry the tag "?", quoted and block ones "!", tagged ones their
  // resolved tag ("tag:yaml.org,2002:int" for !!int).
  std::string tag;
  std::string text;  // also kept for nulls: "" for a node left empty, else "~", "null", ...
  bool plain = false;  // a scalar written without quotes or block indicator
  // A sequence's items; a mapping's keys and values, alternating.
  std::vector<const Node*> children;

  bool is_null() const { return type == NodeType::Null; }
  bool is_scalar() const { return type == NodeType::Scalar; }
  bool is_sequence() const { return type == NodeType::Sequence; }
  bool is_map() const { return type == NodeType::Map; }
};

[[noreturn]] void fail(const Node& node, std::string message) {
  throw MappingError{std::move(message) + position(node.mark)};
}

// A collection this deep (the top one being at depth 1) is refused.
constexpr std::size_t kMaxDepth = 500;

// libyaml refuses a tab on a line that holds nothing but blanks where a token may
// start; such a line is empty to YAML. Tabs there become spaces, which keeps every
// position.
std::string blank_lines_without_tabs(std::string_view text) {
  std::string out(text);
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    const std::size_t content = out.find_first_not_of(" \t\r", start);
    if (content == std::string::npos || content >= end) {
      for (std::size_t i = start; i < end; ++i)
        if (out[i] == '\t') out[i] = ' ';
    }
    start = end + 1;
  }
  return out;
}

class DocumentReader {
 public:
  explicit DocumentReader(std::string_view text) : text_(blank_lines_without_tabs(text)) {
    if (!yaml_parser_initialize(&parser_)) throw MappingError{"out of memory"};
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
  }
  ~DocumentReader() { yaml_parser_delete(&parser_); }
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;

  // The root of the only document, or nullptr when the text holds none.
  const Node* read() {
    Event e = next();  // stream start
    e = next();
    if (e.get().type == YAML_STREAM_END_EVENT) return nullptr;
    const Node* root = build(next());  // after the document start
    e = next();                        // document end
    e = next();
    if (e.get().type == YAML_DOCUMENT_START_EVENT) {
      const Event second = next();
      throw MappingError{"deserializing from YAML containing more than one document is not supported" +
                         position(mark(second.get().start_mark))};
    }
    return root;
  }

 private:
  class Event {
   public:
    Event() = default;
    Event(Event&& o) noexcept : event_(o.event_), live_(std::exchange(o.live_, false)) {}
    Event& operator=(Event&& o) noexcept {
      if (this != &o) {
        reset();
        event_ = o.event_;
        live_ = std::exchange(o.live_, false);
      }
      return *this;
    }
    ~Event() { reset(); }
    yaml_event_t& get() { return event_; }
    const yaml_event_t& get() const { return event_; }
    void set_live() { live_ = true; }

   private:
    void reset() {
      if (live_) yaml_event_delete(&event_);
      live_ = false;
    }
    yaml_event_t event_{};
    bool live_ = false;
  };

  static Mark mark(const yaml_mark_t& m) { return Mark{m.line, m.column}; }

  Event next() {
    Event e;
    if (!yaml_parser_parse(&parser_, &e.get())) throw MappingError{syntax_error()};
    e.set_live();
    return e;
  }

  std::string syntax_error() const {
    const yaml_parser_t& p = parser_;
    std::string message = p.problem ? p.problem : "invalid YAML";
    switch (p.error) {
      case YAML_MEMORY_ERROR:
        return "out of memory";
      case YAML_READER_ERROR: {
        // The reader knows only the byte offset.
        Mark at;
        const std::size_t end = std::min(p.problem_offset, text_.size());
        for (std::size_t i = 0; i < end; ++i) {
          const auto b = static_cast<unsigned char>(text_[i]);
          if (b == '\n') {
            ++at.line;
            at.column = 0;
          } else if ((b & 0xC0) != 0x80) {
            ++at.column;
          }
        }
        return message + position(at);
      }
      default:
        break;
    }
    message += position(mark(p.problem_mark));
    if (p.context) message += fmt::format(", {}{}", p.context, position(mark(p.context_mark)));
    return message;
  }

  Node& add(NodeType type, const yaml_event_t& e, const yaml_char_t* anchor) {
    Node& node = nodes_.emplace_back();
    node.type = type;
    node.mark = mark(e.start_mark);
    if (anchor) anchors_.insert_or_assign(reinterpret_cast<const char*>(anchor), &node);
    return node;
  }

  static bool is_null_text(std::string_view s) {
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
  }

  // Builds the node that starts with `e`, reading events up to its end.
  const Node* build(Event e) {
    std::vector<Node*> open;
    while (true) {
      const yaml_event_t& ev = e.get();
      const Node* done = nullptr;
      switch (ev.type) {
        case YAML_ALIAS_EVENT: {
          const auto it = anchors_.find(reinterpret_cast<const char*>(ev.data.alias.anchor));
          if (it == anchors_.end()) {
            throw MappingError{"the referenced anchor is not defined" + position(mark(ev.start_mark))};
          }
          done = it->second;
          break;
        }
        case YAML_SCALAR_EVENT: {
          const auto& s = ev.data.scalar;
          std::string text(reinterpret_cast<const char*>(s.value), s.length);
          const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE;
          const bool null = plain && !s.tag && is_null_text(text);
          Node& node = add(null ? NodeType::Null : NodeType::Scalar, ev, s.anchor);
          node.plain = plain;
          if (!null) node.tag = s.tag ? reinterpret_cast<const char*>(s.tag) : (plain ? "?" : "!");
          node.text = std::move(text);
          done = &node;
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          const bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
          if (open.size() + 1 >= kMaxDepth) {
            throw MappingError{fmt::format("collections nested {} deep are not supported", kMaxDepth) +
                               position(mark(ev.start_mark))};
          }
          open.push_back(&add(seq ? NodeType::Sequence : NodeType::Map, ev,
                              seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          done = open.back();
          open.pop_back();
          break;
        default:
          throw MappingError{"unexpected YAML event" + position(mark(ev.start_mark))};
      }
      if (done) {
        if (open.empty()) return done;
        open.back()->children.push_back(done);
      }
      e = next();
    }
  }

  std::string text_;
  yaml_parser_t parser_{};
  std::deque<Node> nodes_;  // stable addresses
  std::map<std::string, const Node*, std::less<>> anchors_;
};

// ---------------------------------------------------------------------------
// Mapping the document onto EvConfig
//
// The YAML 1.2 core schema typing of the scalars and the errors of the mapping
// are ours.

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
// come as NodeType::Null and are typed by the caller.
Scalar resolve(const Node& node) {
  const std::string& text = node.text;
  const std::string& tag = node.tag;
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

std::string unexpected(const Node& node) {
  switch (node.type) {
    case NodeType::Null:
      return "null";
    case NodeType::Sequence:
      return "sequence";
    case NodeType::Map:
      return "map";
    case NodeType::Scalar:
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

[[noreturn]] void invalid_type(const Node& node, std::string_view expected) {
  fail(node, fmt::format("invalid type: {}, expected {}", unexpected(node), expected));
}

// A YAML number, read as a 64-bit float and narrowed.
float read_f32(const Node& node) {
  if (node.is_scalar()) {
    const Scalar s = resolve(node);
    if (s.kind == Kind::Int || s.kind == Kind::Float) {
      return support::narrow_f32(s.number);
    }
  }
  invalid_type(node, "f32");
}

std::optional<float> read_opt_f32(const Node& node) {
  if (node.is_null()) return std::nullopt;
  return read_f32(node);
}

std::optional<std::uint32_t> read_opt_u32(const Node& node) {
  if (node.is_null()) return std::nullopt;
  if (node.is_scalar()) {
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

std::string read_text(const Node& node) {
  if (node.is_scalar()) return node.text;
  invalid_type(node, "a string");
}

std::optional<std::string> read_opt_text(const Node& node) {
  if (node.is_null()) return std::nullopt;
  return read_text(node);
}

std::map<std::string, float> read_f32_map(const Node& node) {
  if (!node.is_map()) invalid_type(node, "a map");
  std::map<std::string, float> out;
  for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
    // A repeated key keeps its last value.
    out.insert_or_assign(read_text(*node.children[i]), read_f32(*node.children[i + 1]));
  }
  return out;
}

std::vector<std::string> read_text_list(const Node& node) {
  if (!node.is_sequence()) invalid_type(node, "a sequence");
  std::vector<std::string> out;
  out.reserve(node.children.size());
  for (const Node* item : node.children) out.push_back(read_text(*item));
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
  DocumentReader reader(text);
  EvConfig config = EvConfig::defaults();
  const Node* root = reader.read();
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

/*
 * Assigns YAML 1.2 core-schema types to scalar text and reads nodes into the values the EvConfig
 * fields need. resolve() chooses the type by tag: a plain scalar ("?") is tried as a boolean, then
 * an integer, then a float, and otherwise stays a string; the !!int and !!float tags force their
 * type or fail; any other tag gives a string. The read_* functions resolve scalars, check the kind
 * and range, and otherwise throw through invalid_type, whose message uses unexpected() to name
 * what the node actually holds. Scalar.text is a view into the node's text, so a Scalar must not
 * outlive its Node.
 */
#include "yaml_scalar.hpp"

#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "support/narrow.hpp"

namespace torvo_router::vehicle_config::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Empty text is rejected, so a bare sign or a prefix with no digits never counts as a number.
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
  // from_chars takes no leading '+', so it is removed here.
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
    // Example: "1e400" gives +inf, "-1e-400" gives -0.0, and a long digit string with no exponent
    // gives infinity.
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
  // Octal and hexadecimal forms take no sign: "-0x1" falls into the decimal branch, fails the
  // digit check and is not an integer. "0x" has only two characters, so it also goes to the
  // decimal branch and fails there.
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
    // Example: "18446744073709551616" saturates the magnitude at 2^64-1, which any u32 range check
    // then rejects, while number still holds about 1.8447e19.
    s.magnitude = std::numeric_limits<std::uint64_t>::max();
    // t passed the digit check, so parse_decimal always returns a value here.
    s.number = *parse_decimal(t);  // correctly rounded, as an integer conversion would be
    return s;
  }
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  if (base == 10) {
    // The signed text is parsed, so number already carries the sign, for example -12.0 for "-12".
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
  // The sign is allowed for infinity, but .nan is compared against the whole text, so "-.nan"
  // fails here and in the checks below.
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    s.number = neg ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return s;
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    s.number = std::numeric_limits<double>::quiet_NaN();
    return s;
  }
  // The check runs on the full text, sign included, which is the form is_core_float accepts.
  if (!is_core_float(t)) return std::nullopt;
  auto v = parse_decimal(t);
  if (!v) return std::nullopt;
  s.number = *v;
  return s;
}

// What the node is, for an invalid-type error.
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
  // A scalar tagged !!int or !!float whose text is no such number makes resolve throw its own
  // message instead of this one.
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

}  // namespace

Scalar resolve(const Node& node) {
  const std::string& text = node.text;
  const std::string& tag = node.tag;
  Scalar str;
  str.kind = Kind::String;
  str.text = text;
  // Booleans are recognised only in plain scalars; "true" in quotes is a string.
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
      // Lets "!!float 0x10" read as 16.0: a valid integer text is accepted and retyped as a float.
      if (auto i = resolve_int(text)) {
        Scalar f = *i;
        f.kind = Kind::Float;
        return f;
      }
      fail(node, fmt::format("invalid value: \"{}\" is not a number", text));
    }
  }
  // Other core tags, such as !!str or !!bool, and any local tag give a string.
  return str;
}

[[noreturn]] void invalid_type(const Node& node, std::string_view expected) {
  fail(node, fmt::format("invalid type: {}, expected {}", unexpected(node), expected));
}

float read_f32(const Node& node) {
  // Only Int and Float kinds pass; a boolean, a string, a null or a collection fails with invalid
  // type.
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
    // A float text such as "5.0" is refused even if it is whole. "-0" passes, because resolve_int
    // clears the sign for a magnitude of 0.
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
  // Numbers and booleans keep their raw text, so `name: 12` reads as "12". A null fails here and
  // is accepted only through read_opt_text.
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
  // Children alternate key and value; every key must be a scalar.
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
  // Every item must be a scalar; a null or nested item fails.
  for (const Node* item : node.children) out.push_back(read_text(*item));
  return out;
}

}  // namespace torvo_router::vehicle_config::yaml

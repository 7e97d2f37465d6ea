// Charger overlay loader with its own strict JSON reader.
//
// The reader deserialises straight into the records in one pass over the text:
// no document tree, no per-value allocation beyond the strings that the records
// keep. It has to see things a general DOM hides: repeated keys, the difference
// between 7 and 7.0, and the line and column of every error.
#include "routing_store/charger_overlay.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <new>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "support/mapped_file.hpp"
#include "support/narrow.hpp"
#include "support/text.hpp"

namespace routing_store {
namespace {

// Nesting budget for values that are skipped (unknown keys); the records
// themselves never go deeper than four levels.
constexpr int kMaxDepth = 128;

constexpr std::size_t kRecordFields = 17;
// The shortest record the file can hold (six required keys with the shortest
// values, or seventeen values) is 72 bytes; no valid file holds more records
// than its size divided by this.
constexpr std::size_t kMinRecordBytes = 64;
constexpr std::array<std::string_view, kRecordFields> kRecordKeys = {
    "id",       "source",        "lat",     "lon",          "power_kw",   "connector_offers",
    "type2_max_kw", "type2_cable_max_kw", "operator", "network", "plug_types", "is_fast_ac",
    "is_fast_dc", "nearest_node_id", "nearest_edge_from_node", "nearest_edge_to_node", "edge_offset_m"};
// Required keys in the order their absence is reported.
constexpr std::array<std::size_t, 6> kRequiredRecordFields = {0, 1, 2, 3, 11, 12};

constexpr std::array<std::string_view, 3> kOfferKeys = {"plug", "count", "power_kw"};

constexpr const char* kRecordExpect = "struct ChargerOverlayRecord";
constexpr const char* kRecordLengthExpect = "struct ChargerOverlayRecord with 17 elements";
constexpr const char* kOfferExpect = "struct ConnectorOffer";
constexpr const char* kOfferLengthExpect = "struct ConnectorOffer with 3 elements";

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

int field_index(std::string_view key, const std::string_view* names, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i].size() == key.size() && std::memcmp(names[i].data(), key.data(), key.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A scanned number: its text and whether it has neither fraction nor exponent.
struct NumberToken {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool is_integer = true;
  std::string_view text() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  bool parse_file(std::vector<ChargerOverlayRecord>& out) {
    skip_ws();
    const int c = peek();
    if (c != '[') return unexpected("a sequence");
    ++p_;
    skip_ws();
    if (peek() == ']') {
      ++p_;
    } else {
      while (true) {
        ChargerOverlayRecord& rec = out.emplace_back();
        if (!read_record(rec)) return false;
        if (!list_next()) return false;
        if (done_) break;
      }
    }
    skip_ws();
    if (p_ != end_) return fail("trailing characters", p_);
    return true;
  }

  // The error message with the position of the failure.
  std::string error_text() const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < err_at_; ++q) {
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    }
    return fmt::format("{} at line {} column {}", msg_, line, static_cast<std::size_t>(err_at_ - line_start) + 1);
  }

 private:
  bool fail(std::string msg, const char* at) {
    msg_ = std::move(msg);
    err_at_ = at;
    return false;
  }

  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // After an element of a list or a member of an object: consumes "," (then expects
  // another one) or the closing bracket (sets done_).
  bool list_next() { return next_in(']', "EOF while parsing a list", "expected `,` or `]`"); }
  bool object_next() { return next_in('}', "EOF while parsing an object", "expected `,` or `}`"); }

  bool next_in(char close, const char* eof_message, const char* expected_message) {
    skip_ws();
    const int c = peek();
    if (c == ',') {
      ++p_;
      skip_ws();
      if (peek() == close) return fail("trailing comma", p_);
      done_ = false;
      return true;
    }
    if (c == close) {
      ++p_;
      done_ = true;
      return true;
    }
    if (c < 0) return fail(eof_message, p_);
    return fail(expected_message, p_);
  }

  // At a key position inside an object: reads the key and the colon, leaving p_
  // at the start of the value.
  bool object_key(std::string_view& key) {
    const int c = peek();
    if (c != '"') {
      if (c < 0) return fail("EOF while parsing an object", p_);
      return fail("key must be a string", p_);
    }
    if (!read_key(key)) return false;
    skip_ws();
    if (peek() != ':') {
      if (peek() < 0) return fail("EOF while parsing an object", p_);
      return fail("expected `:`", p_);
    }
    ++p_;
    skip_ws();
    return true;
  }

  bool read_literal(std::string_view word) {
    const char* at = p_;
    for (char w : word) {
      if (p_ == end_) return fail("EOF while parsing a value", p_);
      if (*p_ != w) return fail("expected ident", at);
      ++p_;
    }
    return true;
  }

  bool read_hex4(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail("EOF while parsing a string", p_);
      const char c = *p_;
      std::uint32_t d;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return fail("invalid escape", p_);
      }
      v = v * 16 + d;
      ++p_;
    }
    return true;
  }

  // p_ is just past a backslash.
  bool read_escape(std::string& out) {
    if (p_ == end_) return fail("EOF while parsing a string", p_);
    const char* at = p_;
    switch (*p_++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        std::uint32_t cp;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape", at);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            if (end_ - p_ < 2) return fail("EOF while parsing a string", end_);
            return fail("unexpected end of hex escape", p_);
          }
          p_ += 2;
          std::uint32_t low;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape", at);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
      }
      default:
        return fail("invalid escape", at);
    }
  }

  // p_ at the opening quote. Fills `out` with the decoded text. When `view` is
  // given and the string holds no escape, only the view is set (out untouched).
  bool read_string_impl(std::string& out, std::string_view* view) {
    ++p_;
    const char* start = p_;
    bool escaped = false;
    while (true) {
      while (p_ < end_) {
        const unsigned char c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++p_;
      }
      if (p_ == end_) return fail("EOF while parsing a string", p_);
      const char c = *p_;
      if (c == '"') {
        if (view != nullptr && !escaped) {
          *view = std::string_view(start, static_cast<std::size_t>(p_ - start));
        } else {
          out.append(start, p_);
          if (view != nullptr) *view = out;
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escaped) {
          escaped = true;
          out.clear();
        }
        out.append(start, p_);
        ++p_;
        if (!read_escape(out)) return false;
        start = p_;
        continue;
      }
      return fail("control character (\\u0000-\\u001F) found while parsing a string", p_);
    }
  }

  bool read_key(std::string_view& key) { return read_string_impl(scratch_, &key); }

  bool read_string_value(std::string& out) {
    out.clear();
    return read_string_impl(out, nullptr);
  }

  // p_ at '-' or a digit.
  bool scan_number(NumberToken& tok) {
    tok.begin = p_;
    tok.is_integer = true;
    if (*p_ == '-') ++p_;
    if (p_ == end_) return fail("EOF while parsing a value", p_);
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return fail("invalid number", p_);
    } else if (is_digit(*p_)) {
      while (p_ < end_ && is_digit(*p_)) ++p_;
    } else {
      return fail("invalid number", p_);
    }
    if (p_ < end_ && *p_ == '.') {
      tok.is_integer = false;
      ++p_;
      if (p_ == end_) return fail("EOF while parsing a value", p_);
      if (!is_digit(*p_)) return fail("invalid number", p_);
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      tok.is_integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return fail("EOF while parsing a value", p_);
      if (!is_digit(*p_)) return fail("invalid number", p_);
      while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    tok.end = p_;
    return true;
  }

  // A JSON number as the nearest 64-bit float.
  bool number_to_f64(const NumberToken& tok, double& v) {
    const auto res = std::from_chars(tok.begin, tok.end, v, std::chars_format::general);
    if (res.ec == std::errc() && res.ptr == tok.end) return true;
    // Out of range: either an underflow (a tiny value, kept as strtod rounds it)
    // or an overflow, which has no finite value.
    const std::string copy(tok.begin, tok.end);
    const double d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) return fail("number out of range", tok.begin);
    v = d;
    return true;
  }

  // Describes the value at p_ for an invalid-type error and fails with it.
  bool unexpected(std::string_view expected) {
    const char* at = p_;
    std::string desc;
    switch (peek()) {
      case -1:
        return fail("EOF while parsing a value", p_);
      case 'n':
        if (!read_literal("null")) return false;
        desc = "null";
        break;
      case 't':
        if (!read_literal("true")) return false;
        desc = "boolean `true`";
        break;
      case 'f':
        if (!read_literal("false")) return false;
        desc = "boolean `false`";
        break;
      case '"': {
        std::string s;
        if (!read_string_value(s)) return false;
        if (s.size() > 64) {
          std::size_t cut = 64;
          while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
          s.resize(cut);
          s += "...";
        }
        desc = fmt::format("string \"{}\"", s);
        break;
      }
      case '[':
        desc = "sequence";
        break;
      case '{':
        desc = "map";
        break;
      default: {
        const int c = peek();
        if (c != '-' && !is_digit(c)) return fail("expected value", p_);
        NumberToken tok;
        if (!scan_number(tok)) return false;
        desc = fmt::format("{} `{}`", tok.is_integer ? "integer" : "floating point", tok.text());
        break;
      }
    }
    return fail(fmt::format("invalid type: {}, expected {}", desc, expected), at);
  }

  bool skip_value(int depth) {
    const int c = peek();
    switch (c) {
      case -1:
        return fail("EOF while parsing a value", p_);
      case 'n':
        return read_literal("null");
      case 't':
        return read_literal("true");
      case 'f':
        return read_literal("false");
      case '"':
        return read_string_value(skip_scratch_);
      case '[': {
        if (depth >= kMaxDepth) return fail("recursion limit exceeded", p_);
        ++p_;
        skip_ws();
        if (peek() == ']') {
          ++p_;
          return true;
        }
        while (true) {
          if (!skip_value(depth + 1)) return false;
          if (!list_next()) return false;
          if (done_) return true;
        }
      }
      case '{': {
        if (depth >= kMaxDepth) return fail("recursion limit exceeded", p_);
        ++p_;
        skip_ws();
        if (peek() == '}') {
          ++p_;
          return true;
        }
        while (true) {
          std::string_view key;
          if (!object_key(key)) return false;
          if (!skip_value(depth + 1)) return false;
          if (!object_next()) return false;
          if (done_) return true;
        }
      }
      default: {
        if (c != '-' && !is_digit(c)) return fail("expected value", p_);
        NumberToken tok;
        return scan_number(tok);
      }
    }
  }

  // ---- typed values -------------------------------------------------------

  bool read_i64(std::int64_t& v) {
    const int c = peek();
    if (c != '-' && !is_digit(c)) return unexpected("i64");
    const char* at = p_;
    NumberToken tok;
    if (!scan_number(tok)) return false;
    if (!tok.is_integer) return fail(fmt::format("invalid type: floating point `{}`, expected i64", tok.text()), at);
    const bool negative = *tok.begin == '-';
    const char* q = tok.begin + (negative ? 1 : 0);
    // Magnitude limit: 2^63 − 1, or 2^63 for a negative value.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    std::uint64_t mag = 0;
    for (; q < tok.end; ++q) {
      const std::uint64_t d = static_cast<std::uint64_t>(*q - '0');
      if (mag > (limit - d) / 10) {
        return fail(fmt::format("invalid value: integer `{}`, expected i64", tok.text()), at);
      }
      mag = mag * 10 + d;
    }
    v = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
    return true;
  }

  bool read_u32(std::uint32_t& v) {
    const int c = peek();
    if (c != '-' && !is_digit(c)) return unexpected("u32");
    const char* at = p_;
    NumberToken tok;
    if (!scan_number(tok)) return false;
    if (!tok.is_integer) return fail(fmt::format("invalid type: floating point `{}`, expected u32", tok.text()), at);
    const bool negative = *tok.begin == '-';
    std::uint64_t mag = 0;
    bool too_large = false;
    for (const char* q = tok.begin + (negative ? 1 : 0); q < tok.end; ++q) {
      mag = mag * 10 + static_cast<std::uint64_t>(*q - '0');
      if (mag > 0xFFFFFFFFull) {
        too_large = true;
        break;
      }
    }
    if (too_large || (negative && mag != 0)) {
      return fail(fmt::format("invalid value: integer `{}`, expected u32", tok.text()), at);
    }
    v = static_cast<std::uint32_t>(mag);
    return true;
  }

  bool read_f64(double& v, std::string_view expected) {
    const int c = peek();
    if (c != '-' && !is_digit(c)) return unexpected(expected);
    NumberToken tok;
    if (!scan_number(tok)) return false;
    return number_to_f64(tok, v);
  }

  bool read_f32(float& v) {
    double d;
    if (!read_f64(d, "f32")) return false;
    v = support::narrow_f32(d);
    return true;
  }

  bool read_string(std::string& v) {
    if (peek() != '"') return unexpected("a string");
    return read_string_value(v);
  }

  bool read_bool(bool& v) {
    const int c = peek();
    if (c == 't') {
      if (!read_literal("true")) return false;
      v = true;
      return true;
    }
    if (c == 'f') {
      if (!read_literal("false")) return false;
      v = false;
      return true;
    }
    return unexpected("a boolean");
  }

  // Null means absent; anything else must be the inner type.
  bool at_null(bool& is_null) {
    is_null = false;
    if (peek() != 'n') return true;
    if (!read_literal("null")) return false;
    is_null = true;
    return true;
  }

  bool read_opt_f32(std::optional<float>& v) {
    bool is_null;
    if (!at_null(is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    float f;
    if (!read_f32(f)) return false;
    v = f;
    return true;
  }

  bool read_opt_i64(std::optional<std::int64_t>& v) {
    bool is_null;
    if (!at_null(is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    std::int64_t i;
    if (!read_i64(i)) return false;
    v = i;
    return true;
  }

  bool read_opt_string(std::optional<std::string>& v) {
    bool is_null;
    if (!at_null(is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    if (peek() != '"') return unexpected("a string");
    v.emplace();
    return read_string_value(*v);
  }

  // ---- connector offers ---------------------------------------------------

  bool read_offer_field(int idx, ConnectorOffer& o) {
    switch (idx) {
      case 0: return read_string(o.plug);
      case 1: return read_u32(o.count);
      default: return read_f32(o.power_kw);
    }
  }

  // The members of an object whose "{" was just consumed, up to and including "}":
  // known keys (bit i of `seen` per key) go to read_field(i), a key seen twice is an
  // error, unknown keys are skipped with their value (at nesting depth `depth`).
  template <class ReadField>
  bool read_members(const std::string_view* keys, std::size_t key_count, int depth, std::uint32_t& seen,
                    ReadField&& read_field) {
    skip_ws();
    if (peek() == '}') {
      ++p_;
      return true;
    }
    while (true) {
      std::string_view key;
      if (!object_key(key)) return false;
      const int idx = field_index(key, keys, key_count);
      if (idx < 0) {
        if (!skip_value(depth)) return false;
      } else {
        if (seen & (1u << idx)) return fail(fmt::format("duplicate field `{}`", keys[idx]), p_);
        seen |= 1u << idx;
        if (!read_field(idx)) return false;
      }
      if (!object_next()) return false;
      if (done_) return true;
    }
  }

  bool read_offer(ConnectorOffer& o) {
    const int c = peek();
    if (c == '{') {
      ++p_;
      std::uint32_t seen = 0;
      if (!read_members(kOfferKeys.data(), kOfferKeys.size(), 4, seen,
                        [&](int idx) { return read_offer_field(idx, o); })) {
        return false;
      }
      for (std::size_t i = 0; i < kOfferKeys.size(); ++i) {
        if (!(seen & (1u << i))) return fail(fmt::format("missing field `{}`", kOfferKeys[i]), p_);
      }
      return true;
    }
    if (c == '[') return read_tuple(3, kOfferLengthExpect, [&](int i) { return read_offer_field(i, o); });
    return unexpected(kOfferExpect);
  }

  bool read_offers(std::vector<ConnectorOffer>& v) {
    if (peek() != '[') return unexpected("a sequence");
    ++p_;
    skip_ws();
    v.clear();
    if (peek() == ']') {
      ++p_;
      return true;
    }
    while (true) {
      if (!read_offer(v.emplace_back())) return false;
      if (!list_next()) return false;
      if (done_) return true;
    }
  }

  // A struct written as an array of exactly `want` values: field i is read by
  // read_field(i). Extra values are counted so the error names the length.
  template <class F>
  bool read_tuple(int want, const char* expect, F&& read_field) {
    ++p_;
    skip_ws();
    int count = 0;
    if (peek() == ']') {
      ++p_;
    } else {
      while (true) {
        if (count < want) {
          if (!read_field(count)) return false;
        } else if (!skip_value(3)) {
          return false;
        }
        ++count;
        if (!list_next()) return false;
        if (done_) break;
      }
    }
    if (count != want) return fail(fmt::format("invalid length {}, expected {}", count, expect), p_);
    return true;
  }

  // ---- records ------------------------------------------------------------

  bool read_record_field(int idx, ChargerOverlayRecord& r) {
    switch (idx) {
      case 0: return read_i64(r.id);
      case 1: return read_string(r.source);
      case 2: return read_f64(r.lat, "f64");
      case 3: return read_f64(r.lon, "f64");
      case 4: return read_opt_f32(r.power_kw);
      case 5: return read_offers(r.connector_offers);
      case 6: return read_opt_f32(r.type2_max_kw);
      case 7: return read_opt_f32(r.type2_cable_max_kw);
      case 8: return read_opt_string(r.operator_);
      case 9: return read_opt_string(r.network);
      case 10: return read_opt_string(r.plug_types);
      case 11: return read_bool(r.is_fast_ac);
      case 12: return read_bool(r.is_fast_dc);
      case 13: return read_opt_i64(r.nearest_node_id);
      case 14: return read_opt_i64(r.nearest_edge_from_node);
      case 15: return read_opt_i64(r.nearest_edge_to_node);
      default: return read_opt_f32(r.edge_offset_m);
    }
  }

  bool read_record(ChargerOverlayRecord& r) {
    const int c = peek();
    if (c == '[') return read_tuple(kRecordFields, kRecordLengthExpect, [&](int i) { return read_record_field(i, r); });
    if (c != '{') return unexpected(kRecordExpect);
    ++p_;
    std::uint32_t seen = 0;
    if (!read_members(kRecordKeys.data(), kRecordKeys.size(), 2, seen,
                      [&](int idx) { return read_record_field(idx, r); })) {
      return false;
    }
    for (std::size_t i : kRequiredRecordFields) {
      if (!(seen & (1u << i))) return fail(fmt::format("missing field `{}`", kRecordKeys[i]), p_);
    }
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool done_ = false;  // set by list_next/object_next when the container closed
  std::string msg_;
  const char* err_at_ = nullptr;
  std::string scratch_;       // keys that hold escapes
  std::string skip_scratch_;  // strings that are skipped
};

// The number of elements of the outer array, counted without parsing them, so
// the records can be written once into a vector of the right size: growing one
// by doubling copies these ~300-byte records over and over and holds up to three
// times the final size at its peak. Bounded by what a valid file can hold; on a
// malformed file this is only a guess, and the parser reports the error.
std::size_t estimate_record_count(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t depth = 0;
  std::size_t commas = 0;
  bool any = false;
  while (p < end) {
    const char c = *p++;
    switch (c) {
      case '"':
        // Skip the string: the next quote not escaped by an odd run of backslashes.
        while (true) {
          const void* q = std::memchr(p, '"', static_cast<std::size_t>(end - p));
          if (q == nullptr) {
            p = end;
            break;
          }
          const char* quote = static_cast<const char*>(q);
          std::size_t backslashes = 0;
          for (const char* b = quote; b > p && b[-1] == '\\'; --b) ++backslashes;
          p = quote + 1;
          if (backslashes % 2 == 0) break;
        }
        break;
      case '[':
      case '{':
        if (depth == 1) any = true;
        ++depth;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      case ',':
        if (depth == 1) ++commas;
        break;
      default:
        break;
    }
  }
  const std::size_t count = any ? commas + 1 : 0;
  return std::min(count, text.size() / kMinRecordBytes + 1);
}

}  // namespace

support::Result<std::vector<ChargerOverlayRecord>> parse_charger_overlay_records(std::string_view text) {
  std::vector<ChargerOverlayRecord> records;
  try {
    records.reserve(estimate_record_count(text));
  } catch (const std::bad_alloc&) {
    // Only a speed-up: without it the vector grows as it goes.
  }
  Reader reader(text);
  if (!reader.parse_file(records)) return support::Error(reader.error_text());
  return records;
}

support::Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(const std::string& path) {
  auto file = support::MappedFile::open(path);
  if (!file.ok()) return std::move(file).error().context("Failed to read charger overlay records: " + path);
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  if (!support::text::is_valid_utf8(text)) {
    return support::Error("stream did not contain valid UTF-8")
        .context("Failed to read charger overlay records: " + path);
  }
  auto records = parse_charger_overlay_records(text);
  if (!records.ok()) return std::move(records).error().context("Failed to parse charger overlay records: " + path);
  return records;
}

}  // namespace routing_store

/*
 * Implements the reader's out-of-line methods: error recording and line/column text, skipping of
 * unknown values, literals, strings with escape decoding into UTF-8, number scanning and the typed
 * reads. Every method works on the cursor p_ inside the text [begin_, end_) and moves it past what
 * it consumes. On any problem a method calls fail, which stores a message and a position and
 * returns false; that false is passed straight up to the caller. error_text turns the stored
 * position into a line and column afterwards. Typed readers peek at the next character and hand
 * values of the wrong kind to unexpected, which reads the value so it can describe it.
 */
#include "json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "support/narrow.hpp"

namespace routing_store::json {
namespace {

// Nesting budget for values that are skipped (unknown keys).
constexpr int kMaxDepth = 128;

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Writes the code point as 1 to 4 UTF-8 bytes. For example, U+00E9 takes the two-byte branch:
// 0xC0|(0xE9>>6) = 0xC3 and 0x80|(0xE9&0x3F) = 0xA9. The callers pass at most 0x10FFFF, because
// read_escape has already rejected or combined surrogates.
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

}  // namespace

// A scanned number: its text and whether it has neither fraction nor exponent.
struct Reader::NumberToken {
  const char* begin = nullptr;
  const char* end = nullptr;
  bool is_integer = true;
  std::string_view text() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

// ---- errors -------------------------------------------------------------------

bool Reader::fail(std::string msg, const char* at) {
  // Keeps only the latest message and position. It always returns false, so callers can write
  // return fail(...).
  msg_ = std::move(msg);
  err_at_ = at;
  return false;
}

std::string Reader::error_text() const {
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

// The three reporters below point at the current cursor. For a missing field that is just past the
// closed object.
bool Reader::missing_field(std::string_view key) { return fail(fmt::format("missing field `{}`", key), p_); }

bool Reader::duplicate_field(std::string_view key) { return fail(fmt::format("duplicate field `{}`", key), p_); }

bool Reader::invalid_length(int count, const char* expect) {
  return fail(fmt::format("invalid length {}, expected {}", count, expect), p_);
}

// Describes the value at p_ for an invalid-type error and fails with it.
bool Reader::unexpected(std::string_view expected) {
  // The start of the value is remembered, so the error points at the value even though describing
  // it moves p_ past it.
  const char* at = p_;
  std::string desc;
  switch (peek()) {
    case -1:
      return fail("EOF while parsing a value", p_);
    case 'n':
      // A malformed literal reports its own error instead of the type error.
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
      // The string is cut to 64 bytes. If byte 64 is a UTF-8 continuation byte, the cut moves back
      // to the lead byte, so a multi-byte character is never split.
      if (s.size() > 64) {
        std::size_t cut = 64;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s.resize(cut);
        s += "...";
      }
      desc = fmt::format("string \"{}\"", s);
      break;
    }
    // Arrays and maps are not read. The error points at their opening bracket.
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

// ---- structure ----------------------------------------------------------------

bool Reader::skip_value(int depth) {
  // depth counts the enclosing containers. Entering another one once depth reaches kMaxDepth (128)
  // fails before any recursion happens. Object keys are read through object_key and thrown away.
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
      // Skipped strings are decoded into the member buffer skip_scratch_.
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
        // Each element is followed by list_next, and the array is finished once done_ is set after
        // it. The object loop below works the same way with object_next.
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

// ---- literals and strings -----------------------------------------------------

bool Reader::read_literal(std::string_view word) {
  // A wrong character reports "expected ident" at the start of the word, while running out of text
  // reports EOF at the end. So "nil" fails at 'n', and a text ending in "nul" fails as EOF.
  const char* at = p_;
  for (char w : word) {
    if (p_ == end_) return fail("EOF while parsing a value", p_);
    if (*p_ != w) return fail("expected ident", at);
    ++p_;
  }
  return true;
}

// Reads exactly four hex digits of either case, most significant first, so "00e9" gives 0xE9. A
// bad digit fails at that digit.
bool Reader::read_hex4(std::uint32_t& v) {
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
bool Reader::read_escape(std::string& out) {
  // at is the escape letter just past the backslash. It is where escape errors point.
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

// p_ at the opening quote. Fills `out` with the decoded text. When `view` is given
// and the string holds no escape, only the view is set (out untouched).
bool Reader::read_string_impl(std::string& out, std::string_view* view) {
  // Plain bytes are scanned in runs without copying. On the first backslash, out is cleared and
  // the bytes before the backslash are copied into it. After each escape, copying resumes from the
  // new start.
  ++p_;
  const char* start = p_;
  bool escaped = false;
  while (true) {
    while (p_ < end_) {
      const unsigned char c = static_cast<unsigned char>(*p_);
      // Bytes below 0x20 must be escaped in JSON. They stop the scan and fail at the
      // control-character error below.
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
        // With escapes present, the view refers to out. It stays valid only while out is left
        // unchanged.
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

// ---- numbers ------------------------------------------------------------------

// p_ at '-' or a digit.
bool Reader::scan_number(NumberToken& tok) {
  // Follows the JSON number grammar: an optional minus, then either a single 0 or digits without a
  // leading zero, then an optional fraction of at least one digit, then an optional exponent with
  // an optional sign and at least one digit. So "012" fails at '1' and "1." fails. A fraction or
  // an exponent clears is_integer, so "1e3" counts as floating point.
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
bool Reader::number_to_f64(const NumberToken& tok, double& v) {
  // If from_chars reports out of range, the text is parsed again with strtod. "1e400" gives
  // infinity and fails, while "1e-400" keeps the tiny or zero value that strtod produces.
  const auto res = std::from_chars(tok.begin, tok.end, v, std::chars_format::general);
  if (res.ec == std::errc() && res.ptr == tok.end) return true;
  // Out of range: either an underflow (a tiny value, kept as strtod rounds it) or an
  // overflow, which has no finite value.
  const std::string copy(tok.begin, tok.end);
  const double d = std::strtod(copy.c_str(), nullptr);
  if (std::isinf(d)) return fail("number out of range", tok.begin);
  v = d;
  return true;
}

// ---- typed values -------------------------------------------------------------

bool Reader::read_i64(std::int64_t& v) {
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
  // The unsigned subtraction wraps to the two's-complement pattern, so mag 2^63 becomes the
  // smallest int64.
  v = negative ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return true;
}

bool Reader::read_u32(std::uint32_t& v) {
  const int c = peek();
  if (c != '-' && !is_digit(c)) return unexpected("u32");
  const char* at = p_;
  NumberToken tok;
  if (!scan_number(tok)) return false;
  if (!tok.is_integer) return fail(fmt::format("invalid type: floating point `{}`, expected u32", tok.text()), at);
  const bool negative = *tok.begin == '-';
  // The value is accumulated in 64 bits, and the loop stops as soon as it passes 0xFFFFFFFF, so
  // the accumulator cannot overflow. "4294967296" is rejected, "-0" is accepted as 0, and any
  // other negative is rejected.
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

bool Reader::read_f64(double& v, std::string_view expected) {
  const int c = peek();
  // expected names the type in the error, which lets read_f32 report "expected f32".
  if (c != '-' && !is_digit(c)) return unexpected(expected);
  NumberToken tok;
  if (!scan_number(tok)) return false;
  return number_to_f64(tok, v);
}

bool Reader::read_f32(float& v) {
  double d;
  if (!read_f64(d, "f32")) return false;
  // The number is parsed as a double first and then narrowed through support::narrow_f32.
  v = support::narrow_f32(d);
  return true;
}

bool Reader::read_string(std::string& v) {
  if (peek() != '"') return unexpected("a string");
  return read_string_value(v);
}

bool Reader::read_bool(bool& v) {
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

// is_null is set only when a null literal was consumed. Any other value is left in place, the
// method returns true, and the caller reads that value.
bool Reader::at_null(bool& is_null) {
  is_null = false;
  if (peek() != 'n') return true;
  if (!read_literal("null")) return false;
  is_null = true;
  return true;
}

}  // namespace routing_store::json

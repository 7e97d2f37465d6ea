// A strict streaming JSON reader that deserialises straight into the caller's
// structures in one pass over the text: no document tree, no per-value allocation
// beyond the strings that the caller keeps. It sees what a general DOM hides:
// repeated keys, the difference between 7 and 7.0, and the line and column of every
// error.
//
// Every read_* member expects the reader at the start of a value (white space
// already skipped) and returns false after recording the first error; the caller
// then stops and asks for error_text(). Error texts name the expected type by its
// short name in the charger file's messages: "i64" and "u32" for signed 64-bit and
// unsigned 32-bit integers, "f32" and "f64" for 32- and 64-bit floats, "a string", ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace routing_store::json {

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Records an error at the current position and returns false.
  bool fail_here(std::string msg) { return fail(std::move(msg), p_); }
  // The error message with the position of the failure: "... at line L column C".
  std::string error_text() const;

  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  bool at_end() const { return p_ == end_; }
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // Describes the value at the current position for an invalid-type error
  // ("invalid type: integer `7`, expected a string") and fails with it.
  bool unexpected(std::string_view expected);

  // ---- typed values ---------------------------------------------------------

  bool read_i64(std::int64_t& v);
  bool read_u32(std::uint32_t& v);
  // `expected` names the type in an invalid-type error.
  bool read_f64(double& v, std::string_view expected);
  // Read as the nearest 64-bit float, then narrowed.
  bool read_f32(float& v);
  bool read_string(std::string& v);
  bool read_bool(bool& v);

  // Null means absent; anything else must be the inner type, read by
  // read_value(T&) into the engaged optional.
  template <class T, class ReadValue>
  bool read_optional(std::optional<T>& v, ReadValue&& read_value) {
    bool is_null;
    if (!at_null(is_null)) return false;
    if (is_null) {
      v.reset();
      return true;
    }
    return read_value(v.emplace());
  }

  // ---- containers -------------------------------------------------------------

  // An array whose elements are each read by read_element().
  template <class ReadElement>
  bool read_sequence(ReadElement&& read_element) {
    if (peek() != '[') return unexpected("a sequence");
    ++p_;
    skip_ws();
    if (peek() == ']') {
      ++p_;
      return true;
    }
    while (true) {
      if (!read_element()) return false;
      if (!list_next()) return false;
      if (done_) return true;
    }
  }

  // An object at the current "{": known keys (bit i of `seen` for keys[i]) go to
  // read_field(i), a key seen twice is an error, unknown keys are skipped with their
  // value (at nesting depth `depth`). The caller checks `seen` for missing keys.
  template <class ReadField>
  bool read_object(std::span<const std::string_view> keys, int depth, std::uint32_t& seen, ReadField&& read_field) {
    ++p_;
    skip_ws();
    if (peek() == '}') {
      ++p_;
      return true;
    }
    while (true) {
      std::string_view key;
      if (!object_key(key)) return false;
      const int idx = field_index(key, keys);
      if (idx < 0) {
        if (!skip_value(depth)) return false;
      } else {
        if (seen & (1u << idx)) return duplicate_field(keys[static_cast<std::size_t>(idx)]);
        seen |= 1u << idx;
        if (!read_field(idx)) return false;
      }
      if (!object_next()) return false;
      if (done_) return true;
    }
  }

  // A struct written as an array at the current "[" of exactly `want` values: field
  // i is read by read_field(i). Extra values are skipped and counted so that the
  // error names the length; `expect` names the struct in it.
  template <class ReadField>
  bool read_tuple(int want, const char* expect, ReadField&& read_field) {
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
    if (count != want) return invalid_length(count, expect);
    return true;
  }

  // Fails with "missing field `key`" at the current position.
  bool missing_field(std::string_view key);

 private:
  struct NumberToken;

  bool fail(std::string msg, const char* at);

  static int field_index(std::string_view key, std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i].size() == key.size() && std::memcmp(names[i].data(), key.data(), key.size()) == 0) {
        return static_cast<int>(i);
      }
    }
    return -1;
  }
  bool duplicate_field(std::string_view key);
  bool invalid_length(int count, const char* expect);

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

  // At a key position inside an object: reads the key and the colon, leaving p_ at
  // the start of the value.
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

  bool read_literal(std::string_view word);
  bool read_hex4(std::uint32_t& v);
  bool read_escape(std::string& out);
  bool read_string_impl(std::string& out, std::string_view* view);
  bool read_key(std::string_view& key) { return read_string_impl(scratch_, &key); }
  bool read_string_value(std::string& out) {
    out.clear();
    return read_string_impl(out, nullptr);
  }
  bool scan_number(NumberToken& tok);
  bool number_to_f64(const NumberToken& tok, double& v);
  bool skip_value(int depth);
  bool at_null(bool& is_null);

  const char* begin_;
  const char* p_;
  const char* end_;
  bool done_ = false;  // set by list_next/object_next when the container closed
  std::string msg_;
  const char* err_at_ = nullptr;
  std::string scratch_;       // keys that hold escapes
  std::string skip_scratch_;  // strings that are skipped
};

}  // namespace routing_store::json

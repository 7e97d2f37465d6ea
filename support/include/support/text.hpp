// Text helpers: UTF-8 decoding and validation, white-space trimming, ASCII case mapping.
//
// UTF-8 here is Unicode's well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF. Every function takes any bytes; where it says "sequence" it means a
// well-formed one, and malformed bytes are never decoded into a code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace support::text {

// ---------------------------------------------------------------------------
// UTF-8

namespace detail {

// How many bytes of a sequence start at s[i] (i < s.size()): the whole length when the
// sequence is well-formed (`complete`), else the length of its longest well-formed
// prefix, at least 1.
inline std::size_t utf8_prefix(std::string_view s, std::size_t i, bool& complete) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  complete = true;
  if (b0 < 0x80) return 1;
  std::size_t need;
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
    complete = false;
    return 1;
  }
  std::size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) break;
  }
  complete = k == need;
  return k;
}

}  // namespace detail

// Length of the sequence at s[i] (i < s.size()), or 0 when the bytes there do not
// start one.
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  bool complete = false;
  const std::size_t n = detail::utf8_prefix(s, i, complete);
  return complete ? n : 0;
}

// The code point of the sequence at s[i] (i < s.size()) and its length; nothing when
// the bytes there do not start one.
inline std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view s, std::size_t i) {
  const std::size_t len = utf8_sequence_length(s, i);
  if (len == 0) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(s[i]);
  char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return std::pair{cp, len};
}

// Whether all n bytes at p are well-formed UTF-8. Runs of ASCII are checked 32 bytes
// at a time, shorter ones eight at a time.
inline bool is_valid_utf8(const std::uint8_t* p, std::size_t n) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const std::uint8_t* end = p + n;
  while (p < end) {
    if (end - p >= 32) {
      std::uint64_t block[4];
      std::memcpy(block, p, 32);
      if (((block[0] | block[1] | block[2] | block[3]) & kHighBits) == 0) {
        p += 32;
        continue;
      }
    }
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if ((chunk & kHighBits) == 0) {
        p += 8;
        continue;
      }
    }
    std::uint8_t b = *p;
    if (b < 0x80) {
      ++p;
      continue;
    }
    auto cont = [](std::uint8_t c) { return (c & 0xC0) == 0x80; };
    if (b >= 0xC2 && b <= 0xDF) {
      if (end - p < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (end - p < 3) return false;
      std::uint8_t lo = 0x80, hi = 0xBF;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (p[1] < lo || p[1] > hi || !cont(p[2])) return false;
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (end - p < 4) return false;
      std::uint8_t lo = 0x80, hi = 0xBF;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// The text with every maximal malformed stretch replaced by U+FFFD, one replacement
// per longest prefix of a sequence (as lossy displays do).
inline std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    bool complete = false;
    const std::size_t n = detail::utf8_prefix(s, i, complete);
    if (complete) {
      out.append(s, i, n);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += n;
  }
  return out;
}

// ---------------------------------------------------------------------------
// White space

// Unicode's White_Space property.
inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes Unicode white space from both ends. Only well-formed sequences count as
// white space; malformed bytes end the trimming on their side.
inline std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    const auto c = decode_utf8(s, 0);
    if (!c || !is_white_space(c->first)) break;
    s.remove_prefix(c->second);
  }
  while (!s.empty()) {
    // The last sequence starts at the last byte that is not a continuation byte,
    // looking back at most three bytes.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto c = decode_utf8(s, start);
    if (!c || start + c->second != s.size() || !is_white_space(c->first)) break;
    s.remove_suffix(c->second);
  }
  return s;
}

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
inline bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes ASCII white space from both ends; other bytes are kept.
inline std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// ---------------------------------------------------------------------------
// ASCII case

inline char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Every ASCII letter in lower case; every other byte as it is.
inline std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

}  // namespace support::text

// The UTF-8 check of string fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace protowire {

// Rules of Unicode's well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
inline bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  const std::uint8_t* end = p + n;
  while (p < end) {
    // Skips eight ASCII bytes at once when no byte has its top bit set.
    if (end - p >= 8) {
      std::uint64_t chunk;
      std::memcpy(&chunk, p, 8);
      if ((chunk & 0x8080808080808080ULL) == 0) {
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
    // Excludes 0xC0 and 0xC1, whose two-byte forms would be overlong.
    if (b >= 0xC2 && b <= 0xDF) {
      if (end - p < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (end - p < 3) return false;
      std::uint8_t lo = 0x80, hi = 0xBF;
      // 0xE0 requires at least 0xA0 next to rule out overlong forms; 0xED allows at most 0x9F to
      // rule out surrogates.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (p[1] < lo || p[1] > hi || !cont(p[2])) return false;
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (end - p < 4) return false;
      std::uint8_t lo = 0x80, hi = 0xBF;
      // 0xF0 requires at least 0x90 to rule out overlong forms; 0xF4 allows at most 0x8F to stay
      // at or below U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return false;
      p += 4;
    } else {
      // Rejects stray continuation bytes 0x80–0xBF, 0xC0, 0xC1 and 0xF5–0xFF.
      return false;
    }
  }
  return true;
}

}  // namespace protowire

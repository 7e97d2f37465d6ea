// Wire primitives of the protobuf binary format: wire types, keys, the nesting
// budget, and the writers of varints, fixed-width values and byte runs.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace protowire {

enum WireType : std::uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// The nesting budget of a top-level decode: 100 messages (and groups) deep.
inline constexpr int kRecursionLimit = 100;

// "Varint", "SixtyFourBit", ...: the wire type as decode errors name it.
const char* wire_type_name(std::uint32_t wt);

// ---------------------------------------------------------------------------
// Encoding primitives. Callers size the output first, so writers never check.

constexpr std::size_t varint_len(std::uint64_t v) {
  return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}

constexpr std::uint64_t make_key(std::uint32_t number, std::uint32_t wt) {
  return (static_cast<std::uint64_t>(number) << 3) | wt;
}

inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

inline std::uint8_t* put_fixed64(std::uint8_t* p, std::uint64_t bits) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &bits, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return p + 8;
}

inline std::uint8_t* put_bytes(std::uint8_t* p, std::string_view s) {
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace protowire

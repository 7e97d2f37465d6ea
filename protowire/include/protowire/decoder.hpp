// Decoding state. Every read is bounded by `end`, the end of the whole input,
// not the end of the enclosing message: a field that overruns its message is
// read whole and then reported as "delimited length exceeded", while one that
// overruns the input is a "buffer underflow" or "invalid varint". Clients see
// these texts, so the order of checks matters as much as the checks themselves.
//
// Functions return false after recording the description in `err`; callers
// higher up add their (message, field) pair as the failure travels outward.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protowire/decode_result.hpp"
#include "protowire/wire.hpp"

#define PROTOWIRE_INLINE inline __attribute__((always_inline))
#define PROTOWIRE_COLD __attribute__((noinline, cold))

namespace protowire {

struct Decoder {
  const std::uint8_t* p;
  const std::uint8_t* end;
  DecodeError* err;

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

  // Failures are rare: keep their string building out of the hot loops.
  PROTOWIRE_COLD bool fail(const char* description);
  PROTOWIRE_COLD bool wire_type_error(std::uint32_t got, std::uint32_t expected);
  PROTOWIRE_COLD bool key_error(std::uint64_t key);

  // At most ten bytes; the tenth may only carry the top bit of a 64-bit value.
  PROTOWIRE_INLINE bool read_varint(std::uint64_t& out) {
    if (p < end && *p < 0x80) [[likely]] {
      out = *p++;
      return true;
    }
    return read_varint_slow(out);
  }

  __attribute__((noinline)) bool read_varint_slow(std::uint64_t& out);

  PROTOWIRE_INLINE bool read_key(std::uint32_t& number, std::uint32_t& wt) {
    std::uint64_t key = 0;
    if (!read_varint(key)) return false;
    if (key > 0xFFFFFFFFULL || (key & 7) > 5 || key < 8) [[unlikely]] return key_error(key);
    wt = static_cast<std::uint32_t>(key & 7);
    number = static_cast<std::uint32_t>(key >> 3);
    return true;
  }

  PROTOWIRE_INLINE bool read_fixed64(std::uint64_t& out) {
    if (remaining() < 8) [[unlikely]] return fail("buffer underflow");
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, p, 8);
    } else {
      for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    }
    p += 8;
    out = v;
    return true;
  }

  // Reads a length prefix and returns where the delimited run ends.
  PROTOWIRE_INLINE bool read_limit(const std::uint8_t*& limit) {
    std::uint64_t len = 0;
    if (!read_varint(len)) return false;
    if (len > remaining()) [[unlikely]] return fail("buffer underflow");
    limit = p + len;
    return true;
  }

  PROTOWIRE_INLINE bool finish_delimited(const std::uint8_t* limit) {
    if (p != limit) [[unlikely]] return fail("delimited length exceeded");
    return true;
  }

  // Skips one field of an unknown number (groups included), within `depth` levels.
  bool skip_field(std::uint32_t wt, std::uint32_t number, int depth);
};

}  // namespace protowire

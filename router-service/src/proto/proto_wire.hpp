// The wire-format core shared by every message codec: varints, keys, skipping
// of unknown fields and groups, nesting budget, and the generic encode/decode
// driven by one declarative field table per message (MessageDef<M>).
//
// A field table lists (number, name, member pointer) in ascending number order;
// the member's C++ type selects its wire handling (FieldCodec<T>). Decoding
// reads against the end of the whole input, not the end of the enclosing
// message: a field that overruns its message is read whole and then reported
// as "delimited length exceeded", while one that overruns the input is a
// "buffer underflow" or "invalid varint". Clients see these texts, so the
// order of checks matters as much as the checks themselves.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "torvo_router/proto/proto.hpp"

namespace torvo_router::proto::wire {

// These are the six wire types, numbered as in the protobuf encoding. The low three bits of every
// key carry one of them, and read_key rejects 6 and 7.
enum WireType : std::uint32_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

// This is the nesting budget handed to the top-level merge_fields. Each nested message, map entry
// or skipped field checks it and spends one level. With 100, the decoder accepts 100 levels of
// nested messages below the top one and fails on entering the 101st with "recursion limit
// reached".
inline constexpr int kRecursionLimit = 100;

// This gives the names used in error texts. The default branch covers 5; larger values never
// arrive because read_key rejects them first and every kWire constant is in range.
inline const char* wire_type_name(std::uint32_t wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    default: return "ThirtyTwoBit";
  }
}

// ---------------------------------------------------------------------------
// Encoding primitives. Callers size the output first, so writers never check.

constexpr std::size_t varint_len(std::uint64_t v) {
  // This is the number of bytes v needs as a varint, at seven bits per byte; bit_width(v | 1)
  // makes zero count as one byte. For example, 0 gives (1+6)/7 = 1, 300 has bit_width 9 and gives
  // (9+6)/7 = 2, and any value with bit 63 set gives (64+6)/7 = 10.
  return (static_cast<std::size_t>(std::bit_width(v | 1)) + 6) / 7;
}

// The field number is shifted past the three wire-type bits. Field 1 with kLengthDelimited gives
// 0x0A, a single byte.
constexpr std::uint64_t make_key(std::uint32_t number, std::uint32_t wt) {
  return (static_cast<std::uint64_t>(number) << 3) | wt;
}

// This writes seven bits per byte, low group first, with the top bit set on every byte but the
// last. For example, 300 becomes AC 02.
inline std::uint8_t* put_varint(std::uint8_t* p, std::uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<std::uint8_t>(v);
  return p;
}

// Fixed 64-bit values are little-endian on the wire. Little-endian hosts copy the bytes as they
// are, and other hosts store them lowest byte first.
inline std::uint8_t* put_fixed64(std::uint8_t* p, std::uint64_t bits) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &bits, 8);
  } else {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return p + 8;
}

inline std::uint8_t* put_bytes(std::uint8_t* p, std::string_view s) {
  // memcpy with a null pointer is undefined even for zero bytes, and an empty view may carry a
  // null data pointer, so an empty input skips the copy.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Rules of Unicode's well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF.
inline bool valid_utf8(const std::uint8_t* p, std::size_t n) {
  const std::uint8_t* end = p + n;
  while (p < end) {
    // Eight bytes with no top bit set are all ASCII and are passed over at once. Tails shorter
    // than eight bytes go byte by byte.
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
    // Lead bytes C0 and C1 could only start overlong two-byte forms, so the two-byte range begins
    // at C2.
    if (b >= 0xC2 && b <= 0xDF) {
      if (end - p < 2 || !cont(p[1])) return false;
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (end - p < 3) return false;
      std::uint8_t lo = 0x80, hi = 0xBF;
      // After E0 the second byte must be at least A0, which rejects overlong three-byte forms.
      // After ED it must be at most 9F, which rejects the surrogates U+D800 to U+DFFF.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
      if (p[1] < lo || p[1] > hi || !cont(p[2])) return false;
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (end - p < 4) return false;
      std::uint8_t lo = 0x80, hi = 0xBF;
      // After F0 the second byte must be at least 90, which rejects overlong four-byte forms.
      // After F4 it must be at most 8F, which keeps code points at or below U+10FFFF.
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
      if (p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return false;
      p += 4;
    } else {
      // Stray continuation bytes 80 to BF, C0, C1 and F5 to FF cannot start a character.
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Decoding state. Every read is bounded by `end`, the end of the whole input.
// Functions return false after recording the description in `err`; callers
// higher up add their (message, field) pair as the failure travels outward.

#define TORVO_PROTO_INLINE inline __attribute__((always_inline))
#define TORVO_PROTO_COLD __attribute__((noinline, cold))

// p advances as bytes are consumed, and every read checks against end first, so p never passes
// end. err must point to a DecodeError that outlives every use of the Decoder.
struct Decoder {
  const std::uint8_t* p;
  const std::uint8_t* end;
  DecodeError* err;

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }

  // Failures are rare: keep their string building out of the hot loops.
  TORVO_PROTO_COLD bool fail(const char* description) {
    err->description = description;
    return false;
  }

  // For example, when a string field arrives with wire type 0, this builds "invalid wire type:
  // Varint (expected LengthDelimited)".
  TORVO_PROTO_COLD bool wire_type_error(std::uint32_t got, std::uint32_t expected) {
    err->description = std::string("invalid wire type: ") + wire_type_name(got) + " (expected " +
                       wire_type_name(expected) + ")";
    return false;
  }

  // The checks run in the same order as read_key's test, so the first problem found decides the
  // text. Key 7 reports "invalid wire type value: 7", while key 3 has a valid wire type but field
  // number 0 and reports "invalid tag value: 0".
  TORVO_PROTO_COLD bool key_error(std::uint64_t key) {
    if (key > 0xFFFFFFFFULL) {
      err->description = "invalid key value: " + std::to_string(key);
    } else if ((key & 7) > 5) {
      err->description = "invalid wire type value: " + std::to_string(key & 7);
    } else {
      err->description = "invalid tag value: 0";
    }
    return false;
  }

  // At most ten bytes; the tenth may only carry the top bit of a 64-bit value.
  TORVO_PROTO_INLINE bool read_varint(std::uint64_t& out) {
    // Single-byte varints take this inline path; these are the common case for keys and small
    // values. Anything else goes to the slow path, including an input with nothing left, which
    // then reports "invalid varint" rather than "buffer underflow".
    if (p < end && *p < 0x80) [[likely]] {
      out = *p++;
      return true;
    }
    return read_varint_slow(out);
  }

  __attribute__((noinline)) bool read_varint_slow(std::uint64_t& out) {
    std::uint64_t v = 0;
    const std::uint8_t* q = p;
    // This reads at most ten bytes and never past end. A varint cut off by the end of input, or
    // still continuing after ten bytes, therefore falls through to "invalid varint".
    const std::size_t n = remaining() < 10 ? remaining() : 10;
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t b = q[i];
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        // For example, nine FF bytes followed by 01 decode to 0xFFFFFFFFFFFFFFFF, while nine FF
        // bytes followed by 02 fail.
        if (i == 9 && b > 1) break;
        p = q + i + 1;
        out = v;
        return true;
      }
    }
    return fail("invalid varint");
  }

  TORVO_PROTO_INLINE bool read_key(std::uint32_t& number, std::uint32_t& wt) {
    std::uint64_t key = 0;
    if (!read_varint(key)) return false;
    // This rejects keys above 32 bits, wire types 6 and 7, and field number 0, which covers any
    // key below 8. key_error works out which of these applies.
    if (key > 0xFFFFFFFFULL || (key & 7) > 5 || key < 8) [[unlikely]] return key_error(key);
    wt = static_cast<std::uint32_t>(key & 7);
    number = static_cast<std::uint32_t>(key >> 3);
    return true;
  }

  TORVO_PROTO_INLINE bool read_fixed64(std::uint64_t& out) {
    // This is checked against the whole input, so a fixed64 that runs past its enclosing message
    // is read anyway and caught later by finish_delimited.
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
  TORVO_PROTO_INLINE bool read_limit(const std::uint8_t*& limit) {
    std::uint64_t len = 0;
    if (!read_varint(len)) return false;
    // The length is compared with what remains of the whole input. A length of 1000 with 10 bytes
    // left is "buffer underflow" here. A length that fits the input but not the parent message
    // surfaces later as "delimited length exceeded".
    if (len > remaining()) [[unlikely]] return fail("buffer underflow");
    limit = p + len;
    return true;
  }

  TORVO_PROTO_INLINE bool finish_delimited(const std::uint8_t* limit) {
    // The loops that consume a delimited run stop once p reaches limit, so a mismatch here means
    // the last element read past the end of its run.
    if (p != limit) [[unlikely]] return fail("delimited length exceeded");
    return true;
  }

  // depth is checked before anything is read, so at depth 0 even a plain varint cannot be skipped.
  bool skip_field(std::uint32_t wt, std::uint32_t number, int depth) {
    if (depth == 0) return fail("recursion limit reached");
    std::uint64_t len = 0;
    switch (wt) {
      case kVarint: {
        std::uint64_t ignored = 0;
        if (!read_varint(ignored)) return false;
        break;
      }
      case kSixtyFourBit: len = 8; break;
      case kThirtyTwoBit: len = 4; break;
      case kLengthDelimited:
        // Only the length prefix is read here; the shared bound check below then moves past the
        // payload.
        if (!read_varint(len)) return false;
        break;
      // The group is skipped by reading keys up to the end-group key with the same field number.
      // Each inner field, nested groups included, spends one depth level.
      case kStartGroup:
        for (;;) {
          std::uint32_t inner_number = 0, inner_wt = 0;
          if (!read_key(inner_number, inner_wt)) return false;
          if (inner_wt == kEndGroup) {
            // An end-group key for a different number is an error rather than a way out, for
            // example the end of 6 while skipping group 5.
            if (inner_number != number) return fail("unexpected end group tag");
            break;
          }
          if (!skip_field(inner_wt, inner_number, depth - 1)) return false;
        }
        break;
      // Only kEndGroup can reach this branch, because read_key has already rejected wire types
      // above 5.
      default:  // kEndGroup outside its group
        return fail("unexpected end group tag");
    }
    // len is 8, 4 or the read length for the fixed and delimited cases, and 0 after a varint or
    // group, so one check serves them all.
    if (len > remaining()) return fail("buffer underflow");
    p += len;
    return true;
  }
};

// ---------------------------------------------------------------------------
// Field tables.

template <class M, class T>
struct Field {
  using value_type = T;
  // number is the wire field number, and name goes into error contexts through merge_if. member
  // selects the value inside M, and its type T chooses the Codec.
  std::uint32_t number;
  std::string_view name;
  T M::*member;
};

template <class M, class T>
constexpr Field<M, T> field(std::uint32_t number, std::string_view name, T M::*member) {
  // Tables use this to deduce M and T from the member pointer, so an entry never spells out its
  // types.
  return {number, name, member};
}

// Specialised per message: `name` and `fields` (a std::tuple of Field).
template <class M>
struct MessageDef;

// This is true only for types with a MessageDef specialisation, because the primary template is
// never defined. Codec uses it to tell nested messages apart from scalars inside std::optional and
// std::vector.
template <class M>
concept Message = requires { MessageDef<M>::fields; };

template <class Tuple, std::size_t... I>
constexpr bool ascending_numbers(const Tuple& t, std::index_sequence<I...>) {
  // prev starts at 0, so the strict comparison also rejects field number 0. For example, 1, 2, 4
  // gives true and 2, 2 gives false. prev is unused when the table is empty.
  [[maybe_unused]] std::uint32_t prev = 0;
  bool ok = true;
  ((ok = ok && std::get<I>(t).number > prev, prev = std::get<I>(t).number), ...);
  return ok;
}

template <class M>
constexpr bool valid_def() {
  constexpr auto& f = MessageDef<M>::fields;
  // Every index of the table is fed to ascending_numbers; merge_fields' static_assert relies on
  // this.
  return ascending_numbers(f, std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(f)>>>{});
}

// These are declared ahead because the nested-message codecs below call them before their
// definitions appear.
template <class M>
std::size_t message_len(const M& m);
template <class M>
std::uint8_t* put_message(std::uint8_t* p, const M& m);
template <class M>
bool merge_fields(Decoder& d, M& m, const std::uint8_t* limit, int depth);

// Length-delimited nested content: budget test, prefix, fields, exact end.
template <class M>
bool merge_nested(Decoder& d, M& m, int depth) {
  // Because the depth test comes first, at depth 0 the error is "recursion limit reached" whatever
  // the bytes are.
  if (depth == 0) return d.fail("recursion limit reached");
  const std::uint8_t* limit = nullptr;
  if (!d.read_limit(limit)) return false;
  // The limit only stops the field loop; a read inside may still pass it, and finish_delimited
  // then reports that.
  if (!merge_fields(d, m, limit, depth - 1)) return false;
  return d.finish_delimited(limit);
}

// ---------------------------------------------------------------------------
// Per-type wire handling: len (with key, 0 when omitted), put, merge.

template <class T>
struct FieldCodec;

template <>
struct FieldCodec<double> {
  static constexpr std::uint32_t kWire = kSixtyFourBit;
  static bool is_default(double v) { return v == 0.0; }  // also -0.0; NaN is written
  static std::size_t value_len(double) { return 8; }
  static std::uint8_t* put_value(std::uint8_t* p, double v) {
    // The double's bit pattern is written unchanged, so NaN payloads survive a round trip.
    return put_fixed64(p, std::bit_cast<std::uint64_t>(v));
  }
  static bool merge_value(Decoder& d, double& v) {
    std::uint64_t bits = 0;
    if (!d.read_fixed64(bits)) return false;
    v = std::bit_cast<double>(bits);
    return true;
  }
};

// int32, int64, uint64, enums: the varint of the 64-bit two's-complement value.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) || std::is_enum_v<T>
struct FieldCodec<T> {
  static constexpr std::uint32_t kWire = kVarint;
  // Signed types and enums are widened to 64 bits with sign extension. For example, int32 -1
  // becomes 0xFFFFFFFFFFFFFFFF, which takes ten bytes on the wire, while uint64 values pass
  // through unchanged.
  static std::uint64_t bits(T v) {
    if constexpr (std::is_enum_v<T>) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::underlying_type_t<T>>(v)));
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  // The default is the all-zero value, so zero integers and enumerators equal to zero are left out
  // by ScalarField.
  static bool is_default(T v) { return bits(v) == 0; }
  static std::size_t value_len(T v) { return varint_len(bits(v)); }
  static std::uint8_t* put_value(std::uint8_t* p, T v) { return put_varint(p, bits(v)); }
  static bool merge_value(Decoder& d, T& v) {
    std::uint64_t raw = 0;
    if (!d.read_varint(raw)) return false;
    // Narrower types keep the low bits (int32 keeps the low 32).
    if constexpr (std::is_enum_v<T>) {
      using U = std::underlying_type_t<T>;
      // The value is cast to the unsigned underlying type first, so truncation to its width is a
      // defined modular conversion, and then to the enum.
      v = static_cast<T>(static_cast<U>(static_cast<std::make_unsigned_t<U>>(raw)));
    } else {
      // For example, raw 0xFFFFFFFFFFFFFFFF decoded into an int32 keeps its low 32 bits,
      // 0xFFFFFFFF, which converts to -1.
      v = static_cast<T>(static_cast<std::make_unsigned_t<T>>(raw));
    }
    return true;
  }
};

template <>
struct FieldCodec<bool> {
  static constexpr std::uint32_t kWire = kVarint;
  static bool is_default(bool v) { return !v; }
  // true is written as 1 and ScalarField never writes false, so one byte always suffices.
  static std::size_t value_len(bool) { return 1; }
  static std::uint8_t* put_value(std::uint8_t* p, bool v) {
    *p = v ? 1 : 0;
    return p + 1;
  }
  static bool merge_value(Decoder& d, bool& v) {
    std::uint64_t raw = 0;
    if (!d.read_varint(raw)) return false;
    // Any nonzero varint reads as true, for example 2 or 300.
    v = raw != 0;
    return true;
  }
};

template <>
struct FieldCodec<std::string> {
  static constexpr std::uint32_t kWire = kLengthDelimited;
  static bool is_default(const std::string& v) { return v.empty(); }
  // The size is the length prefix plus the bytes; a 200-byte string needs 2 + 200.
  static std::size_t value_len(const std::string& v) { return varint_len(v.size()) + v.size(); }
  static std::uint8_t* put_value(std::uint8_t* p, const std::string& v) {
    return put_bytes(put_varint(p, v.size()), v);
  }
  static bool merge_value(Decoder& d, std::string& v) {
    std::uint64_t len = 0;
    if (!d.read_varint(len)) return false;
    // Like every read, this is bounded by the whole input. A string that overruns its message is
    // read here and reported afterwards by finish_delimited.
    if (len > d.remaining()) return d.fail("buffer underflow");
    const std::uint8_t* s = d.p;
    d.p += len;
    // p is already past the bytes when validation fails, and v is left as it was.
    if (!valid_utf8(s, len)) return d.fail("invalid string value: data is not UTF-8 encoded");
    v.assign(reinterpret_cast<const char*>(s), len);
    return true;
  }
};

// Scalars with implicit presence: written only when not the default.
template <class T>
struct ScalarField {
  using C = FieldCodec<T>;
  // Default values contribute 0 bytes, for example an int64 of 0 or an empty string. When
  // decoding, an absent field leaves the member at its initial value.
  static std::size_t len(const T& v, std::uint32_t number) {
    if (C::is_default(v)) return 0;
    return varint_len(make_key(number, C::kWire)) + C::value_len(v);
  }
  static std::uint8_t* put(std::uint8_t* p, const T& v, std::uint32_t number) {
    if (C::is_default(v)) return p;
    return C::put_value(put_varint(p, make_key(number, C::kWire)), v);
  }
  // Scalars never nest, so the depth argument is ignored.
  static bool merge(Decoder& d, std::uint32_t wt, T& v, int) {
    if (wt != C::kWire) return d.wire_type_error(wt, C::kWire);
    return C::merge_value(d, v);
  }
};

// Plain members get implicit presence; the specialisations below override this for optional,
// vector and map members.
template <class T>
struct Codec : ScalarField<T> {};

// Explicit presence: written whenever present, default or not.
template <class T>
  requires(!Message<T>)
struct Codec<std::optional<T>> {
  using C = FieldCodec<T>;
  // For example, optional<int32>(0) at field 3 costs the key 0x18 plus one zero byte, while
  // std::nullopt costs nothing.
  static std::size_t len(const std::optional<T>& v, std::uint32_t number) {
    if (!v) return 0;
    return varint_len(make_key(number, C::kWire)) + C::value_len(*v);
  }
  static std::uint8_t* put(std::uint8_t* p, const std::optional<T>& v, std::uint32_t number) {
    if (!v) return p;
    return C::put_value(put_varint(p, make_key(number, C::kWire)), *v);
  }
  static bool merge(Decoder& d, std::uint32_t wt, std::optional<T>& v, int) {
    // Each scalar occurrence overwrites the value, so the last one in the input wins; emplace only
    // marks the field as present first.
    if (!v) v.emplace();
    if (wt != C::kWire) return d.wire_type_error(wt, C::kWire);
    return C::merge_value(d, *v);
  }
};

// Singular message field: present or absent; repeated occurrences merge.
template <Message T>
struct Codec<std::optional<T>> {
  // The encoding is the key, then the body length as a varint, then the body. message_len runs
  // here and again inside put, so both must agree.
  static std::size_t len(const std::optional<T>& v, std::uint32_t number) {
    if (!v) return 0;
    std::size_t n = message_len(*v);
    return varint_len(make_key(number, kLengthDelimited)) + varint_len(n) + n;
  }
  static std::uint8_t* put(std::uint8_t* p, const std::optional<T>& v, std::uint32_t number) {
    if (!v) return p;
    p = put_varint(p, make_key(number, kLengthDelimited));
    p = put_varint(p, message_len(*v));
    return put_message(p, *v);
  }
  static bool merge(Decoder& d, std::uint32_t wt, std::optional<T>& v, int depth) {
    if (!v) v.emplace();
    if (wt != kLengthDelimited) return d.wire_type_error(wt, kLengthDelimited);
    return merge_nested(d, *v, depth);
  }
};

// Repeated message: every occurrence is one fresh element.
template <Message T>
struct Codec<std::vector<T>> {
  // Every element pays the key once plus its own length prefix, so an empty element still costs
  // the key and one zero byte.
  static std::size_t len(const std::vector<T>& v, std::uint32_t number) {
    std::size_t key = varint_len(make_key(number, kLengthDelimited));
    std::size_t total = key * v.size();
    for (const T& e : v) {
      std::size_t n = message_len(e);
      total += varint_len(n) + n;
    }
    return total;
  }
  static std::uint8_t* put(std::uint8_t* p, const std::vector<T>& v, std::uint32_t number) {
    std::uint64_t key = make_key(number, kLengthDelimited);
    for (const T& e : v) {
      p = put_varint(p, key);
      p = put_varint(p, message_len(e));
      p = put_message(p, e);
    }
    return p;
  }
  static bool merge(Decoder& d, std::uint32_t wt, std::vector<T>& v, int depth) {
    if (wt != kLengthDelimited) return d.wire_type_error(wt, kLengthDelimited);
    // emplace_back value-initialises the new element before its bytes are merged in, so fields
    // absent from that occurrence stay zero or empty.
    return merge_nested(d, v.emplace_back(), depth);
  }
};

// Repeated string: one entry per element, empty ones included.
template <>
struct Codec<std::vector<std::string>> {
  using C = FieldCodec<std::string>;
  // Each element pays its own key. Three empty strings with a one-byte key therefore cost 6 bytes:
  // three keys and three zero-length bytes.
  static std::size_t len(const std::vector<std::string>& v, std::uint32_t number) {
    std::size_t total = varint_len(make_key(number, kLengthDelimited)) * v.size();
    for (const auto& s : v) total += C::value_len(s);
    return total;
  }
  static std::uint8_t* put(std::uint8_t* p, const std::vector<std::string>& v, std::uint32_t number) {
    std::uint64_t key = make_key(number, kLengthDelimited);
    for (const auto& s : v) p = C::put_value(put_varint(p, key), s);
    return p;
  }
  static bool merge(Decoder& d, std::uint32_t wt, std::vector<std::string>& v, int) {
    if (wt != kLengthDelimited) return d.wire_type_error(wt, kLengthDelimited);
    return C::merge_value(d, v.emplace_back());
  }
};

// Packed int64: one run when non-empty; reads runs and single varints alike.
template <>
struct Codec<std::vector<std::int64_t>> {
  // Negative values take ten bytes each, because they go out as their 64-bit two's-complement
  // bits.
  static std::size_t payload_len(const std::vector<std::int64_t>& v) {
    std::size_t n = 0;
    for (std::int64_t x : v) n += varint_len(static_cast<std::uint64_t>(x));
    return n;
  }
  static std::size_t len(const std::vector<std::int64_t>& v, std::uint32_t number) {
    if (v.empty()) return 0;
    std::size_t n = payload_len(v);
    return varint_len(make_key(number, kLengthDelimited)) + varint_len(n) + n;
  }
  static std::uint8_t* put(std::uint8_t* p, const std::vector<std::int64_t>& v, std::uint32_t number) {
    if (v.empty()) return p;
    p = put_varint(p, make_key(number, kLengthDelimited));
    p = put_varint(p, payload_len(v));
    for (std::int64_t x : v) p = put_varint(p, static_cast<std::uint64_t>(x));
    return p;
  }
  static bool merge(Decoder& d, std::uint32_t wt, std::vector<std::int64_t>& v, int) {
    std::uint64_t raw = 0;
    // Runs and single values both append to v, so a field sent once as a run and then as single
    // values yields their concatenation in input order.
    if (wt == kLengthDelimited) {
      const std::uint8_t* limit = nullptr;
      if (!d.read_limit(limit)) return false;
      // One terminating byte per well-formed varint: reserve exactly once.
      std::size_t count = 0;
      // This counts the bytes below 0x80, one per complete varint; for AC 02 05 the count is 2.
      for (const std::uint8_t* q = d.p; q < limit; ++q) count += *q < 0x80;
      v.reserve(v.size() + count);
      while (d.p < limit) {
        // read_varint is bounded by the input end, not by limit, so a varint that straddles limit
        // is read and then caught by finish_delimited.
        if (!d.read_varint(raw)) return false;
        v.push_back(static_cast<std::int64_t>(raw));
      }
      return d.finish_delimited(limit);
    }
    if (wt != kVarint) return d.wire_type_error(wt, kVarint);
    if (!d.read_varint(raw)) return false;
    v.push_back(static_cast<std::int64_t>(raw));
    return true;
  }
};

// map<string, bool>: each entry a small message (1: key, 2: value). Like the
// reference decoders, the entry's own wire type is not checked.
template <>
struct Codec<std::unordered_map<std::string, bool>> {
  using Map = std::unordered_map<std::string, bool>;
  // The key part is tag 0x0A plus the length and the bytes, and is left out when the key is empty.
  // The value part is tag 0x10 plus byte 01, and is left out when false. For key "ab" and true
  // this gives 1 + 1 + 2 + 2 = 6.
  static std::size_t entry_len(const std::string& k, bool val) {
    return (k.empty() ? 0 : 1 + FieldCodec<std::string>::value_len(k)) + (val ? 2 : 0);
  }
  static std::size_t len(const Map& m, std::uint32_t number) {
    // Every map entry costs the outer key, its own length prefix and its body.
    std::size_t key = varint_len(make_key(number, kLengthDelimited));
    std::size_t total = 0;
    for (const auto& [k, val] : m) {
      std::size_t n = entry_len(k, val);
      total += key + varint_len(n) + n;
    }
    return total;
  }
  // Entries are written in the unordered_map's iteration order, so two maps with equal contents
  // need not produce the same bytes.
  static std::uint8_t* put(std::uint8_t* p, const Map& m, std::uint32_t number) {
    std::uint64_t key = make_key(number, kLengthDelimited);
    for (const auto& [k, val] : m) {
      p = put_varint(p, key);
      p = put_varint(p, entry_len(k, val));
      if (!k.empty()) p = FieldCodec<std::string>::put_value(put_varint(p, make_key(1, kLengthDelimited)), k);
      if (val) p = FieldCodec<bool>::put_value(put_varint(p, make_key(2, kVarint)), true);
    }
    return p;
  }
  static bool merge(Decoder& d, std::uint32_t, Map& m, int depth) {
    // A map entry spends one nesting level like a nested message, and the depth test comes before
    // its length is read.
    if (depth == 0) return d.fail("recursion limit reached");
    const std::uint8_t* limit = nullptr;
    if (!d.read_limit(limit)) return false;
    // Missing parts keep these defaults: an entry with no key field maps the empty string, and one
    // with no value field stores false.
    std::string k;
    bool val = false;
    while (d.p < limit) {
      std::uint32_t number = 0, wt = 0;
      if (!d.read_key(number, wt)) return false;
      bool ok;
      if (number == 1) {
        // Repeated key or value fields inside one entry overwrite each other, so the last one
        // wins.
        ok = ScalarField<std::string>::merge(d, wt, k, depth - 1);
      } else if (number == 2) {
        ok = ScalarField<bool>::merge(d, wt, val, depth - 1);
      } else {
        // Unknown fields inside an entry are skipped with one level less.
        ok = d.skip_field(wt, number, depth - 1);
      }
      if (!ok) return false;
    }
    if (!d.finish_delimited(limit)) return false;
    // Only a fully read entry is inserted. A key already in the map is overwritten by the later
    // entry.
    m.insert_or_assign(std::move(k), val);
    return true;
  }
};

// ---------------------------------------------------------------------------
// Generic message encode/decode over the field table.

template <class M>
std::size_t message_len(const M& m) {
  // The length is the sum of each table entry's Codec::len, and fields that are left out add zero.
  return std::apply(
      [&](const auto&... f) -> std::size_t {
        return (std::size_t{0} + ... +
                Codec<typename std::decay_t<decltype(f)>::value_type>::len(m.*(f.member), f.number));
      },
      MessageDef<M>::fields);
}

// Fields are written in table order, which valid_def makes ascending, so the output is ordered by
// field number.
template <class M>
std::uint8_t* put_message(std::uint8_t* p, const M& m) {
  std::apply(
      [&](const auto&... f) {
        ((p = Codec<typename std::decay_t<decltype(f)>::value_type>::put(p, m.*(f.member), f.number)), ...);
      },
      MessageDef<M>::fields);
  return p;
}

// -1: not this field; 0: failed (pair added); 1: merged.
template <class M, std::size_t I>
inline int merge_if(Decoder& d, M& m, std::uint32_t number, std::uint32_t wt, int depth) {
  // The static constexpr copy of the entry makes number, name and member compile-time constants in
  // each instantiation.
  static constexpr auto f = std::get<I>(MessageDef<M>::fields);
  if (number != f.number) return -1;
  using T = typename decltype(f)::value_type;
  if (Codec<T>::merge(d, wt, m.*(f.member), depth)) return 1;
  // This pair is added after the inner failure has already added its own. A failure two levels
  // down therefore leaves the inner message's pair first and the outer one after it.
  d.err->stack.emplace_back(MessageDef<M>::name, f.name);
  return 0;
}

template <class M, std::size_t... I>
inline int merge_known(Decoder& d, M& m, std::uint32_t number, std::uint32_t wt, int depth,
                       std::index_sequence<I...>) {
  int r = -1;
  (void)(((r = merge_if<M, I>(d, m, number, wt, depth)) < 0) && ...);
  return r;
}

template <class M>
bool merge_fields(Decoder& d, M& m, const std::uint8_t* limit, int depth) {
  // This is checked at compile time for every decoded message, so a table out of order fails to
  // build.
  static_assert(valid_def<M>(), "field numbers must ascend");
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(MessageDef<M>::fields)>>;
  while (d.p < limit) {
    std::uint32_t number = 0, wt = 0;
    if (!d.read_key(number, wt)) return false;
    int r = -1;
    // With an empty table there is nothing to match, so every key falls through to skip_field.
    if constexpr (n > 0) r = merge_known(d, m, number, wt, depth, std::make_index_sequence<n>{});
    if (r == 0) return false;
    // Unknown fields are skipped at the current depth, so at depth 0 even an unknown varint fails
    // with "recursion limit reached".
    if (r < 0 && !d.skip_field(wt, number, depth)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The public entry points, instantiated per message by TORVO_PROTO_DEFINE_CODEC.

template <class M>
std::size_t encoded_len_impl(const M& m) {
  return message_len(m);
}

template <class M>
void encode_append_impl(const M& m, std::vector<std::uint8_t>& out) {
  // The whole message is sized first, out grows once, and then the bytes are written in place.
  // Existing bytes in out are kept, and the message follows them.
  std::size_t n = message_len(m);
  std::size_t old = out.size();
  out.resize(old + n);
  [[maybe_unused]] std::uint8_t* end = put_message(out.data() + old, m);
  // In builds with assertions on, this catches any table whose Codec len and put disagree.
  assert(end == out.data() + old + n);
}

template <class M>
DecodeResult<M> decode_impl(std::span<const std::uint8_t> bytes) {
  DecodeError err;
  Decoder d{bytes.data(), bytes.data() + bytes.size(), &err};
  // Decoding starts from a value-initialised message, so fields absent from the input keep their
  // zero or empty values.
  M m{};
  // The top level is bounded by the input end itself. On failure the partly filled message is
  // dropped and only err is returned.
  if (!merge_fields(d, m, d.end, kRecursionLimit)) return err;
  return m;
}

}  // namespace torvo_router::proto::wire

// This specialises the three entry points for M by forwarding to the _impl templates. Expand it
// inside torvo_router::proto, where those templates are declared, after wire::MessageDef<M> is
// specialised.
#define TORVO_PROTO_DEFINE_CODEC(M)                                              \
  template <>                                                                    \
  std::size_t encoded_len<M>(const M& m) {                                       \
    return ::torvo_router::proto::wire::encoded_len_impl(m);                     \
  }                                                                              \
  template <>                                                                    \
  void encode_append<M>(const M& m, std::vector<std::uint8_t>& out) {            \
    ::torvo_router::proto::wire::encode_append_impl(m, out);                     \
  }                                                                              \
  template <>                                                                    \
  DecodeResult<M> decode<M>(std::span<const std::uint8_t> bytes) {               \
    return ::torvo_router::proto::wire::decode_impl<M>(bytes);                   \
  }

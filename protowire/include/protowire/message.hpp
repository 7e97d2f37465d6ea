// The message-table driver: generic encode and decode of a message described by
// one declarative field table (MessageDef<M>).
//
// A field table lists (number, name, member pointer) in ascending number order;
// the member's C++ type selects its wire handling (FieldCodec<T>, Codec<T>):
// double, integers and enums, bool, string (UTF-8 checked), optional scalars
// (explicit presence), optional and repeated messages, repeated strings, packed
// int64 and map<string, bool> (its entries in wire order).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "protowire/decode_result.hpp"
#include "protowire/decoder.hpp"
#include "support/text.hpp"
#include "protowire/wire.hpp"

namespace protowire {

// ---------------------------------------------------------------------------
// Field tables.

template <class M, class T>
struct Field {
  using value_type = T;
  // Must be greater than the previous entry's number; valid_def checks this at compile time.
  std::uint32_t number;
  std::string_view name;
  // The member's type alone selects its Codec, and with it the wire type and presence rule.
  T M::*member;
};

// Deduces M and T from the member pointer, so a table entry needs no explicit template arguments.
template <class M, class T>
constexpr Field<M, T> field(std::uint32_t number, std::string_view name, T M::*member) {
  return {number, name, member};
}

// Specialised per message: `name` and `fields` (a std::tuple of Field).
template <class M>
struct MessageDef;

// Any type with a field table counts as a message, which routes optional<T> and vector<T> to the
// nested-message codecs.
template <class M>
concept Message = requires { MessageDef<M>::fields; };

// Starts from 0, so field number 0 fails the check, and so does a repeated or descending number.
// For example, 1, 2 passes while 2, 2 fails.
template <class Tuple, std::size_t... I>
constexpr bool ascending_numbers(const Tuple& t, std::index_sequence<I...>) {
  [[maybe_unused]] std::uint32_t prev = 0;
  bool ok = true;
  ((ok = ok && std::get<I>(t).number > prev, prev = std::get<I>(t).number), ...);
  return ok;
}

template <class M>
constexpr bool valid_def() {
  constexpr auto& f = MessageDef<M>::fields;
  return ascending_numbers(f, std::make_index_sequence<std::tuple_size_v<std::decay_t<decltype(f)>>>{});
}

// Declared ahead of the codecs because nested-message codecs call back into the generic driver.
template <class M>
std::size_t message_len(const M& m);
template <class M>
std::uint8_t* put_message(std::uint8_t* p, const M& m);
template <class M>
bool merge_fields(Decoder& d, M& m, const std::uint8_t* limit, int depth);

// Length-delimited nested content: budget test, prefix, fields, exact end.
template <class M>
bool merge_nested(Decoder& d, M& m, int depth) {
  // Tested before the prefix is read. decode starts at 100, and nesting level k enters here with
  // 101-k, so level 101 is the first to reach 0.
  if (depth == 0) return d.fail("recursion limit reached");
  const std::uint8_t* limit = nullptr;
  if (!d.read_limit(limit)) return false;
  // Inner reads are bounded by the input end, not by `limit`. A field that straddles the limit is
  // read whole and then caught by finish_delimited.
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
    // The raw IEEE bits are written, so a NaN payload survives a round trip unchanged.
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
  static std::uint64_t bits(T v) {
    if constexpr (std::is_enum_v<T>) {
      // Goes through int64 so negative values sign-extend: an int32 or enum value of -1 becomes ~0
      // and takes 10 bytes.
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::underlying_type_t<T>>(v)));
    } else if constexpr (std::is_signed_v<T>) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  static bool is_default(T v) { return bits(v) == 0; }
  static std::size_t value_len(T v) { return varint_len(bits(v)); }
  static std::uint8_t* put_value(std::uint8_t* p, T v) { return put_varint(p, bits(v)); }
  static bool merge_value(Decoder& d, T& v) {
    std::uint64_t raw = 0;
    if (!d.read_varint(raw)) return false;
    // Narrower types keep the low bits (int32 keeps the low 32).
    if constexpr (std::is_enum_v<T>) {
      using U = std::underlying_type_t<T>;
      // For example, a raw value of 2^32+5 read into an int32 yields 5.
      v = static_cast<T>(static_cast<U>(static_cast<std::make_unsigned_t<U>>(raw)));
    } else {
      v = static_cast<T>(static_cast<std::make_unsigned_t<T>>(raw));
    }
    return true;
  }
};

template <>
struct FieldCodec<bool> {
  static constexpr std::uint32_t kWire = kVarint;
  static bool is_default(bool v) { return !v; }
  static std::size_t value_len(bool) { return 1; }
  static std::uint8_t* put_value(std::uint8_t* p, bool v) {
    *p = v ? 1 : 0;
    return p + 1;
  }
  static bool merge_value(Decoder& d, bool& v) {
    std::uint64_t raw = 0;
    if (!d.read_varint(raw)) return false;
    // Any nonzero varint reads as true; 2, for example, gives true.
    v = raw != 0;
    return true;
  }
};

template <>
struct FieldCodec<std::string> {
  static constexpr std::uint32_t kWire = kLengthDelimited;
  static bool is_default(const std::string& v) { return v.empty(); }
  // Prefix plus bytes: "abc" takes 1+3 = 4.
  static std::size_t value_len(const std::string& v) { return varint_len(v.size()) + v.size(); }
  static std::uint8_t* put_value(std::uint8_t* p, const std::string& v) {
    return put_bytes(put_varint(p, v.size()), v);
  }
  static bool merge_value(Decoder& d, std::string& v) {
    std::uint64_t len = 0;
    if (!d.read_varint(len)) return false;
    // Bounded by the whole input; a string that overruns its enclosing message is caught later by
    // that message's finish_delimited.
    if (len > d.remaining()) return d.fail("buffer underflow");
    const std::uint8_t* s = d.p;
    d.p += len;
    if (!support::text::is_valid_utf8(s, len)) return d.fail("invalid string value: data is not UTF-8 encoded");
    // Replaces any earlier value, so of repeated occurrences the last one stands.
    v.assign(reinterpret_cast<const char*>(s), len);
    return true;
  }
};

// Scalars with implicit presence: written only when not the default.
template <class T>
struct ScalarField {
  using C = FieldCodec<T>;
  static std::size_t len(const T& v, std::uint32_t number) {
    if (C::is_default(v)) return 0;
    // For example, an int32 at field 1 with value 150 takes a 1-byte key (8) plus a 2-byte varint,
    // 3 in all.
    return varint_len(make_key(number, C::kWire)) + C::value_len(v);
  }
  static std::uint8_t* put(std::uint8_t* p, const T& v, std::uint32_t number) {
    if (C::is_default(v)) return p;
    return C::put_value(put_varint(p, make_key(number, C::kWire)), v);
  }
  // The depth argument is unused because scalars do not nest. A later occurrence overwrites an
  // earlier one.
  static bool merge(Decoder& d, std::uint32_t wt, T& v, int) {
    if (wt != C::kWire) return d.wire_type_error(wt, C::kWire);
    return C::merge_value(d, v);
  }
};

template <class T>
struct Codec : ScalarField<T> {};

// Explicit presence: written whenever present, default or not.
template <class T>
  requires(!Message<T>)
struct Codec<std::optional<T>> {
  using C = FieldCodec<T>;
  static std::size_t len(const std::optional<T>& v, std::uint32_t number) {
    if (!v) return 0;
    return varint_len(make_key(number, C::kWire)) + C::value_len(*v);
  }
  static std::uint8_t* put(std::uint8_t* p, const std::optional<T>& v, std::uint32_t number) {
    if (!v) return p;
    return C::put_value(put_varint(p, make_key(number, C::kWire)), *v);
  }
  static bool merge(Decoder& d, std::uint32_t wt, std::optional<T>& v, int) {
    // Presence is set even when the value merged is the default, so an explicit 0 reads back as
    // present.
    if (!v) v.emplace();
    if (wt != C::kWire) return d.wire_type_error(wt, C::kWire);
    return C::merge_value(d, *v);
  }
};

// Singular message field: present or absent; repeated occurrences merge.
template <Message T>
struct Codec<std::optional<T>> {
  static std::size_t len(const std::optional<T>& v, std::uint32_t number) {
    if (!v) return 0;
    std::size_t n = message_len(*v);
    // Key, length prefix, then the body, whose size comes from the nested field table.
    return varint_len(make_key(number, kLengthDelimited)) + varint_len(n) + n;
  }
  static std::uint8_t* put(std::uint8_t* p, const std::optional<T>& v, std::uint32_t number) {
    if (!v) return p;
    p = put_varint(p, make_key(number, kLengthDelimited));
    p = put_varint(p, message_len(*v));
    return put_message(p, *v);
  }
  static bool merge(Decoder& d, std::uint32_t wt, std::optional<T>& v, int depth) {
    // Emplaced only when absent, so a second occurrence merges into the existing message instead
    // of replacing it.
    if (!v) v.emplace();
    if (wt != kLengthDelimited) return d.wire_type_error(wt, kLengthDelimited);
    return merge_nested(d, *v, depth);
  }
};

// Repeated message: every occurrence is one fresh element.
template <Message T>
struct Codec<std::vector<T>> {
  static std::size_t len(const std::vector<T>& v, std::uint32_t number) {
    std::size_t key = varint_len(make_key(number, kLengthDelimited));
    // Every element costs one key; an empty element message still takes key + 1 prefix byte + 0.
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
    // Each occurrence appends a default element first and then fills it in.
    return merge_nested(d, v.emplace_back(), depth);
  }
};

// Repeated string: one entry per element, empty ones included.
template <>
struct Codec<std::vector<std::string>> {
  using C = FieldCodec<std::string>;
  static std::size_t len(const std::vector<std::string>& v, std::uint32_t number) {
    // Empty strings count too: key + 1-byte prefix each.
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
    // Each occurrence is a new element, validated as UTF-8 like a singular string.
    return C::merge_value(d, v.emplace_back());
  }
};

// Packed int64: one run when non-empty; reads runs and single varints alike.
template <>
struct Codec<std::vector<std::int64_t>> {
  static std::size_t payload_len(const std::vector<std::int64_t>& v) {
    std::size_t n = 0;
    // Taken as uint64, so any negative value costs 10 bytes.
    for (std::int64_t x : v) n += varint_len(static_cast<std::uint64_t>(x));
    return n;
  }
  static std::size_t len(const std::vector<std::int64_t>& v, std::uint32_t number) {
    // An empty vector writes nothing, not even an empty run.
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
    if (wt == kLengthDelimited) {
      const std::uint8_t* limit = nullptr;
      if (!d.read_limit(limit)) return false;
      // One terminating byte per well-formed varint: reserve exactly once.
      std::size_t count = 0;
      // For example, the run 0x96 0x01 0x05 counts 2 terminating bytes, for the two values 150 and
      // 5.
      for (const std::uint8_t* q = d.p; q < limit; ++q) count += *q < 0x80;
      v.reserve(v.size() + count);
      // A varint that straddles `limit` is read whole and then reported by finish_delimited as
      // "delimited length exceeded".
      while (d.p < limit) {
        if (!d.read_varint(raw)) return false;
        // The cast back to int64 restores negative values from their 64-bit two's-complement form.
        v.push_back(static_cast<std::int64_t>(raw));
      }
      return d.finish_delimited(limit);
    }
    // A single unpacked varint is also accepted and appended.
    if (wt != kVarint) return d.wire_type_error(wt, kVarint);
    if (!d.read_varint(raw)) return false;
    v.push_back(static_cast<std::int64_t>(raw));
    return true;
  }
};

// map<string, bool> as it came off the wire: every entry in wire order, repeated keys
// included. A map's reader applies the map's rule: of two entries with the same key,
// the later one stands.
using StringBoolEntries = std::vector<std::pair<std::string, bool>>;

// map<string, bool>: each entry a small message (1: key, 2: value), written and read
// in the order of the entries. Like the reference decoders, the entry's own wire type
// is not checked.
template <>
struct Codec<StringBoolEntries> {
  using Entries = StringBoolEntries;
  static std::size_t entry_len(const std::string& k, bool val) {
    // Field 1's key byte is 1, and true adds key 16 plus 1 byte. For example, ("ab", true) takes
    // 1+(1+2)+2 = 6 bytes.
    return (k.empty() ? 0 : 1 + FieldCodec<std::string>::value_len(k)) + (val ? 2 : 0);
  }
  static std::size_t len(const Entries& m, std::uint32_t number) {
    std::size_t key = varint_len(make_key(number, kLengthDelimited));
    std::size_t total = 0;
    for (const auto& [k, val] : m) {
      std::size_t n = entry_len(k, val);
      total += key + varint_len(n) + n;
    }
    return total;
  }
  static std::uint8_t* put(std::uint8_t* p, const Entries& m, std::uint32_t number) {
    std::uint64_t key = make_key(number, kLengthDelimited);
    for (const auto& [k, val] : m) {
      p = put_varint(p, key);
      p = put_varint(p, entry_len(k, val));
      // An empty key and a false value are omitted, as with implicit presence, and read back as
      // the defaults set in merge.
      if (!k.empty()) p = FieldCodec<std::string>::put_value(put_varint(p, make_key(1, kLengthDelimited)), k);
      if (val) p = FieldCodec<bool>::put_value(put_varint(p, make_key(2, kVarint)), true);
    }
    return p;
  }
  static bool merge(Decoder& d, std::uint32_t, Entries& m, int depth) {
    // Same budget test as merge_nested, since an entry is a nested message.
    if (depth == 0) return d.fail("recursion limit reached");
    const std::uint8_t* limit = nullptr;
    if (!d.read_limit(limit)) return false;
    // Missing fields leave "" and false. A repeated field 1 or 2 inside one entry overwrites the
    // earlier one.
    std::string k;
    bool val = false;
    while (d.p < limit) {
      std::uint32_t number = 0, wt = 0;
      if (!d.read_key(number, wt)) return false;
      bool ok;
      if (number == 1) {
        ok = ScalarField<std::string>::merge(d, wt, k, depth - 1);
      } else if (number == 2) {
        ok = ScalarField<bool>::merge(d, wt, val, depth - 1);
      } else {
        // Unknown entry fields are skipped under the entry's depth.
        ok = d.skip_field(wt, number, depth - 1);
      }
      if (!ok) return false;
    }
    if (!d.finish_delimited(limit)) return false;
    // Appended only after the entry's end has been checked, so a failing entry adds nothing.
    m.emplace_back(std::move(k), val);
    return true;
  }
};

// ---------------------------------------------------------------------------
// Generic message encode/decode over the field table.

template <class M>
std::size_t message_len(const M& m) {
  // Sums each table entry's Codec length; omitted fields contribute 0.
  return std::apply(
      [&](const auto&... f) -> std::size_t {
        return (std::size_t{0} + ... +
                Codec<typename std::decay_t<decltype(f)>::value_type>::len(m.*(f.member), f.number));
      },
      MessageDef<M>::fields);
}

template <class M>
std::uint8_t* put_message(std::uint8_t* p, const M& m) {
  // The comma fold writes fields in table order, which is ascending number order, threading `p`
  // through each writer.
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
  // A compile-time copy of table entry I, so its number and name are constants here.
  static constexpr auto f = std::get<I>(MessageDef<M>::fields);
  if (number != f.number) return -1;
  using T = typename decltype(f)::value_type;
  if (Codec<T>::merge(d, wt, m.*(f.member), depth)) return 1;
  // The inner failure has already recorded its own pairs, so this one lands outside them, keeping
  // the stack innermost first.
  d.err->stack.emplace_back(MessageDef<M>::name, f.name);
  return 0;
}

template <class M, std::size_t... I>
inline int merge_known(Decoder& d, M& m, std::uint32_t number, std::uint32_t wt, int depth,
                       std::index_sequence<I...>) {
  // The && fold stops at the first merge_if that returns 0 or 1. For example, number 2 in Node
  // passes entry 0 (-1) and stops at entry 1. No match leaves -1.
  int r = -1;
  (void)(((r = merge_if<M, I>(d, m, number, wt, depth)) < 0) && ...);
  return r;
}

template <class M>
bool merge_fields(Decoder& d, M& m, const std::uint8_t* limit, int depth) {
  static_assert(valid_def<M>(), "field numbers must ascend");
  constexpr std::size_t n = std::tuple_size_v<std::decay_t<decltype(MessageDef<M>::fields)>>;
  // At top level `limit` is the input end. For nested content, the caller checks that reading
  // stopped exactly at `limit`.
  while (d.p < limit) {
    std::uint32_t number = 0, wt = 0;
    if (!d.read_key(number, wt)) return false;
    int r = -1;
    // An empty table skips the fold, so every field of such a message is skipped as unknown.
    if constexpr (n > 0) r = merge_known(d, m, number, wt, depth, std::make_index_sequence<n>{});
    if (r == 0) return false;
    // Unknown fields are skipped with this message's depth; skip_field fails when that depth is 0.
    if (r < 0 && !d.skip_field(wt, number, depth)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Entry points: the exact encoded size, encoding appended to a buffer (one
// allocation at most), and decoding of one whole message within the nesting budget.

template <class M>
std::size_t encoded_len(const M& m) {
  return message_len(m);
}

template <class M>
void encode_append(const M& m, std::vector<std::uint8_t>& out) {
  std::size_t n = message_len(m);
  std::size_t old = out.size();
  // A single resize to the exact size, then writing in place over the new bytes.
  out.resize(old + n);
  [[maybe_unused]] std::uint8_t* end = put_message(out.data() + old, m);
  // Catches a disagreement between the len and put functions of some codec.
  assert(end == out.data() + old + n);
}

template <class M>
DecodeResult<M> decode(std::span<const std::uint8_t> bytes) {
  DecodeError err;
  Decoder d{bytes.data(), bytes.data() + bytes.size(), &err};
  // A failed decode discards the partly filled message and returns only the error.
  M m{};
  // The whole input is one message: decoding continues to the end, so trailing bytes are read as
  // more fields.
  if (!merge_fields(d, m, d.end, kRecursionLimit)) return err;
  return m;
}

}  // namespace protowire

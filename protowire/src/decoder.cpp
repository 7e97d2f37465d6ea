/*
 * Out-of-line decoder code: the rare error builders, the varint slow path, unknown-field skipping
 * and the error text. Every failure writes only `description` into the shared DecodeError and
 * returns false. The (message, field) pairs are appended later by callers in message.hpp as the
 * failure unwinds.
 */
#include "protowire/decoder.hpp"

#include <string>

namespace protowire {

const char* wire_type_name(std::uint32_t wt) {
  switch (wt) {
    case kVarint: return "Varint";
    case kSixtyFourBit: return "SixtyFourBit";
    case kLengthDelimited: return "LengthDelimited";
    case kStartGroup: return "StartGroup";
    case kEndGroup: return "EndGroup";
    // read_key rejects wire types above 5 before any error is built, so the default is reached
    // only for 5 in practice.
    default: return "ThirtyTwoBit";
  }
}

// Pairs are appended innermost first, so the printed path runs from the innermost message out to
// the top-level one.
std::string DecodeError::display() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [message, field] : stack) {
    out.append(message).append(".").append(field).append(": ");
  }
  out.append(description);
  return out;
}

bool Decoder::fail(const char* description) {
  err->description = description;
  return false;
}

bool Decoder::wire_type_error(std::uint32_t got, std::uint32_t expected) {
  err->description = std::string("invalid wire type: ") + wire_type_name(got) + " (expected " +
                     wire_type_name(expected) + ")";
  return false;
}

// Conditions are tested in read_key's order: an oversize key first, then a wire type of 6 or 7.
// What remains is a key below 8 with a valid wire type, which means field number 0.
bool Decoder::key_error(std::uint64_t key) {
  if (key > 0xFFFFFFFFULL) {
    err->description = "invalid key value: " + std::to_string(key);
  } else if ((key & 7) > 5) {
    err->description = "invalid wire type value: " + std::to_string(key & 7);
  } else {
    err->description = "invalid tag value: 0";
  }
  return false;
}

bool Decoder::read_varint_slow(std::uint64_t& out) {
  std::uint64_t v = 0;
  const std::uint8_t* q = p;
  // Reads at most ten bytes, or fewer when the input ends sooner. Running out of bytes and a run
  // of ten continuation bytes both end in the same "invalid varint".
  const std::size_t n = remaining() < 10 ? remaining() : 10;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = q[i];
    v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      // The tenth byte holds only bit 63, so its value may be 0 or 1. For example, ~0 encodes as
      // nine 0xFF bytes followed by 0x01.
      if (i == 9 && b > 1) break;
      p = q + i + 1;
      out = v;
      return true;
    }
  }
  return fail("invalid varint");
}

// A depth of 0 fails before the wire type is examined, so at that depth even a plain varint is
// refused.
bool Decoder::skip_field(std::uint32_t wt, std::uint32_t number, int depth) {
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
      if (!read_varint(len)) return false;
      break;
    case kStartGroup:
      // Reads keys until the end-group tag with the same number. Nested groups recurse with
      // depth-1, so deep group nesting uses up the same budget as nested messages.
      for (;;) {
        std::uint32_t inner_number = 0, inner_wt = 0;
        if (!read_key(inner_number, inner_wt)) return false;
        if (inner_wt == kEndGroup) {
          if (inner_number != number) return fail("unexpected end group tag");
          break;
        }
        if (!skip_field(inner_wt, inner_number, depth - 1)) return false;
      }
      break;
    default:  // kEndGroup outside its group
      return fail("unexpected end group tag");
  }
  // For varints and groups `len` stays 0. Lengths are checked against the end of the whole input,
  // not the end of the enclosing message.
  if (len > remaining()) return fail("buffer underflow");
  p += len;
  return true;
}

}  // namespace protowire

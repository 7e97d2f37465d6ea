// Narrowing of 64-bit floats to 32 bits.
#pragma once

#include <limits>

namespace support {

// A 64-bit float rounded to 32 bits as IEEE 754 does, out-of-range values becoming
// infinities (a plain cast of an out-of-range value is undefined in C++).
inline float narrow_f32(double x) {
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // halfway above the largest float
  if (x >= kRoundsToInfinity) return std::numeric_limits<float>::infinity();
  if (x <= -kRoundsToInfinity) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(x);
}

}  // namespace support

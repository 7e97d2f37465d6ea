// IEEE 754 maxNum / minNum: the larger or smaller of two values where a NaN operand
// yields the other operand (std::max and std::min pass a NaN on or not depending on
// the argument order; std::fmax treats signed zeros loosely). Ties, +0 against -0
// included, give the first operand. One overload per width, so a call never widens
// or narrows its operands.
#pragma once

namespace support {

inline float max_num(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}
inline double max_num(double a, double b) {
  if (a != a) return b;
  if (b != b) return a;
  return a < b ? b : a;
}

inline float min_num(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}
inline double min_num(double a, double b) {
  if (a != a) return b;
  if (b != b) return a;
  return b < a ? b : a;
}

// A total order for distances: a before b, with NaN after every number.
inline bool nan_last_less(double a, double b) {
  if (a != a) return false;
  return b != b || a < b;
}

}  // namespace support

#include "support/num.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace {

// Same value and the same sign bit (so +0 and -0 differ), or both NaN.
template <class T>
bool same(T a, T b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

template <class T>
struct Case {
  T a, b, max, min;
};

template <class T>
std::vector<Case<T>> cases() {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T inf = std::numeric_limits<T>::infinity();
  return {
      {1, 2, 2, 1},          {2, 1, 2, 1},           {-3, -4, -3, -4},     {nan, 5, 5, 5},
      {5, nan, 5, 5},        {nan, nan, nan, nan},   {nan, -inf, -inf, -inf}, {inf, nan, inf, inf},
      {T(0), T(-0.0), T(0), T(0)}, {T(-0.0), T(0), T(-0.0), T(-0.0)}, {7, 7, 7, 7},
  };
}

template <class T>
void check_all() {
  for (const Case<T>& c : cases<T>()) {
    EXPECT_TRUE(same(support::max_num(c.a, c.b), c.max)) << c.a << ", " << c.b;
    EXPECT_TRUE(same(support::min_num(c.a, c.b), c.min)) << c.a << ", " << c.b;
  }
}

TEST(NanLastLess, NumbersInOrderThenNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double a, b;
    bool less;
  } cases[] = {{1.0, 2.0, true}, {2.0, 1.0, false}, {1.0, 1.0, false}, {-0.0, 0.0, false},
               {nan, 1.0, false}, {1.0, nan, true}, {nan, nan, false}, {-1e308, nan, true}};
  for (const auto& c : cases) EXPECT_EQ(support::nan_last_less(c.a, c.b), c.less) << c.a << ", " << c.b;
}

}  // namespace

// A NaN operand yields the other one; a tie (signed zeros too) yields the first.
TEST(Num, MaxNumAndMinNumOfFloats) { check_all<float>(); }
TEST(Num, MaxNumAndMinNumOfDoubles) { check_all<double>(); }

// Each width keeps its own: a float call is not widened to double.
TEST(Num, OverloadsKeepTheOperandWidth) {
  static_assert(std::is_same_v<decltype(support::max_num(1.0f, 2.0f)), float>);
  static_assert(std::is_same_v<decltype(support::min_num(1.0f, 2.0f)), float>);
  static_assert(std::is_same_v<decltype(support::max_num(1.0, 2.0)), double>);
  static_assert(std::is_same_v<decltype(support::min_num(1.0, 2.0)), double>);
  EXPECT_EQ(support::max_num(0.1f, 0.0f), 0.1f);
  EXPECT_EQ(support::max_num(0.1, 0.0), 0.1);
}

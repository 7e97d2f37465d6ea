/*
 * Checks that a default CancelToken never reports cancellation, and that a cancel from another
 * thread is seen by earlier and later tokens and by the source.
 */
#include "support/cancel.hpp"

#include <gtest/gtest.h>

#include <thread>

TEST(Cancel, DefaultTokenNeverCancelsAndEveryTokenOfASourceSeesItsCancel) {
  EXPECT_FALSE(support::CancelToken().cancelled());
  support::CancelSource source;
  const auto before = source.token();
  EXPECT_FALSE(before.cancelled());
  std::thread([&source] { source.cancel(); }).join();
  EXPECT_TRUE(before.cancelled());
  EXPECT_TRUE(source.token().cancelled());
  EXPECT_TRUE(source.cancelled());
}

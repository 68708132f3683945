/*
 * Runs one table of doubles through the truncating, rounding and ceiling conversions, and checks
 * that values outside the uint64_t range are clamped.
 */
#include "src/common/shard/numeric.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nusk::common::shard {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(Numeric, SaturatingConversions) {
  double nan = std::nan(""), inf = INFINITY;
  // The last two rows surround the upper limit: 2^64 - 2048 is the largest double below 2^64 and
  // converts exactly, while 2^64 itself saturates.
  struct {
    double v;
    uint64_t trunc, round, ceil;
  } cases[] = {
      {0.0, 0, 0, 0},
      {-0.0, 0, 0, 0},
      {nan, 0, 0, 0},
      {-inf, 0, 0, 0},
      {-3.7, 0, 0, 0},
      {-0.4, 0, 0, 0},
      {inf, kMax, kMax, kMax},
      {1e30, kMax, kMax, kMax},
      {1.5, 1, 2, 2},
      {0.5, 0, 1, 1},
      {2.4999, 2, 2, 3},
      {3.0, 3, 3, 3},
      {18446744073709549568.0, 18446744073709549568ull, 18446744073709549568ull, 18446744073709549568ull},
      {18446744073709551616.0, kMax, kMax, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(saturating_u64(c.v), c.trunc) << c.v;
    EXPECT_EQ(round_saturating_u64(c.v), c.round) << c.v;
    EXPECT_EQ(ceil_saturating_u64(c.v), c.ceil) << c.v;
  }
}

}  // namespace
}  // namespace nusk::common::shard

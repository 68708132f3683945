#include "platform/runtime/interval.hpp"

#include <gtest/gtest.h>

namespace nusk::rt {
namespace {

using namespace std::chrono_literals;

TEST(Interval, NextTickTable) {
  using TP = std::chrono::steady_clock::time_point;
  TP t0{};
  struct Case {
    MissedTick mode;
    std::chrono::milliseconds fired_at, want;
  };
  // period 10ms, tick due at 0
  for (auto c : {Case{MissedTick::Burst, 3ms, 10ms}, Case{MissedTick::Skip, 3ms, 10ms},
                 Case{MissedTick::Burst, 35ms, 10ms}, Case{MissedTick::Skip, 35ms, 40ms},
                 Case{MissedTick::Skip, 10ms, 20ms}, Case{MissedTick::Skip, 9ms, 10ms}}) {
    EXPECT_EQ(next_tick(c.mode, t0, t0 + c.fired_at, 10ms), t0 + c.want)
        << int(c.mode) << " at " << c.fired_at.count();
  }
}

// The ticks themselves run on manual time (time_test.cpp).

}  // namespace
}  // namespace nusk::rt

/*
 * Compares the text of zero and positive durations, and of one wall-clock instant, with exact
 * strings.
 */
#include "components/nusk_service_discovery/time_text.hpp"

#include <gtest/gtest.h>

namespace nusk::service_discovery {
namespace {

TEST(SecsText, DropsTrailingZerosOfTheFraction) {
  using std::chrono::nanoseconds;
  struct Case {
    Nanos d;
    const char* text;
  };
  // Integer division gives 3333333333 ns, which fills all nine fraction digits; the 1 ns case
  // proves that leading zeros stay.
  for (auto c : {Case{Nanos(std::chrono::seconds(10)) / 3, "3.333333333s"},
                 Case{std::chrono::milliseconds(1250), "1.25s"}, Case{std::chrono::seconds(10), "10s"},
                 Case{Nanos(0), "0s"}, Case{std::chrono::seconds(1) + nanoseconds(1), "1.000000001s"}})
    EXPECT_EQ(secs_text(c.d), c.text);
  EXPECT_EQ(wall_text(WallTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(500))),
            "1700000000.5s");
}

}  // namespace
}  // namespace nusk::service_discovery

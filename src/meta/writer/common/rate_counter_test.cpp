#include "src/meta/writer/common/rate_counter.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace nusk::meta::writer::common {
namespace {

using namespace std::chrono_literals;
const MonoTime T0 = MonoTime(1h);

TEST(RateCounter, BytesPerSecond) {
  RateCounter one(30s);
  one.record(3000, T0);
  EXPECT_DOUBLE_EQ(one.bps(T0), 100.0);        // single entry: over the whole window
  EXPECT_DOUBLE_EQ(one.bps(T0 + 30s), 100.0);  // exactly one window old still counts
  EXPECT_DOUBLE_EQ(one.bps(T0 + 31s), 0.0);    // older entries are ignored, not dropped
  EXPECT_EQ(one.size(), 1u);

  RateCounter two(30s);
  two.record(1000, T0);
  two.record(1000, T0 + 2s);
  EXPECT_DOUBLE_EQ(two.bps(T0 + 2s), 1000.0);
  EXPECT_DOUBLE_EQ(two.bps(T0 + 31s), 1000.0 / 30);  // only the second qualifies

  RateCounter zeros(30s);
  zeros.record(0, T0);
  zeros.record(0, T0 + 1s);
  EXPECT_EQ(zeros.bps(T0 + 1s), 0.0);
  EXPECT_EQ(RateCounter(30s).bps(T0), 0.0);
}

TEST(RateCounter, RecordPrunesEntriesOlderThanWindow) {
  RateCounter r(30s);
  r.record(5, T0);
  r.record(7, T0 + 30s);  // T0 is exactly one window old: stays
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.total(), 12u);
  r.record(1, T0 + 30s + 1ns);
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r.total(), 8u);
}

// A counter that runs for many windows keeps exactly the entries of its
// window, oldest first, however often its front has been dropped.
TEST(RateCounter, LongRunKeepsTheWindowOnly) {
  RateCounter r(30s);
  for (int i = 0; i < 1000; ++i) {
    r.record(uint64_t(i), T0 + std::chrono::seconds(i));
    ASSERT_EQ(r.size(), size_t(std::min(i + 1, 31))) << i;
    uint64_t want = 0;
    for (int j = std::max(0, i - 30); j <= i; ++j) want += uint64_t(j);
    ASSERT_EQ(r.total(), want) << i;
  }
  // Entries 969..999 over the 30 seconds between the first and the last.
  EXPECT_DOUBLE_EQ(r.bps(T0 + 999s), (969.0 + 999.0) * 31 / 2 / 30);
}

TEST(QpsCounter, Rates) {
  QpsCounter q(300s);
  EXPECT_EQ(q.qps(T0), 0.0);
  q.record(T0);
  EXPECT_TRUE(std::isinf(q.qps(T0)));
  EXPECT_DOUBLE_EQ(q.qps(T0 + 10s), 0.1);
  q.record(T0 + 20s);
  EXPECT_DOUBLE_EQ(q.qps(T0 + 20s), 2.0 / 300);
  // A later write prunes the creation entry: one entry left, 1 / its age.
  q.record(T0 + 400s);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_DOUBLE_EQ(q.qps(T0 + 404s), 0.25);
}

TEST(QpsCounter, EventsOfOneInstantShareAnEntry) {
  QpsCounter q(300s);
  q.record(T0, 3);
  q.record(T0);
  EXPECT_EQ(q.size(), 1u);
  EXPECT_DOUBLE_EQ(q.qps(T0 + 1s), 4.0 / 300);
  // Four events count as four when the window moves past some of them.
  q.record(T0 + 200s, 2);
  q.record(T0 + 400s);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_DOUBLE_EQ(q.qps(T0 + 400s), 3.0 / 300);
  // One event left in the window: 1 / its age, as with single entries.
  EXPECT_DOUBLE_EQ(q.qps(T0 + 501s), 1.0 / 101);
}

TEST(QpsCounter, BusyShardCoolsDownWithoutFurtherWrites) {
  QpsCounter q(300s);
  for (int i = 0; i <= 600; ++i) q.record(T0 + std::chrono::milliseconds(100 * i));
  EXPECT_DOUBLE_EQ(q.qps(T0 + 60s), 601.0 / 300);
  // Past the window nothing recent remains: the rate falls with the age of the
  // newest write instead of staying at 601 / 300 until the next write.
  EXPECT_DOUBLE_EQ(q.qps(T0 + 60s + 1000s), 1.0 / 1000);
  EXPECT_LT(q.qps(T0 + 60s + 1000s), 0.01);
  EXPECT_EQ(q.size(), 601u);  // reading drops nothing
}

}  // namespace
}  // namespace nusk::meta::writer::common

/*
 * Checks which metric families a gather returns, how observations fall into buckets, what a
 * simplified dump leaves out, and how allocator figures are reported per thread name. The tests
 * gather or collect families, or render them with dump, and look series up through two small
 * helpers. They share one process-wide registry and its lazily made metrics, so several
 * expectations hold only if nothing earlier in the process has touched the same metric or started
 * a wrapped thread.
 */
#include "components/nusk_system/src/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "components/nusk_system/src/metrics/allocator_metrics.hpp"
#include "components/nusk_system/src/thread/thread.hpp"
#include "components/nusk_system/src/timer/timer.hpp"
#include "components/quarn_alloc/imp.hpp"
#include "src/common/initial_metric.hpp"
#include "src/meta/metrics.hpp"

namespace nusk_system::system_mod::metrics {
namespace {

namespace prom = ::nusk::prometheus;
using namespace ::nusk::meta::metrics;

// Returns a pointer into `fams`, so the vector must outlive its use; a temporary one lasts only to
// the end of the full expression.
const prom::MetricFamily* find(const std::vector<prom::MetricFamily>& fams, const std::string& name) {
  for (const auto& f : fams)
    if (f.name == name) return &f;
  return nullptr;
}

// Value of the series with exactly these label values, in label-name order.
std::optional<double> gauge(const std::vector<prom::MetricFamily>& fams, const std::string& name,
                            std::vector<std::string> values) {
  const prom::MetricFamily* f = find(fams, name);
  if (!f) return std::nullopt;
  for (const auto& m : f->metrics) {
    std::vector<std::string> vs;
    for (const auto& lp : m.labels) vs.push_back(lp.value);
    // The whole vectors are compared, so a series with more or fewer labels never matches.
    if (vs == values) return m.gauge;
  }
  return std::nullopt;
}

TEST(ServiceMetrics, FamiliesAppearOnlyOnceUsed) {
  auto before = prom::gather();
  // Holds only while nothing earlier in this process has created a series of these families.
  EXPECT_EQ(find(before, "nusk_meta_shard_event_count"), nullptr);
  EXPECT_EQ(find(before, "nusk_meta_shard_cache_miss_count"), nullptr);
  auto& vec = *SHARD_EVENT_COUNTER_VEC;  // registered, but no series yet
  EXPECT_EQ(find(prom::gather(), "nusk_meta_shard_event_count"), nullptr);
  vec.with_label_values({"split"}).inc();
  (void)*SHARD_CACHE_MISS_COUNTER;  // an unlabelled family has its series at once
  auto after = prom::gather();
  ASSERT_NE(find(after, "nusk_meta_shard_event_count"), nullptr);
  ASSERT_NE(find(after, "nusk_meta_shard_cache_miss_count"), nullptr);
  EXPECT_EQ(*find(after, "nusk_meta_shard_cache_miss_count")->metrics[0].counter, 0);
  // A second dereference yields the same object, so references taken earlier stay usable.
  EXPECT_EQ(&*SHARD_EVENT_COUNTER_VEC, &vec);
}

TEST(ServiceMetrics, ValuesLandInTheirBuckets) {
  auto& task = SHARD_TASK_DURATION_HISTOGRAM->with_label_values({"t"});
  task.observe(20);  // milliseconds, above the highest bound 10
  auto s = task.sample();
  EXPECT_EQ(s.buckets.back().upper_bound, 10);
  // Bucket counts are cumulative over finite bounds: 20 exceeds 10, so even the last one stays 0
  // while the sample count becomes 1.
  EXPECT_EQ(s.buckets.back().cumulative_count, 0u);
  EXPECT_EQ(s.sample_count, 1u);
  SHARD_SIZE_HISTOGRAM->observe(500 * 1024);
  auto size = SHARD_SIZE_HISTOGRAM->sample();
  ASSERT_EQ(size.buckets.size(), 20u);
  EXPECT_EQ(size.buckets[0].upper_bound, 1048576);
  // 512000 is below 1048576, so the sample counts from the first bucket on. An earlier small
  // observation in this process would raise the figure.
  EXPECT_EQ(size.buckets[0].cumulative_count, 1u);
  // This is 1048576 times 2 to the 19th, where twenty doubling bounds end.
  EXPECT_EQ(size.buckets[19].upper_bound, 549755813888.0);
}

TEST(Dump, SimplifyLeavesOutZeroCountersAndEmptyHistograms) {
  auto zero = prom::register_new<prom::IntCounter>(prom::Opts("nusk_test_dump_zero", "z"));
  auto counted = prom::register_new<prom::IntCounterVec>(prom::Opts("nusk_test_dump_counted", "c"),
                                                         std::vector<std::string>{"type"});
  // Asking for the label values is enough to create the series, which stays at 0.
  counted->with_label_values({"zero"});
  counted->with_label_values({"one"}).inc();
  auto empty = prom::register_new<prom::Histogram>(prom::HistogramOpts("nusk_test_dump_hist", "h"));
  auto gauge0 = prom::register_new<prom::IntGauge>(prom::Opts("nusk_test_dump_gauge", "g"));
  std::string full = dump(false), simple = dump(true);
  EXPECT_NE(full.find("nusk_test_dump_zero 0\n"), std::string::npos);
  EXPECT_NE(full.find("nusk_test_dump_hist_count 0\n"), std::string::npos);
  EXPECT_NE(full.find("nusk_test_dump_counted{type=\"zero\"} 0\n"), std::string::npos);
  EXPECT_EQ(simple.find("nusk_test_dump_zero"), std::string::npos);
  // The bare name is searched, so the family's help and type lines must be gone too, not just its
  // samples.
  EXPECT_EQ(simple.find("nusk_test_dump_hist"), std::string::npos);
  EXPECT_EQ(simple.find("type=\"zero\""), std::string::npos);
  // Zero series are dropped one by one: the family stays for the sake of its nonzero one.
  EXPECT_NE(simple.find("nusk_test_dump_counted{type=\"one\"} 1\n"), std::string::npos);
  EXPECT_NE(simple.find("nusk_test_dump_gauge 0\n"), std::string::npos);  // gauges stay
  // The entire text is compared, so no metric in the registry may move between the two full dumps.
  EXPECT_EQ(dump(false), full) << "dump changes nothing";
}

TEST(AllocatorMetrics, SecondRegistrationIsLoggedAndTheFirstStays) {
  nusk::common::server_util::initial_metric();
  // Capturing starts after the first call, which makes sure the collector is registered, so the
  // text comes from the duplicate attempt alone.
  testing::internal::CaptureStderr();
  nusk::common::server_util::initial_metric();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find("failed to monitor allocator stats, err=Duplicate metrics collector registration attempted"),
      std::string::npos)
      << err;
  auto fams = prom::gather();
  ASSERT_NE(find(fams, "nusk_allocator_arena_count"), nullptr);
  EXPECT_EQ(find(fams, "nusk_allocator_arena_count")->metrics.size(), 1u);
  // Without real statistics this family has no series, and gathering leaves such families out.
  EXPECT_EQ(find(fams, "nusk_allocator_stats") != nullptr, quarn_alloc::imp::stats_available());
}

TEST(AllocatorMetrics, PerThreadAllocationSumsByNameAndFollowsAllocations) {
  // This collector is not registered; the test calls collect on it directly and so sees families
  // without series too.
  auto c = *allocator_metrics::AllocStatsCollector::create("nusk");
  EXPECT_EQ(c->desc().size(), 3u);
  EXPECT_EQ(find(c->collect(), "nusk_allocator_thread_allocation")->metrics.size(), 0u)
      << "no wrapped thread has started yet";
  // `phase` lets the threads go on, `ready` tells the test how far they are: 2 once both run, 4
  // once the allocation is done.
  std::atomic<int> phase{0};
  std::atomic<int> ready{0};
  constexpr size_t kBytes = 16 << 20;
  std::vector<nusk::thread::JoinHandle> hs;
  for (int i = 0; i < 2; ++i)
    hs.push_back(*thread::StdThreadBuildWrapper::spawn_wrapper(nusk::thread::Builder().name("twin"), [&, i] {
      ++ready;
      while (phase.load() < 1) std::this_thread::yield();
      // The volatile pointer keeps the compiler from removing an allocation whose content is never
      // read.
      void* volatile p = nullptr;
      // Only one of the twins allocates, so the growth must show in the sum under their shared
      // name.
      if (i == 0) {
        p = std::malloc(kBytes);
        std::memset(p, 1, 64);
      }
      ++ready;
      while (phase.load() < 2) std::this_thread::yield();
      // The other twin passes null here, which free ignores.
      std::free(p);
    }));
  while (ready.load() < 2) std::this_thread::yield();
  // Both threads run but wait for phase 1, so the block is not yet counted.
  auto before = c->collect();
  ASSERT_EQ(find(before, "nusk_allocator_thread_allocation")->metrics.size(), 2u)
      << "one series per type for twin";
  phase = 1;
  while (ready.load() < 4) std::this_thread::yield();
  // Taken while the block is still held, since the total of allocated bytes would fall again after
  // the free.
  auto after = c->collect();
  // Must come before the joins, as the threads spin until they see phase 2.
  phase = 2;
  for (auto& h : hs) ASSERT_TRUE(h.join().has_value());
  auto a0 = gauge(before, "nusk_allocator_thread_allocation", {"twin", "alloc"});
  auto a1 = gauge(after, "nusk_allocator_thread_allocation", {"twin", "alloc"});
  ASSERT_TRUE(a0 && a1);
  // Without real statistics the thread series still exist, but read 0, and the process-wide family
  // is empty.
  if (!quarn_alloc::imp::stats_available()) {
    EXPECT_EQ(*a1, 0);
    EXPECT_EQ(find(after, "nusk_allocator_stats")->metrics.size(), 0u);
    return;
  }
  // At least 16777216 bytes more; a lower bound, because other allocations may add to it.
  EXPECT_GE(*a1 - *a0, double(kBytes));
  auto g0 = gauge(before, "nusk_allocator_stats", {"allocated"});
  auto g1 = gauge(after, "nusk_allocator_stats", {"allocated"});
  EXPECT_GE(*g1 - *g0, double(kBytes));
  // The threads are gone; their name keeps its last values.
  EXPECT_TRUE(gauge(c->collect(), "nusk_allocator_thread_allocation", {"twin", "alloc"}).has_value());
}

TEST(AllocatorMetrics, TimerThreadShowsUpUnderItsName) {
  auto c = *allocator_metrics::AllocStatsCollector::create("nusk");
  (void)timer::GLOBAL_TIMER_HANDLE.get();
  auto fams = c->collect();
  // Only the presence of the series is checked, so this holds with or without real allocator
  // statistics.
  EXPECT_TRUE(gauge(fams, "nusk_allocator_thread_allocation", {"timer", "alloc"}).has_value());
  EXPECT_TRUE(gauge(fams, "nusk_allocator_thread_allocation", {"timer", "dealloc"}).has_value());
}

}  // namespace
}  // namespace nusk_system::system_mod::metrics

/*
 * Checks how shard tasks are assigned to runners and how a task context delivers its outcome. A
 * context is built from a manual clock, with an optional reply channel and an optional metric
 * label. Reporting success, reporting an error or dropping the context are then observed through
 * the receiver and the duration histogram. Time moves only when a test moves it, so the recorded
 * durations are exact.
 */
#include "src/meta/writer/shard_task/shard_task.hpp"

#include <gtest/gtest.h>

#include "src/meta/metrics.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::writer::shard_task {
namespace {

using namespace std::chrono_literals;

// Only the shard id varies between callers; table 1, index 2 and the unbounded start key are fixed
// filler.
ShardTaskHeader header(uint64_t shard_id) { return ShardTaskHeader{1, 2, RangeBound::neg_inf(), shard_id}; }

// The histogram outlives a single test, so callers compare against a count taken beforehand and
// never expect an absolute number.
uint64_t duration_count(std::string_view label) {
  return metrics::SHARD_TASK_DURATION_HISTOGRAM->with_label_values({label}).get_sample_count();
}

TEST(ShardTask, LocalIdIsTheShardIdOfEveryKindModuloTheRunners) {
  auto time = std::make_shared<rt::ManualTime>();
  UnitCtx ctx(time, std::nullopt, std::nullopt);
  std::vector<ShardTask> tasks;
  tasks.emplace_back(CheckAfterAppendTask{UnitCtx(time, std::nullopt, std::nullopt), header(7)});
  tasks.emplace_back(MergeTask{UnitCtx(time, std::nullopt, std::nullopt), RangeBound::neg_inf(), nullptr, 7});
  tasks.emplace_back(ApplyCompactionTask{ApplyCompactionCtx(time, std::nullopt, std::nullopt),
                                         grpc::ShardManifestHeader{7, "", "", 0, 0},
                                         {},
                                         {},
                                         {},
                                         nullptr});
  tasks.emplace_back(
      ManualCompactionTask{ManualCompactionCtx(time, std::nullopt, std::nullopt), header(7), 1});
  tasks.emplace_back(AbortCompactionTask{UnitCtx(time, std::nullopt, std::nullopt), {}, header(7)});
  for (const ShardTask& t : tasks) {
    // 7 % 3 = 1, 7 % 1 = 0 and 7 % 8 = 7, whether the kind keeps its shard id in a task header, a
    // manifest header or a field of its own.
    EXPECT_EQ(t.get_local_id(3), 1u) << t.name();
    EXPECT_EQ(t.get_local_id(1), 0u) << t.name();
    EXPECT_EQ(t.get_local_id(8), 7u) << t.name();
  }
  // Hup carries no shard id, so no runner count can yield a local id for it.
  ShardTask hup(ShardTask::Hup{});
  for (size_t n : {1, 3, 100}) EXPECT_EQ(hup.get_local_id(n), std::nullopt);
  // A task is one small slot; its payload lives behind it.
  EXPECT_LE(sizeof(ShardTask), 16u);
}

TEST(ShardTask, HeaderLogForm) {
  // The key holds the two bytes 01 and ab, which the log form prints as lowercase hex without a
  // separator.
  ShardTaskHeader h{1, 2, RangeBound::key("\x01\xab"), 3};
  EXPECT_EQ(fmt::format("{:?}", debug_fmt::dbg(h)),
            "ShardTaskHeader { table_id: 1, index_id: 2, start_key: 01ab, shard_id: 3 }");
}

TEST(ShardTaskCtx, ReportOkAnswersAndRecordsUnderItsLabelOnly) {
  auto time = std::make_shared<rt::ManualTime>();
  // With reply, without label: the value arrives, nothing is recorded.
  uint64_t before_none = duration_count("merge");
  auto [ctx, rx] = ShardTaskCtx<int>::with_reply(time);
  std::move(ctx).report_ok(5);
  // try_recv does not wait, so the value must already be in the channel when report_ok returns.
  EXPECT_EQ(rx.try_recv(), std::optional<Result<int>>(5));
  EXPECT_EQ(duration_count("merge"), before_none);

  // Label without reply: one observation of the elapsed whole milliseconds.
  auto& cell = metrics::SHARD_TASK_DURATION_HISTOGRAM->with_label_values({"merge"});
  double sum = cell.get_sample_sum();
  UnitCtx merge(time, std::nullopt, label::kMerge);
  // 1999us is 1.999 ms; the fraction is cut off, not rounded, so the sum grows by exactly 1.
  time->advance(1999us);
  std::move(merge).report_ok({});
  EXPECT_EQ(cell.get_sample_count(), before_none + 1);
  EXPECT_DOUBLE_EQ(cell.get_sample_sum() - sum, 1.0);

  // The receiver is gone: still recorded, no failure.
  auto [gone, gone_rx] = UnitCtx::with_reply(time, label::kMerge);
  // Closed before the report, so that report_ok meets a channel nobody reads.
  gone_rx.close();
  std::move(gone).report_ok({});
  EXPECT_EQ(cell.get_sample_count(), before_none + 2);
}

TEST(ShardTaskCtx, ClockSteppedBackRecordsZero) {
  auto time = std::make_shared<rt::ManualTime>();
  auto& cell = metrics::SHARD_TASK_DURATION_HISTOGRAM->with_label_values({"resche"});
  uint64_t n = cell.get_sample_count();
  double sum = cell.get_sample_sum();
  UnitCtx ctx(time, std::nullopt, label::kResche);
  // The wall clock now stands 10 s before the context's start. The report still counts as one
  // observation, but of 0, so the count rises while the sum stays.
  time->set_wall(time->wall_now() - 10s);
  std::move(ctx).report_ok({});
  EXPECT_EQ(cell.get_sample_count(), n + 1);
  EXPECT_DOUBLE_EQ(cell.get_sample_sum(), sum);
  EXPECT_EQ(elapsed_ms(rt::WallTime(5s), rt::WallTime(4s)), 0u);
  // 2,999,999 ns is just short of 3 ms and gives 2.
  EXPECT_EQ(elapsed_ms(rt::WallTime(5s), rt::WallTime(5s) + 2'999'999ns), 2u);
}

TEST(ShardTaskCtx, ReportErrNeverRecordsAndADroppedContextClosesTheChannel) {
  auto time = std::make_shared<rt::ManualTime>();
  uint64_t n = duration_count("after_append");
  auto [ctx, rx] = UnitCtx::with_reply(time, label::kAfterAppend);
  std::move(ctx).report_err(Error("boom"));
  std::optional<Result<rt::Unit>> got = rx.try_recv();
  // The outer optional tells whether an answer arrived, the inner Result whether it is an error;
  // both must hold before error() is read below.
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().message(), "boom");
  EXPECT_EQ(duration_count("after_append"), n);

  auto [dropped, dropped_rx] = UnitCtx::with_reply(time, label::kAfterAppend);
  { ShardTask t(CheckAfterAppendTask{std::move(dropped), header(1)}); }
  // Destroying the task destroyed the context inside it, so recv ends with an empty optional
  // instead of waiting forever.
  EXPECT_FALSE(rt::testing::TestLoop().run(dropped_rx.recv()).has_value());
  EXPECT_EQ(duration_count("after_append"), n);
}

}  // namespace
}  // namespace nusk::meta::writer::shard_task

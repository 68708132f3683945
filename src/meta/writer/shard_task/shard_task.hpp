#pragma once
// Shard tasks: every change of a shard's metadata travels as one ShardTask
// through the runners' queues and carries the reply context through which the
// runner answers its sender and records how long the task took.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "platform/base/error.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/time.hpp"
#include "src/meta/shard_info/shard_info.hpp"
#include "src/meta/writer/fts_index/fts_index.hpp"

namespace nusk::meta::writer::shard_task {

using fts_index::FTSIndexRef;
using grpc::ErrorCode;
using ::nusk::common::shard::RangeBound;
using shard_info::CompactionState;
using shard_info::CompactionStateKey;
using shard_info::ShardInfoUpdate;

// Names one shard.
struct ShardTaskHeader {
  int64_t table_id = 0;
  int64_t index_id = 0;
  RangeBound start_key;
  uint64_t shard_id = 0;

  bool operator==(const ShardTaskHeader&) const = default;
  // ShardTaskHeader { table_id: 1, index_id: 2, start_key: -inf, shard_id: 3 }
  void fmt_debug(debug_fmt::Formatter& f) const;
};

// Whole milliseconds from `start` to `now`; 0 when the clock reads earlier.
uint64_t elapsed_ms(rt::WallTime start, rt::WallTime now);

// Observes `ms` under `type` = label in the shard task duration histogram.
void observe_task_duration(std::string_view label, double ms);

// The reply context of a task answered with a T. Consumed by exactly one
// report_ok or report_err; dropped unreported it closes the reply channel, so
// the waiting sender sees the channel closed instead of an answer.
template <class T>
class ShardTaskCtx {
 public:
  using Reply = rt::OneshotSender<Result<T>>;

  // `label`: static text (the histogram's `type`); none records no duration.
  // The start time is read from `time` now, just before the task is sent.
  ShardTaskCtx(rt::TimeRef time, std::optional<Reply> reply, std::optional<std::string_view> label)
      : reply_(std::move(reply)), label_(label), start_time_(time->wall_now()), time_(std::move(time)) {}
  ShardTaskCtx(ShardTaskCtx&&) noexcept = default;
  ShardTaskCtx& operator=(ShardTaskCtx&&) noexcept = default;

  // A context and the receiving end its sender waits on.
  static std::pair<ShardTaskCtx, rt::OneshotReceiver<Result<T>>> with_reply(
      rt::TimeRef time, std::optional<std::string_view> label = std::nullopt) {
    auto [tx, rx] = rt::oneshot<Result<T>>();
    return {ShardTaskCtx(std::move(time), std::move(tx), label), std::move(rx)};
  }

  // Sends the value (dropped when nobody waits any more), then records the
  // duration of the task's whole life when the context has a label.
  void report_ok(T value) && {
    if (reply_) reply_->send(Result<T>(std::move(value)));
    reply_.reset();
    if (label_) observe_task_duration(*label_, double(elapsed_ms(start_time_, time_->wall_now())));
  }
  // Sends the error when somebody waits; never records a duration.
  void report_err(Error err) && {
    if (reply_) reply_->send(Result<T>(std::unexpected(std::move(err))));
    reply_.reset();
  }

  const std::optional<std::string_view>& label() const { return label_; }
  rt::WallTime start_time() const { return start_time_; }
  bool has_reply() const { return reply_.has_value(); }

 private:
  std::optional<Reply> reply_;
  std::optional<std::string_view> label_;
  rt::WallTime start_time_;
  rt::TimeRef time_;
};

using UnitCtx = ShardTaskCtx<rt::Unit>;
// The answer of an append and, when it was committed, the shard's update.
// The update is boxed: a ShardInfoUpdate is large and mostly empty here, and
// the reply is moved through every layer between the runner and the caller.
using AppendReply = std::pair<grpc::AppendFragMetaResponse, std::unique_ptr<ShardInfoUpdate>>;
using AppendCtx = ShardTaskCtx<AppendReply>;
using ApplyCompactionCtx = ShardTaskCtx<grpc::FinishCompactFragResponse>;
using ManualCompactionCtx = ShardTaskCtx<ErrorCode>;

// The labels of the duration histogram.
namespace label {
inline constexpr std::string_view kAppendDelta = "append_delta";
inline constexpr std::string_view kAppendBase = "append_base";
inline constexpr std::string_view kAfterAppend = "after_append";
inline constexpr std::string_view kResche = "resche";
inline constexpr std::string_view kMerge = "merge";
}  // namespace label

// The payloads. The large ones are boxed (see ShardTask) so that every queued
// task costs one small fixed-size slot plus its own payload.
struct ApplyCompactionTask {
  ApplyCompactionCtx ctx;
  grpc::ShardManifestHeader header;
  CompactionStateKey key;
  CompactionState state;
  std::vector<grpc::FragMeta> outputs;
  FTSIndexRef index;
};
struct AppendDeltaTask {
  AppendCtx ctx;
  grpc::AppendDeltaFragMetaRequest req;
  ShardTaskHeader header;
  FTSIndexRef index;
  // The end of the append's database work, on the store's clock: set when a
  // runner first takes the task, so that the wait in its shard's queue
  // counts (RunnerHost::deadline()).
  std::optional<rt::MonoTime> deadline = std::nullopt;
};
struct AppendBaseTask {
  AppendCtx ctx;
  std::vector<grpc::FragMeta> frags;
  ShardTaskHeader header;
  FTSIndexRef index;
  // As AppendDeltaTask's.
  std::optional<rt::MonoTime> deadline = std::nullopt;
};
struct CheckAfterAppendTask {
  UnitCtx ctx;
  ShardTaskHeader header;
};
struct NeedRescheduleTask {
  UnitCtx ctx;
  ShardTaskHeader header;
  // Sent by a look for orphans (the patrol, the look when a worker
  // registers, the restore): the shard moves only while its writer is still
  // empty, not registered or without the shard on its schedule. Two looks
  // may find one shard before the first
  // task has moved it, and the second must leave it where the first put it.
  // A worker's removal moves its shards whatever they say now.
  bool if_orphaned = false;
};
struct AbortCompactionTask {
  UnitCtx ctx;
  CompactionStateKey key;
  ShardTaskHeader header;
};
struct MergeTask {
  UnitCtx ctx;
  RangeBound start_key;
  FTSIndexRef index;
  uint64_t shard_id = 0;
};
struct ManualCompactionTask {
  ManualCompactionCtx ctx;
  ShardTaskHeader header;
  uint64_t level = 0;
};

// Looks for shards whose writer is empty or not a registered worker and
// reschedules each; sent when a worker registers. `queued` is cleared when
// the look starts (a registration meanwhile asks for another).
struct RescheOrphansTask {
  UnitCtx ctx;
  std::shared_ptr<std::atomic<bool>> queued;
};

class ShardTask {
 public:
  struct Hup {};
  using ApplyCompaction = std::unique_ptr<ApplyCompactionTask>;
  using AppendDelta = std::unique_ptr<AppendDeltaTask>;
  using AppendBase = std::unique_ptr<AppendBaseTask>;
  using CheckAfterAppend = std::unique_ptr<CheckAfterAppendTask>;
  using NeedReschedule = std::unique_ptr<NeedRescheduleTask>;
  using AbortCompaction = std::unique_ptr<AbortCompactionTask>;
  using Merge = std::unique_ptr<MergeTask>;
  using ManualCompaction = std::unique_ptr<ManualCompactionTask>;
  using RescheOrphans = std::unique_ptr<RescheOrphansTask>;

  // In the order of the kinds.
  using Kind = std::variant<Hup, ApplyCompaction, AppendDelta, AppendBase, CheckAfterAppend, NeedReschedule,
                            AbortCompaction, Merge, ManualCompaction, RescheOrphans>;

  ShardTask(Hup h) : kind_(h) {}
  ShardTask(ApplyCompactionTask t) : kind_(std::make_unique<ApplyCompactionTask>(std::move(t))) {}
  ShardTask(AppendDeltaTask t) : kind_(std::make_unique<AppendDeltaTask>(std::move(t))) {}
  ShardTask(AppendBaseTask t) : kind_(std::make_unique<AppendBaseTask>(std::move(t))) {}
  ShardTask(CheckAfterAppendTask t) : kind_(std::make_unique<CheckAfterAppendTask>(std::move(t))) {}
  ShardTask(NeedRescheduleTask t) : kind_(std::make_unique<NeedRescheduleTask>(std::move(t))) {}
  ShardTask(AbortCompactionTask t) : kind_(std::make_unique<AbortCompactionTask>(std::move(t))) {}
  ShardTask(MergeTask t) : kind_(std::make_unique<MergeTask>(std::move(t))) {}
  ShardTask(ManualCompactionTask t) : kind_(std::make_unique<ManualCompactionTask>(std::move(t))) {}
  ShardTask(RescheOrphansTask t) : kind_(std::make_unique<RescheOrphansTask>(std::move(t))) {}

  ShardTask(ShardTask&&) noexcept = default;
  ShardTask& operator=(ShardTask&&) noexcept = default;

  Kind& kind() { return kind_; }
  const Kind& kind() const { return kind_; }
  bool is_hup() const { return std::holds_alternative<Hup>(kind_); }

  // The shard the task is about; none for Hup and RescheOrphans.
  std::optional<uint64_t> shard_id() const;
  // The local runner of the task among `n` (at least 1): shard id modulo n;
  // none for Hup.
  std::optional<size_t> get_local_id(size_t n) const;
  // "Hup", "ApplyCompaction", ... for log lines.
  std::string_view name() const;

 private:
  Kind kind_;
};

}  // namespace nusk::meta::writer::shard_task

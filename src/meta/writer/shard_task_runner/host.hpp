#pragma once
// What a shard task runner needs of its host (the shard task manager): the
// runner half of a shard operation looks its shard up and checks it under
// the record lock, and hands every change of the store, the shard maps and
// the workers, and every shard event, to these calls (the manager half).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/runtime/queue.hpp"
#include "platform/runtime/time.hpp"
#include "src/config/config.hpp"
#include "src/meta/writer/fts_index/fts_index.hpp"
#include "src/meta/writer/shard_task/shard_task.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr_api.hpp"

namespace nusk::meta::writer::shard_task_runner {

// The outcome of the split check of one shard.
struct ShardSplitResult {
  // (No member initializers: they would keep the variant from being
  // default-constructible inside this class.)
  struct NoNeed {
    uint64_t bytes;
    uint64_t rows;
  };
  struct CanNotSplit {};
  // The running compactions: (level, age in seconds).
  struct Yield {
    std::vector<std::pair<std::optional<uint8_t>, double>> compactions;
  };
  struct Splitted {
    std::vector<shard_info::ShardInfo> children;
  };
  struct Failed {
    Error error;
  };
  std::variant<NoNeed, CanNotSplit, Yield, Splitted, Failed> v;
};

class RunnerHost {
 public:
  virtual ~RunnerHost() = default;

  virtual const config::MetaServiceConfig& config() const = 0;
  virtual const rt::TimeRef& time() const = 0;
  // The end of database work that starts now, on the store's clock (its
  // per-call deadline from now); none for a store without deadlines.
  virtual std::optional<rt::MonoTime> deadline() const = 0;
  // The global shard task queue (a follow-up task goes back through it).
  virtual const rt::Sender<shard_task::ShardTask>& shard_task_sender() const = 0;
  virtual worker_node_mgr::WorkerNodeMgrApi& worker_node_mgr() const = 0;

  virtual boost::asio::awaitable<Result<std::pair<fts_index::FTSIndexRef, fts_index::ShardRef>>>
  get_index_and_shard(int64_t table_id, int64_t index_id,
                      const ::nusk::common::shard::RangeBound& start) const = 0;
  virtual boost::asio::awaitable<Result<fts_index::ShardRef>> get_shard(
      int64_t table_id, int64_t index_id, const ::nusk::common::shard::RangeBound& start) const = 0;

  // Each of the following runs with the record of `shard` (or of every
  // shard it is given) locked by the caller; see ShardTaskManager.
  // `deadline`: the end of the caller's database work (deadline(), taken
  // when its call began); none: the store's deadline from now.
  virtual boost::asio::awaitable<Status> update_held_shard(
      std::string label, shard_info::ShardInfo& shard, const shard_info::ShardInfoUpdate& update,
      std::optional<rt::MonoTime> deadline = std::nullopt) = 0;
  virtual boost::asio::awaitable<Status> schedule_compaction_if_not_overlapped(
      shard_info::ShardInfo& shard, std::vector<::nusk::common::shard::SplittableFrag> input,
      std::vector<shard_info::CompactionState>& scheduled) = 0;
  virtual boost::asio::awaitable<Status> maybe_schedule_compact(
      shard_info::ShardInfo& shard, std::vector<shard_info::CompactionState>& scheduled) = 0;
  virtual boost::asio::awaitable<ShardSplitResult> maybe_split_shards(const shard_info::ShardInfo& parent,
                                                                      bool lowered) = 0;
  virtual boost::asio::awaitable<Status> merge_shards(std::vector<shard_info::ShardInfo> olds,
                                                      std::string writer) = 0;
  virtual boost::asio::awaitable<Status> resche_shards(shard_info::ShardInfo& shard) = 0;
  // Takes the records' read locks itself, with no other lock held.
  virtual boost::asio::awaitable<size_t> resche_orphans() = 0;

  // The shard events of the changes that alter no shard map: a committed
  // append (its fragments and the sequence number they end at) and a
  // record changed in place (an applied or aborted compaction).
  virtual void publish_append(const fts_index::FTSIndex& index, shard_info::ShardInfoAppendUpdate append) = 0;
  virtual void publish_update(const fts_index::FTSIndex& index, const shard_info::ShardInfo& shard) = 0;

  // Called by each runner's loop when it ends.
  virtual void on_runner_exit() = 0;
};

}  // namespace nusk::meta::writer::shard_task_runner

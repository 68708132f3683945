#pragma once
// The statistics patrol: at every patrol interval it records each tracked
// shard's size, and on every merge_check_tick-th pass it turns cold shards
// (small and rarely written) into merge tasks and orphaned shards (no
// heartbeat for too long, tested first) into reschedule tasks on the global
// runner.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/queue.hpp"
#include "platform/runtime/time.hpp"
#include "src/config/config.hpp"
#include "src/meta/util.hpp"
#include "src/meta/writer/common/shard_stats.hpp"
#include "src/meta/writer/shard_task/shard_task.hpp"

namespace nusk::meta::writer::shard_patrol_runner {

inline constexpr std::string_view kTarget = "nusk::meta::writer::shard_patrol_runner";

using fts_index::FTSIndexRef;
using ::nusk::common::shard::RangeBound;
using shard_task::ShardTask;

struct ShardStatsCollectorTask {
  // Tracks the shard, replacing an entry of the same id.
  struct Insert {
    uint64_t shard_id = 0;
    FTSIndexRef index;
    RangeBound start_key;
    writer::common::ShardStats stats;
  };
  // Stops tracking the shard; an unknown id is ignored.
  struct Remove {
    uint64_t shard_id = 0;
  };
  // Several inserts, in order, as one message: a restore tracks every shard
  // of the table, and a message per shard costs a lock and often a wake-up.
  struct InsertAll {
    std::vector<Insert> shards;
  };
  // Answers how many tracked shards belong to the index (table id, index
  // id): for checks that a removed index left nothing behind.
  struct CountOf {
    int64_t table_id = 0;
    int64_t index_id = 0;
    std::shared_ptr<rt::OneshotSender<size_t>> reply;
  };
  std::variant<Insert, Remove, InsertAll, CountOf> kind;
};

struct PatrolEntry {
  FTSIndexRef index;
  RangeBound start_key;
  writer::common::ShardStats stats;
};
using PatrolTable = std::unordered_map<uint64_t, PatrolEntry>;

struct ShardPatrolResult {
  size_t try_merge_count = 0;
  size_t try_resche_count = 0;
  bool operator==(const ShardPatrolResult&) const = default;
};

// One pass with pass number `pass` over `table` at wall-clock time `now_ms`:
// observes every size, and on a check pass sends the merge and reschedule
// tasks on `tasks` (contexts without reply, started on `time`). A closed
// queue ends the sending; the tasks are not delivered. No allocation for a
// shard that is neither cold nor orphaned.
ShardPatrolResult patrol_pass(uint64_t pass, const config::ShardConfig& cfg, const PatrolTable& table,
                              uint64_t now_ms, const rt::Sender<ShardTask>& tasks, const rt::TimeRef& time);

// Applies one message to the table.
void apply_collector_task(PatrolTable& table, ShardStatsCollectorTask msg);

// Whether pass number `pass` is a check pass (merges, reschedules, looks).
bool is_check_pass(uint64_t pass, const config::ShardConfig& cfg);

// A look at whether the store still holds an index's shards: the index and
// the start of one shard of it that the patrol tracks.
using StoredLook = std::function<void(const FTSIndexRef& index, const RangeBound& start)>;
// One tracked shard of every index in `table`, for the looks of a check pass.
std::vector<std::pair<FTSIndexRef, RangeBound>> one_shard_per_index(const PatrolTable& table);

class ShardStatsPatrol {
 public:
  // Starts the patrol loop (it must run inside the runtime). A zero
  // patrol_interval (refused when the configuration is loaded) starts no
  // timer: the loop then only keeps its table.
  // `look`, when set, is called on every check pass for one tracked shard of
  // each index; it must not wait.
  ShardStatsPatrol(const rt::Executor& ex, config::ShardConfig cfg, rt::Sender<ShardTask> tasks,
                   rt::TimeRef time, StoredLook look = {});

  Status insert(uint64_t shard_id, FTSIndexRef index, RangeBound start_key,
                writer::common::ShardStats stats) const;
  Status remove(uint64_t shard_id) const;
  // The same as an insert of each, in one message.
  Status insert_all(std::vector<ShardStatsCollectorTask::Insert> shards) const;
  // How many tracked shards belong to the index, once the messages queued
  // before are applied; none once the patrol has ended.
  boost::asio::awaitable<std::optional<size_t>> count_of(int64_t table_id, int64_t index_id) const;

  util::BgRunner& runner() { return runner_; }

 private:
  ShardStatsPatrol(const rt::Executor& ex, config::ShardConfig cfg, rt::Sender<ShardTask> tasks,
                   rt::TimeRef time, StoredLook look,
                   std::pair<rt::Sender<ShardStatsCollectorTask>, rt::Receiver<ShardStatsCollectorTask>> ch);

  rt::Sender<ShardStatsCollectorTask> queue_;
  util::BgRunner runner_;
};

}  // namespace nusk::meta::writer::shard_patrol_runner

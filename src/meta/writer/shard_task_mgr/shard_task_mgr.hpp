#pragma once
// The single owner of the writer side's shard metadata in memory: the map of
// full-text indexes, the shard task runners, the shard event publisher and the
// statistics patrol. Lock order: see fts_index.hpp.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "components/nusk_service_discovery/election/leadership.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/queue.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/time.hpp"
#include "src/config/config.hpp"
#include "src/meta/store/index.hpp"
#include "src/meta/writer/fts_index/fts_index.hpp"
#include "src/meta/writer/shard_event_pubsub/shard_event_pubsub.hpp"
#include "src/meta/writer/shard_patrol_runner/shard_patrol_runner.hpp"
#include "src/meta/writer/shard_task/shard_task.hpp"
#include "src/meta/writer/shard_task_mgr/index_lifecycle.hpp"
#include "src/meta/writer/shard_task_runner/host.hpp"
#include "src/meta/writer/shard_task_runner/shard_task_runner.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr_api.hpp"

namespace nusk::meta::store {
class MetaStore;
}

namespace nusk::meta::writer::shard_task_mgr {

inline constexpr std::string_view kTarget = "nusk::meta::writer::shard_task_mgr";

using boost::asio::awaitable;
using fts_index::FTSIndexRef;
using fts_index::ShardRef;
using ::nusk::common::shard::RangeBound;
using shard_task::ShardTask;
using shard_task_runner::ShardSplitResult;
using worker_node_mgr::WorkerNodeMgrApi;

struct IndexKeyHash {
  size_t operator()(const IndexKey& k) const;
};
using IndexMap = std::unordered_map<IndexKey, FTSIndexRef, IndexKeyHash>;

// The key space of one table: the range of an index's first shard.
::nusk::common::shard::HandleRange table_range(int64_t table_id);

// Shard placements and removals for several workers, gathered by one
// operation and then sent one worker at a time.
class ModifyCollector {
 public:
  explicit ModifyCollector(WorkerNodeMgrApi& workers) : workers_(workers) {}

  // `shard` is read under its lock by the caller.
  void set_add_shard(const shard_info::ShardInfo& shard, const FTSIndexRef& index, bool newly_placed);
  void set_remove_shard(const std::string& addr, uint64_t shard_id);
  // Takes back the placement of `shard_id` on `addr` gathered so far.
  void drop_add(const std::string& addr, uint64_t shard_id);
  bool empty() const { return modifies_.empty(); }

  // Stops at the first worker that fails, with its error under "addr=<addr>";
  // the workers not yet visited get nothing.
  awaitable<Status> send_all() &&;

 private:
  using Lists = std::pair<std::vector<worker_node_task::ModifyShardTaskAdd>,
                          std::vector<worker_node_task::ModifyShardTaskRemove>>;
  std::unordered_map<std::string, Lists> modifies_;
  WorkerNodeMgrApi& workers_;
};

class ShardTaskManager : public shard_task_runner::RunnerHost,
                         public std::enable_shared_from_this<ShardTaskManager> {
 public:
  // Builds the runners (one global, shard_scheduler_runner_cnt local), the
  // publisher and the patrol, and hands each runner its context. They run
  // on `ex`. `tx` and `rx` are the two ends of the global queue.
  // `leadership`: the handle whose ready term allows look_whether_removed.
  static std::shared_ptr<ShardTaskManager> create(
      const rt::Executor& ex, std::shared_ptr<store::MetaStore> store,
      std::shared_ptr<WorkerNodeMgrApi> workers, config::MetaServiceConfig config, rt::Sender<ShardTask> tx,
      rt::Receiver<ShardTask> rx, rt::TimeRef time,
      std::shared_ptr<service_discovery::election::Leadership> leadership = nullptr);
  ~ShardTaskManager();

  // Queues Hup on the global runner; does not wait. No effect once the global
  // runner has ended.
  void stop();
  // True once every runner has ended (never back to false).
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  awaitable<Result<FTSIndexRef>> get_index(int64_t table_id, int64_t index_id) const;
  awaitable<Result<std::pair<FTSIndexRef, ShardRef>>> get_index_and_shard(
      int64_t table_id, int64_t index_id, const RangeBound& start) const override;
  awaitable<Result<ShardRef>> get_shard(int64_t table_id, int64_t index_id,
                                        const RangeBound& start) const override;

  awaitable<Result<grpc::DebugGetShardManifestResponse>> debug_get_shard_manifest(
      grpc::DebugGetShardManifestRequest req) const;
  awaitable<Result<std::pair<grpc::ErrorCode, std::string>>> manual_schedule_compaction_by_shard(
      int64_t table_id, int64_t index_id, std::string start_key, std::string end_key, uint64_t level) const;

  // The store update of a shard whose record the caller holds under its
  // write lock; answers the store's answer. A failed update may have been
  // committed all the same (its answer lost past the call's deadline): then
  // the row is read back and, when it is still this shard (id, epoch) and
  // holds what the record does not, the record takes the row's sequence
  // number, manifest, stored progress and writer, keeping its statistics
  // and running compactions; the workers and the shard's followers learn of
  // it as after any such change. Anything else leaves the record as it is.
  // The update and the read of its row are one store call with one
  // deadline (`deadline`, or the store's deadline from now): a database
  // that does not answer has the caller answered by then.
  awaitable<Status> update_held_shard(std::string label, shard_info::ShardInfo& shard,
                                      const shard_info::ShardInfoUpdate& update,
                                      std::optional<rt::MonoTime> deadline = std::nullopt) override;
  std::optional<rt::MonoTime> deadline() const override;

  // Compaction scheduling; the caller holds `shard`'s write lock throughout.
  // Success either appended the scheduled compaction to `scheduled` or did
  // nothing because `input` collides with a running compaction.
  awaitable<Status> schedule_compaction_if_not_overlapped(
      shard_info::ShardInfo& shard, std::vector<::nusk::common::shard::SplittableFrag> input,
      std::vector<shard_info::CompactionState>& scheduled) override;
  // The leveled test after an append: level 0, then level 1, within the
  // shard's concurrency limit. Stops at the first error.
  awaitable<Status> maybe_schedule_compact(shard_info::ShardInfo& shard,
                                           std::vector<shard_info::CompactionState>& scheduled) override;

  // The AppendBaseFragMeta entry: the fragments go to every shard their
  // handles reach (both handles inclusive). A part refused because its shard
  // was split, merged or removed meanwhile, or failed, is offered again to
  // the shards that now cover that part of the old range; 0 once every part
  // is committed. A shard takes a fragment it already holds only once, so a
  // repeated report adds nothing.
  awaitable<Result<grpc::ErrorCode>> on_msg_append_base_frag_meta(const grpc::AppendBaseFragMetaRequest& req);

  // Every index and what a full sync tells of every shard, as one FullSync event.
  awaitable<shard_event::ShardEvent> build_full_sync() const;

  // Inserts an index (creation and restore put indexes in through here).
  awaitable<void> insert_index(FTSIndexRef index);

  // The CreateIndex and DropIndex entries, run on the handler's task. A
  // creation that stopped before its first shard was placed, tracked and
  // announced is finished by the next request for the same index, also when
  // the request finds only the index row stored (left by an instance that
  // could not make the shard), or the index's first shards stored (a write
  // whose answer was lost, another instance). Every creation and removal of
  // an index takes the index's turn on arrival (IndexLifecycle), so they run
  // one after the other in the order they came.
  awaitable<Result<grpc::CreateIndexResponse>> on_msg_create_index(grpc::CreateIndexRequest req);
  // An error leaves memory matching the store; removals a worker did not take
  // are sent again by the next removal of the index. Success leaves no row
  // of the index in the store, also none written by another instance.
  awaitable<Status> remove_index(int64_t table_id, int64_t index_id);
  // For an index whose rows another instance removed (its index row is gone):
  // what this instance holds of it leaves memory as after a removal (map,
  // patrol, workers told, removal published), without a delete of rows
  // beyond those of the shards it held. Nothing when the index row is stored
  // again or the index is not held.
  awaitable<Status> forget_removed_index(int64_t table_id, int64_t index_id);
  // A look, beside the caller, at whether the store still holds the shard
  // row at `start` of the index; when it holds none, the index is forgotten
  // as above if its index row is gone too. For the patrol and the worker
  // heartbeats, which meet the shards that an index removed at another
  // instance leaves in memory. Only while this instance holds a ready leader
  // term (always without a leadership handle), and one look per index at a
  // time and at most one every ten seconds; the others are dropped.
  void look_whether_removed(int64_t table_id, int64_t index_id, RangeBound start);
  // Fills the indexes, the patrol and the worker schedules from the store at
  // start-up; holds the index map's write lock throughout.
  awaitable<Status> restore();
  // The same for a leader term this instance has won, with the map in use:
  // every index held is retired as at its removal (its splits and merges
  // under way end first), its shards leave the map, the patrol and the
  // worker schedules, and the store's indexes and shards are taken in as at
  // start-up, with one full sync. Lookups wait for the index map meanwhile;
  // a task that still holds an old record finds it no longer the map's.
  awaitable<Status> reload();
  // Moves the shard to the next worker in rotation; with no worker its writer
  // becomes empty. The caller holds the record's write lock.
  awaitable<Status> resche_shards(shard_info::ShardInfo& shard) override;
  // Sends a reschedule task for every shard whose writer is empty or not a
  // registered worker; returns how many. Takes each record's read lock with
  // no other lock held.
  awaitable<size_t> resche_orphans() override;
  // Joins adjacent shards (copies of their records, taken under their locks,
  // which the caller holds) into one placed on `writer`. Once the store holds
  // the merged shard, the map, the patrol and the event follow it even when a
  // later step fails.
  awaitable<Status> merge_shards(std::vector<shard_info::ShardInfo> olds, std::string writer) override;

  // The split check of `parent`, locked by the caller (read or write) for
  // the whole check and never changed; `lowered`: the test after an applied
  // compaction. Yields to running compactions.
  awaitable<ShardSplitResult> maybe_split_shards(const shard_info::ShardInfo& parent, bool lowered) override;
  // Replaces `parent` by children over `ranges` (in key order): the store,
  // then the index's shard map in one step, the patrol, the Split event and
  // the workers. Once the store holds the children every step is done and
  // the children are returned; what failed after the commit is logged.
  awaitable<Result<std::vector<shard_info::ShardInfo>>> split_shards(
      const shard_info::ShardInfo& parent, std::vector<::nusk::common::shard::HandleRange> ranges);

  const config::MetaServiceConfig& config() const override { return config_; }
  const std::shared_ptr<store::MetaStore>& store() const { return store_; }
  WorkerNodeMgrApi& worker_node_mgr() const override { return *workers_; }
  const rt::Sender<ShardTask>& shard_task_sender() const override { return shard_task_sender_; }
  const rt::TimeRef& time() const override { return time_; }
  std::atomic<uint64_t>& shard_count() { return shard_count_; }
  shard_event::ShardEventPublishMgr& event_publisher() { return event_publisher_; }
  shard_patrol_runner::ShardStatsPatrol& patrol() { return *patrol_; }
  const rt::RwLock<IndexMap>& indexes() const { return *indexes_; }
  rt::RwLock<IndexMap>& indexes() { return *indexes_; }

  // The Append and Update shard events of the runners (held_update.cpp).
  void publish_append(const fts_index::FTSIndex& index, shard_info::ShardInfoAppendUpdate append) override;
  void publish_update(const fts_index::FTSIndex& index, const shard_info::ShardInfo& shard) override;

  // Called by each runner's loop when it ends.
  void on_runner_exit() override;

  // ShardTaskManager { stopped: false }
  void fmt_debug(debug_fmt::Formatter& f) const;

 private:
  ShardTaskManager(std::shared_ptr<store::MetaStore> store, std::shared_ptr<WorkerNodeMgrApi> workers,
                   config::MetaServiceConfig config, rt::Sender<ShardTask> tx, rt::TimeRef time);

  using Turn = IndexLifecycle::Turn;

  // The steps of a creation, under the index's turn. The index in the map,
  // with what a creation of it left unfinished, or none when it is created
  // already. Registers it (the store, then the map) when the map does not
  // hold it; refuses a description other than the one it holds.
  struct Registered {
    FTSIndexRef index;
    PendingCreation pending;
  };
  awaitable<Result<std::optional<Registered>>> register_index(const Turn& turn,
                                                              const grpc::TableInfo& table_info,
                                                              const grpc::IndexInfo& index_info);
  // The index row in the store, or the one found there with the same
  // description (its change-data bucket and prefix are then the stored ones).
  awaitable<Result<FTSIndexRef>> store_index(IndexKey key, const grpc::TableInfo& table_info,
                                             const grpc::IndexInfo& index_info);
  // The steps after registration, from where `pending` stopped; keeps what
  // was reached when it stops early, and is done once the shard is announced.
  awaitable<Result<grpc::CreateIndexResponse>> finish_create_index(const Turn& turn,
                                                                   const grpc::CreateIndexRequest& req,
                                                                   FTSIndexRef index,
                                                                   PendingCreation pending);
  // After the first shard's write failed (`failed`) or was refused because
  // the index has shard rows: the index's rows as the store holds them, taken
  // in as the restore takes rows when they cover the table's range once
  // (true). False when the store holds none; `failed` when they do not cover
  // the range once or cannot be read.
  awaitable<Result<bool>> take_in_stored_first_shards(const FTSIndexRef& index, const Error& failed);

  // Stored shards taken into memory (at the restore, and by a creation that
  // finds its first shards stored): what a batch leaves to be done once its
  // records are in their index's map.
  struct TakenShards {
    std::unordered_set<std::string> created;  // the writers met
    std::vector<std::string> writers;         // in the order met: their nodes to create
    std::vector<shard_patrol_runner::ShardStatsCollectorTask::Insert> tracked;
    std::vector<std::pair<FTSIndexRef, ShardRef>> without_writer;
  };
  // One shard whose record went into its index's map: counted, noted for the
  // patrol and, without a writer, for a reschedule; its writer noted (once
  // per batch) for its worker node to be created before the shards are sent.
  // Whether it has a writer to be scheduled on.
  bool take_in_shard(TakenShards& taken, const FTSIndexRef& index, ShardRef shard, const std::string& writer,
                     shard_patrol_runner::ShardStatsCollectorTask::Insert tracked);
  // A reschedule task for each shard taken in without a writer, logged
  // under `who`; with no map lock held, as the rescheduling looks the
  // shards up.
  awaitable<void> reschedule_without_writer(std::string_view who,
                                            std::vector<std::pair<FTSIndexRef, ShardRef>> shards);

  IndexLifecycle lifecycle_;

  static awaitable<void> look_once(std::shared_ptr<ShardTaskManager> self, IndexKey key, RangeBound start);
  // The indexes looked at (look_whether_removed): when the next look may
  // start, the greatest time point while one runs.
  std::mutex looking_mu_;
  std::map<IndexKey, rt::MonoTime> looking_;
  std::shared_ptr<service_discovery::election::Leadership> leadership_;

  // The removal's work on the index's shards, the caller holding the turn
  // and the removing mark: each row deleted, then the shard out of the map,
  // the patrol and (into `to_send`) its worker's schedule, and announced.
  // A row the guard misses (0 deleted: it changed meanwhile) is read again:
  // one still there is deleted under its own guard, or the map is read
  // again; one gone is only taken out of memory.
  awaitable<Status> remove_shards_of(const Turn& turn, const FTSIndexRef& index,
                                     std::vector<UnsentRemoval>& to_send);
  // After a delete answered "COMMIT outcome unknown" (`failed`), whether the
  // store shows it done: the shard's row, or the index row with every shard
  // row of the index, read back gone. False for any other error and while
  // the rows are there; the read's error when they cannot be read.
  awaitable<Result<bool>> row_gone_after_lost_answer(const shard_info::ShardInfo& rec, const Error& failed);
  awaitable<Result<bool>> index_gone_after_lost_answer(const IndexKey& key, const Error& failed);
  // One removal task per worker; the shards a worker did not take are kept
  // for the next removal of the index. The first error, if any.
  awaitable<std::optional<Error>> send_removals(const Turn& turn, std::vector<UnsentRemoval> to_send);
  // Whether the store still holds a shard row of the index where the map's
  // first shard starts: false once another instance removed the index (and
  // maybe stored its row again), as every row of the index went with it.
  awaitable<Result<bool>> still_stored(const FTSIndexRef& index);

  // The steps of a split or merge that the store holds: the map, the
  // patrol, the event and the workers, after a commit and after a read-back
  // that found the new rows stored. The caller holds the records' locks and
  // the change gate.
  awaitable<Result<std::vector<shard_info::ShardInfo>>> follow_split(
      const FTSIndexRef& index, const shard_info::ShardInfo& parent,
      std::vector<shard_info::ShardInfo> children,
      const std::vector<::nusk::common::shard::HandleRange>& ranges);
  awaitable<Status> follow_merge(const FTSIndexRef& index, const std::vector<shard_info::ShardInfo>& olds,
                                 shard_info::ShardInfo merged);
  // A split or merge whose outcome stayed unknown (its rows could not be
  // read back either) is read again after a pause, doubling up to the
  // longest, until the store answers: the map then follows what it holds.
  // It ends once the shards no longer stand as they were in the map, and
  // at the stop. One attempt takes the locks as the split or merge did.
  static constexpr rt::Duration kSettlePause = std::chrono::seconds(1);
  static constexpr rt::Duration kSettlePauseMax = std::chrono::seconds(16);
  static awaitable<void> settle_split(std::weak_ptr<ShardTaskManager> weak, shard_info::ShardInfo parent,
                                      std::vector<shard_info::ShardInfo> children,
                                      std::vector<::nusk::common::shard::HandleRange> ranges);
  // Whether to read again.
  awaitable<bool> settle_split_once(const shard_info::ShardInfo& parent,
                                    const std::vector<shard_info::ShardInfo>& children,
                                    const std::vector<::nusk::common::shard::HandleRange>& ranges);
  static awaitable<void> settle_merge(std::weak_ptr<ShardTaskManager> weak,
                                      std::vector<shard_info::ShardInfo> olds, shard_info::ShardInfo merged);
  awaitable<bool> settle_merge_once(const std::vector<shard_info::ShardInfo>& olds,
                                    const shard_info::ShardInfo& merged);

  // The restore's work with the index map's write lock held (empty, or
  // emptied by reload); `collector` may hold removals already, sent with the
  // restored shards. Its steps, in order: the index rows into the map; the
  // shard rows, chunk by chunk, into their indexes; the rows that overlap
  // others settled; the worker nodes, the full sync and the schedules; then,
  // with the map free, the shards without writer rescheduled.
  awaitable<Status> restore_locked(rt::WriteGuard<IndexMap> map, ModifyCollector& collector);
  struct RestoreRun;
  // The index descriptions for the full sync, in row order.
  std::vector<shard_event::ShardEventIndexInfo> place_restored_indexes(
      IndexMap& map, const std::vector<store::index::RestoredIndex>& rows);
  awaitable<Status> place_restored_chunk(IndexMap& map, RestoreRun& run,
                                         std::vector<shard_info::ShardInfo>& chunk);
  // The run of rows of one index into its shard map.
  awaitable<void> flush_restored_run(RestoreRun& run);
  awaitable<Status> settle_overlapping(RestoreRun& run);
  awaitable<Status> hand_out_restored(std::vector<shard_event::ShardEventIndexInfo> infos, RestoreRun& run);

  // The shard count into the process gauge, after every change of it.
  void publish_shard_count() const;

  config::MetaServiceConfig config_;
  std::shared_ptr<store::MetaStore> store_;
  std::shared_ptr<rt::RwLock<IndexMap>> indexes_;
  std::shared_ptr<WorkerNodeMgrApi> workers_;
  rt::Sender<ShardTask> shard_task_sender_;
  rt::TimeRef time_;
  rt::Executor ex_;
  std::atomic<uint64_t> shard_count_{0};
  shard_event::ShardEventPublishMgr event_publisher_;
  std::unique_ptr<shard_patrol_runner::ShardStatsPatrol> patrol_;
  std::unique_ptr<shard_task_runner::ShardTaskRunner> global_runner_;
  std::vector<std::unique_ptr<shard_task_runner::ShardTaskRunner>> local_runners_;
  std::atomic<size_t> live_runners_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace nusk::meta::writer::shard_task_mgr

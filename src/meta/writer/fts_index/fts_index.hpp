#pragma once
// The writer side's picture of one full-text index: its table and index
// descriptions, the location of its change-data files and its shards, keyed
// by the start bound of each shard's range.
//
// Lock order of the writer side (every task keeps to it; a lock is never
// waited for while one that comes later in this list is held):
//   0. an index's turn (IndexLifecycle::take_turn), held by a creation or
//      removal of the index for its whole run;
//   1. shard record locks; a task that holds several takes them in ascending
//      start-bound order, and never waits for a record lock while it holds
//      any other lock below;
//   2. an index's change gate (this class): split, merge and the first
//      shard's write hold it shared from before their store write to their
//      end, the removal of the index takes it exclusively (holding nothing
//      else but its turn) to set its mark;
//   3. the shard task manager's index map (`indexes`);
//   4. an index's shard map (this class).
// So a task holding a record's write lock (a split, a merge, a compaction)
// may look up or change the shard map, while nothing waits for a record lock
// under the map lock: find_overlapping_shards copies the record handles under
// the map lock and reads the records after releasing it. With the
// first-in-first-out fairness of rt::RwLock even two readers would deadlock
// once a writer queues between them, so the order holds for read locks too.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/time.hpp"
#include "src/meta/shard_info/shard_info.hpp"
#include "src/meta/writer/shard_event_pubsub/shard_event.hpp"

namespace nusk::meta::store {
class MetaStore;
}

namespace nusk::meta::writer::fts_index {

using boost::asio::awaitable;
using ::nusk::common::shard::HandleRange;
using ::nusk::common::shard::RangeBound;
using shard_info::ShardInfo;

// A shard record behind its own lock, shared by the map, the runners, the
// patrol, the worker schedules and the tasks.
using ShardRecord = rt::RwLock<ShardInfo>;
using ShardRef = std::shared_ptr<ShardRecord>;

class FTSIndex {
 public:
  using ShardMap = std::map<RangeBound, ShardRef>;

  // `time` starts the statistics of the shards the index creates.
  FTSIndex(std::shared_ptr<store::MetaStore> store, rt::TimeRef time, grpc::TableInfo table_info,
           grpc::IndexInfo index_info, std::string cdc_s3_bucket, std::string cdc_s3_prefix);
  ~FTSIndex();

  const grpc::TableInfo& table_info() const { return table_info_; }
  const grpc::IndexInfo& index_info() const { return index_info_; }
  int64_t table_id() const { return index_info_.table_id; }
  int64_t index_id() const { return index_info_.index_id; }
  const std::string& cdc_s3_bucket() const { return cdc_s3_bucket_; }
  const std::string& cdc_s3_prefix() const { return cdc_s3_prefix_; }

  // Inserts under `start`, replacing (and releasing) a record already there.
  awaitable<void> add_shard(RangeBound start, ShardRef shard);
  // The record whose start bound is exactly `start`; the record is not locked.
  awaitable<std::optional<ShardRef>> get_shard(const RangeBound& start) const;
  awaitable<std::optional<ShardRef>> remove_shard(const RangeBound& start);
  // Whether `shard` is the record the map holds under `start`: false once a
  // split, merge or removal replaced it (a task that waited for its lock then
  // holds a record nobody else sees).
  awaitable<bool> holds(const RangeBound& start, const ShardRef& shard) const;

  // The right to change the index's shards (a split, a merge, the first
  // shard's write), held from before the store write to the end of the
  // change; none once the index is being removed.
  using ChangeGuard = rt::ReadGuard<int>;
  awaitable<std::optional<ChangeGuard>> begin_change() const;
  // Waits for the changes under way, then refuses new ones until every
  // begin_removal has had its end_removal (a removal that failed; the index
  // lives on): the mark is a count, so one removal that ends does not lift
  // it while another one of the index still runs.
  awaitable<void> begin_removal();
  awaitable<void> end_removal();

  // Takes out the records under `remove` (absent bounds are skipped) and puts
  // `add` in, in one step under the write lock, so that a concurrent lookup
  // sees the map before or after a split or merge, never a gap. Returns the
  // records taken out.
  awaitable<std::vector<ShardRef>> replace_shards(std::vector<RangeBound> remove,
                                                  std::vector<std::pair<RangeBound, ShardRef>> add);

  // The records whose ranges overlap any of `ranges` (half-open, empty keys
  // unbounded), each once, in start-bound order; every record when `ranges`
  // is empty. O(log n + k) per range on the start bounds, searched in a flat
  // sorted view of the map on large indexes. Of the candidates, those whose
  // start lies inside a queried range overlap it by the map's invariant (each
  // key is its record's start, ranges are never empty); the one starting at
  // or before a range's start is tested on its record's range, read after the
  // map lock is released.
  awaitable<std::vector<ShardRef>> find_overlapping_shards(const std::vector<grpc::KeyRange>& ranges) const;

  // Every record, in start-bound order (handles only, copied under the map lock).
  awaitable<std::vector<ShardRef>> all_shards() const;
  awaitable<size_t> shard_count() const;
  // The record with the lowest start bound; none when the map is empty.
  awaitable<std::optional<ShardRef>> first_shard() const;

  // For the restore: inserts each record under its range's start, in order,
  // unless its range overlaps one the map holds (the same start, the record
  // before reaching into it, or it reaching into the next one). Returns each
  // record refused with the record it overlaps. The new records are read
  // before the map lock is taken; the ones already in the map with try_read
  // under it, so no writer may hold them (nobody else reaches them during
  // the restore): one whose lock is taken is taken as not overlapping.
  awaitable<std::vector<std::pair<ShardRef, ShardRef>>> add_disjoint(std::vector<ShardRef> add);

  // Creates the index's first shard: persisted with the store's
  // init_first_shard under the change gate (refused while the index is being
  // removed) and the map's write lock, then inserted. Fails without calling
  // the store when a shard already starts at the range's start.
  awaitable<Result<ShardRef>> bootstrap_shard(HandleRange range, uint64_t epoch,
                                              ::nusk::common::shard::ShardManifest manifest,
                                              std::string writer, std::string upload_bucket,
                                              std::string upload_prefix);

  shard_event::ShardEventIndexInfo event_index_info() const { return {table_info_, index_info_}; }

  // Below this many shards overlap queries walk the map itself.
  static constexpr size_t kFlatMinShards = 64;

 private:
  class FlatView;
  struct Shards {
    ShardMap map;
    // Counts the changes of `map`: a flat view is valid for one version only.
    uint64_t version = 0;
  };

  // The flat view of `shards` (whose read lock the caller holds, so the view
  // stays valid while it does): the current one, or one built now once the
  // queries answered from the map since its last change have cost about what
  // building a view costs; else null.
  const FlatView* flat_view(const Shards& shards) const;

  std::shared_ptr<store::MetaStore> store_;
  rt::TimeRef time_;
  grpc::TableInfo table_info_;
  grpc::IndexInfo index_info_;
  std::string cdc_s3_bucket_;
  std::string cdc_s3_prefix_;
  rt::RwLock<Shards> shards_;
  // The removals under way (the removing mark) behind the change gate.
  rt::RwLock<int> removing_{0};
  // The last flat view built and the map walks of the current version;
  // guarded by flat_mu_, as readers of the map on several threads may build.
  mutable std::mutex flat_mu_;
  mutable std::unique_ptr<const FlatView> flat_;
  mutable uint64_t walks_version_ = 0;
  mutable uint64_t walks_ = 0;
};

using FTSIndexRef = std::shared_ptr<FTSIndex>;

}  // namespace nusk::meta::writer::fts_index

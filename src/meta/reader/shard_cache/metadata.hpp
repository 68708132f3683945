#pragma once
// The reader side's mirror of indexes and shards, with each shard's cache
// allocation: the readers that hold the shard and, beside each, the address
// of the columnar-engine instance that reader serves. It lives only in
// memory and is rebuilt from the shard events at every start.
//
// Every change goes through IndexMeta, which keeps its shard-id index and its
// count of allocation entries in step; the operations of
// UnifiedMetadataManager report what they changed as a Delta so that the
// gauges move by exactly that.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "platform/runtime/rwlock.hpp"
#include "src/common/shard/handle_range.hpp"
#include "src/meta/shard_info/shard_info.hpp"
#include "src/meta/writer/shard_event_pubsub/shard_event.hpp"

namespace nusk::meta::reader::reader_pool {

class ReaderNodeMeta;
}

namespace nusk::meta::reader::shard_cache::metadata {

using boost::asio::awaitable;

inline constexpr std::string_view kTarget = "nusk::meta::reader::shard_cache::metadata";

using common::shard::HandleRange;
using common::shard::RangeBound;
using grpc::IndexInfo;
using grpc::KeyRange;
using grpc::ShardManifestHeader;
using grpc::TableInfo;
using shard_info::ShardInfo;

using IndexKey = std::pair<int64_t, int64_t>;   // (table id, index id)
std::string index_key_text(const IndexKey& k);  // "(1, 2)"

struct IndexKeyHash {
  size_t operator()(const IndexKey& k) const noexcept {
    return std::hash<int64_t>{}(k.first) * 1000003u ^ std::hash<int64_t>{}(k.second);
  }
};

// What moved: shards in the mirror and allocation entries (reader, shard pairs).
struct Delta {
  int64_t shards = 0;
  int64_t allocs = 0;
  Delta& operator+=(const Delta& o) {
    shards += o.shards;
    allocs += o.allocs;
    return *this;
  }
  bool operator==(const Delta&) const = default;
};

struct ShardCacheAllocation {
  std::vector<std::string> reader_addrs;
  std::vector<std::string> sorvel_server_addrs;  // parallel to reader_addrs
};

struct UnifiedShardInfo;

// A detached copy of one shard's allocation.
struct ShardCacheInfo {
  std::vector<std::string> reader_addrs;
  std::vector<std::string> sorvel_server_addrs;
  HandleRange range;
  uint64_t shard_id = 0;
  uint64_t epoch = 0;
  uint64_t seq = 0;

  static ShardCacheInfo from_unified_shard(const UnifiedShardInfo& shard,
                                           const reader_pool::ReaderNodeMeta& reader);
  // Lists emptied by the removal stay (empty).
  bool remove_reader(std::string_view reader_addr);
  ShardManifestHeader header() const;
};

struct UnifiedShardInfo {
  HandleRange range;
  uint64_t shard_id = 0;
  int64_t table_id = 0;
  int64_t index_id = 0;
  uint64_t epoch = 0;
  uint64_t seq = 0;
  std::optional<ShardCacheAllocation> cache_allocation;

  static UnifiedShardInfo from_shard_info(const ShardInfo& s);
  static UnifiedShardInfo from_synced_shard(const writer::shard_event::SyncedShard& s);
  const RangeBound& start_key() const { return range.start; }
  ShardManifestHeader get_header() const;
  bool lists_reader(std::string_view reader_addr) const;
  // No change when the reader is listed (its first engine address stays).
  // True when it was added.
  bool add_reader(std::string reader_addr, std::string sorvel_addr);
  // The last reader's removal removes the allocation.
  bool remove_reader(std::string_view reader_addr);
  std::optional<ShardCacheInfo> to_shard_cache_info() const;
  size_t alloc_entries() const { return cache_allocation ? cache_allocation->reader_addrs.size() : 0; }
};

// The descriptions of one index, shared between the mirror and the queries
// that read them (a query copies a reference, not the descriptions).
struct IndexDescriptions {
  TableInfo table_info;
  IndexInfo index_info;
};

class IndexMeta {
 public:
  using Shards = std::map<RangeBound, UnifiedShardInfo>;

  IndexMeta(TableInfo table_info, IndexInfo index_info);
  // The version goes with the contents; the emptied source gets a new one.
  IndexMeta(IndexMeta&& o) noexcept;
  IndexMeta& operator=(IndexMeta&& o) noexcept;
  IndexMeta(const IndexMeta&) = delete;  // the id index points into the map

  // Changes with every change of the shards or their allocations (a
  // sequence number alone aside): the same version means the same contents.
  // Unique across all indexes.
  uint64_t version() const { return version_; }
  // Room for `n` shards in the id index.
  void reserve(size_t n) { by_id_.reserve(n); }

  const std::shared_ptr<const IndexDescriptions>& descriptions() const { return desc_; }
  const TableInfo& table_info() const { return desc_->table_info; }
  const IndexInfo& index_info() const { return desc_->index_info; }
  const Shards& shards() const { return shards_; }
  size_t shard_count() const { return shards_.size(); }
  int64_t alloc_count() const { return allocs_; }

  const UnifiedShardInfo* find(const RangeBound& start) const;
  // The shard with this id that starts first; nullptr when none has it.
  const UnifiedShardInfo* find_by_id(uint64_t shard_id) const;

  // Stores `shard` under its start key, replacing (and dropping, with its
  // allocation) one stored there.
  void put(UnifiedShardInfo shard);
  bool erase(const RangeBound& start);
  bool set_seq(const RangeBound& start, uint64_t seq);
  bool remove_reader_from(const RangeBound& start, std::string_view reader_addr);

  // Shards overlapping any range (all of them for no range), in start-key
  // order, by the one rule of both sides: [S, E) overlaps [s, e) when S < e
  // and s < E (HandleRange::range_overlaps_range), whatever the request
  // range is (empty and reversed ones included). A lookup per range in the
  // ordered map while the shards are disjoint; a walk of the index while
  // some overlap (an update with a new start key keeps the old shard beside
  // the new one for a while).
  std::vector<const UnifiedShardInfo*> find_overlapping_shards(const std::vector<KeyRange>& ranges) const;
  // Whether two shards of the index share keys.
  bool has_overlapping_shards() const { return overlapping_pairs_ > 0; }
  // Replaces the allocation of the shard at `start`; nothing when none.
  void set_cache_allocation(const RangeBound& start, ShardCacheInfo info);
  // A query's write-back: stores `info` on the shard at `start` only when
  // that shard is still the one the query placed (same id and epoch) and
  // has no allocation yet (the first stored wins). True when stored.
  bool store_placement(const RangeBound& start, ShardCacheInfo info);
  // Takes over the allocations of `old`'s shards that this index holds
  // unchanged (same start, end, id and epoch); `old` is dropped afterwards.
  void adopt_allocations(IndexMeta&& old);
  // The same in two steps, so that a full sync holds the mirror's write lock
  // only to move the allocations: plan_adoption reads `old` (a read lock on
  // it is enough) and works out the moves and this index's counts after
  // them; finish_adoption makes the moves, valid only while `old` is still
  // at plan.from_version (the caller checks it under the write lock).
  struct Adoption {
    uint64_t from_version = 0;
    std::vector<std::pair<UnifiedShardInfo*, const UnifiedShardInfo*>> moves;  // (here, in old)
    std::unordered_map<std::string, int64_t> reader_refs;
    int64_t allocs = 0;
  };
  Adoption plan_adoption(const IndexMeta& old);
  void finish_adoption(Adoption plan);
  std::map<RangeBound, ShardCacheInfo> get_all_cache_allocations() const;
  // `reported` sorted and unique. Removes the reader from the allocations of
  // shards it no longer reports, adds it to reported shards that do not list
  // it; returns the headers of the reported shards of this index and the
  // number of removals.
  std::pair<std::vector<ShardManifestHeader>, uint64_t> sync_reader_cache(
      const std::string& reader_addr, const std::string& sorvel_addr, const std::vector<uint64_t>& reported);
  // Removes the reader everywhere; the number of shards it left.
  uint64_t remove_reader_everywhere(std::string_view reader_addr);

 private:
  void unindex(const UnifiedShardInfo* s);
  // Keeps reader_refs_ and allocs_ in step with one shard's allocation
  // entering (+1) or leaving (-1) the index.
  void account(const UnifiedShardInfo& s, int sign);
  void account_reader(const std::string& addr, int sign);
  // 1 when the shard at `it` reaches past the start of the next one.
  int overlaps_next(Shards::const_iterator it) const;
  // The overlapping pairs that involve the shard at `it`.
  int overlaps_around(Shards::const_iterator it) const;

  void changed();

  std::shared_ptr<const IndexDescriptions> desc_;
  uint64_t version_;
  Shards shards_;
  std::unordered_multimap<uint64_t, UnifiedShardInfo*> by_id_;
  int64_t allocs_ = 0;
  // Per reader address, the number of shards whose allocation lists it: a
  // heartbeat whose report covers them all needs no walk of the index.
  std::unordered_map<std::string, int64_t> reader_refs_;
  // Neighbours (in start-key order) whose ranges overlap; 0 means the shards
  // are disjoint and a range lookup may start at the shard holding its start.
  int64_t overlapping_pairs_ = 0;
};

using IndexMap = std::unordered_map<IndexKey, IndexMeta, IndexKeyHash>;

// What a query works on: the selected shards with their allocations, copied
// under the read lock, and the index's descriptions.
struct IndexSnapshot {
  std::shared_ptr<const IndexDescriptions> desc;
  std::vector<UnifiedShardInfo> shards;
};

struct SyncOutcome {
  std::vector<ShardManifestHeader> confirmed;
  std::vector<ShardManifestHeader> stale;
  uint64_t removed = 0;
  Delta delta;
};

class UnifiedMetadataManager {
 public:
  awaitable<rt::ReadGuard<IndexMap>> read_index_metadata() const { return map_.read(); }
  awaitable<rt::WriteGuard<IndexMap>> write_index_metadata() { return map_.write(); }

  // Replaces the named indexes with the given ones as one step: a reader of
  // the mirror sees either the old or the new, complete state.
  awaitable<Delta> replace_indexes(std::vector<std::pair<IndexKey, IndexMeta>> indexes);
  // A full sync: the given indexes become the whole mirror as one step
  // (indexes they do not name leave it); a shard that is unchanged (same
  // start, end, id and epoch) keeps its allocation.
  awaitable<Delta> replace_all(std::vector<std::pair<IndexKey, IndexMeta>> indexes);
  awaitable<Delta> initialize_index(TableInfo table_info, IndexInfo index_info);
  awaitable<Delta> add_shard(IndexKey key, const TableInfo& table_info, const IndexInfo& index_info,
                             UnifiedShardInfo shard);
  // Keeps the allocation of a shard stored under the same start key.
  awaitable<Result<Delta>> update_shard(IndexKey key, UnifiedShardInfo shard);
  awaitable<Result<void>> update_shard_append(IndexKey key, const RangeBound& start_key, uint64_t new_seq);
  // The removed shard's delta; none when the index or shard is missing.
  awaitable<std::optional<Delta>> remove_shard(IndexKey key, uint64_t shard_id);
  awaitable<SyncOutcome> sync_reader_cache(const std::string& reader_addr, const std::string& sorvel_addr,
                                           const std::vector<uint64_t>& cached_shard_ids);
  // The number of shards the reader was removed from.
  awaitable<uint64_t> remove_expired_reader(const std::string& reader_addr);
  // The same with the exclusive guard already held (the registry's cleanup
  // erases and strips in one step under it).
  static uint64_t remove_expired_reader(IndexMap& map, const std::string& reader_addr);
  // The selected shards of an index; none when it is not mirrored.
  awaitable<std::optional<IndexSnapshot>> snapshot(IndexKey key, const std::vector<KeyRange>& ranges) const;

  // A query's write-back, with the exclusive guard held: each allocation
  // whose readers are all `registered` is stored by IndexMeta::store_placement.
  static Delta store_new_allocations(IndexMap& map, IndexKey key, std::map<RangeBound, ShardCacheInfo> fresh,
                                     const std::function<bool(const std::string&)>& registered);
  // Whether the shard at `start` has an allocation.
  awaitable<bool> has_allocation(IndexKey key, const RangeBound& start) const;
  // How many of the starts hold a shard with an allocation.
  awaitable<size_t> count_allocated(IndexKey key, const std::vector<RangeBound>& starts) const;
  // Replaces the shards at `remove` by `add` (each stored over what is at
  // its start); nothing when the index is not mirrored.
  awaitable<Delta> replace_shards(IndexKey key, const std::vector<RangeBound>& remove,
                                  std::vector<UnifiedShardInfo> add);

  // Totals by a walk of the whole mirror (for checks and tests).
  awaitable<Delta> recount() const;

 private:
  // `ids` sorted; each id that a mirrored index holds, under that index, in
  // the order of `ids`. With the map's write lock held.
  std::unordered_map<IndexKey, std::vector<uint64_t>, IndexKeyHash> group_by_index(
      const IndexMap& map, const std::vector<uint64_t>& ids);

  rt::RwLock<IndexMap> map_;
  // Shard id -> the index that last held it: a guess checked at each use.
  // Guarded by the map's write lock.
  std::unordered_map<uint64_t, IndexKey> index_hints_;
};

}  // namespace nusk::meta::reader::shard_cache::metadata

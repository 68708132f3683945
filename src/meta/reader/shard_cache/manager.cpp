/*
 * Keeps the in-memory mirror of indexes, shards and their reader placements in step with shard
 * events, heartbeats and queries. An event enters through on_event, which picks a handler by the
 * event's kind; the handler changes the mirror and hands the resulting Delta to apply, which moves
 * the gauges. Splits, merges and queries may first warm shards on readers through a
 * CacheAllocator, and they do that without the mirror's guard. What they bring back may be out of
 * date by then, so it is checked against the registered readers under the exclusive guard before
 * it is stored.
 */
#include "src/meta/reader/shard_cache/manager.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/log/log.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/reader/reader_pool/reader_pool.hpp"

namespace nusk::meta::reader::shard_cache::manager {

using metadata::IndexMeta;
using metadata::RangeBound;
using metadata::ShardCacheInfo;
using metadata::UnifiedShardInfo;

namespace {
// The table id comes first and the index id second; the log calls that print key.first and
// key.second rely on this order.
IndexKey key_of(const ShardEventIndexInfo& index) {
  return {index.index_info.table_id, index.index_info.index_id};
}

// Replaces the shards at `remove` by `add` (each stored over what is at its
// start), with the mirror's exclusive guard held; nothing when the index is
// not mirrored.
Delta replace_locked(metadata::IndexMap& map, IndexKey key, const std::vector<RangeBound>& remove,
                     std::vector<UnifiedShardInfo>& add) {
  auto it = map.find(key);
  if (it == map.end()) return Delta{};
  IndexMeta& meta = it->second;
  // Counting before and after gives the right Delta even when a start is not there or a put
  // overwrites a shard. One shard with one reader entry replaced by two shards with one entry each
  // goes from {1, 1} to {2, 2}, so the result is {1, 1}.
  const Delta before{static_cast<int64_t>(meta.shard_count()), meta.alloc_count()};
  // The removals must come first. A split of a shard starting at "" gives a first child that also
  // starts at "", and erasing after the puts would drop that child.
  for (const RangeBound& start : remove) meta.erase(start);
  for (UnifiedShardInfo& s : add) meta.put(std::move(s));
  return Delta{static_cast<int64_t>(meta.shard_count()) - before.shards, meta.alloc_count() - before.allocs};
}
}  // namespace

// Without a cache_scheduling section the strategy is round_robin. It is built once here, so
// whatever it remembers between choices carries over from one event or query to the next.
ShardCacheManager::ShardCacheManager(const config::MetaServiceConfig& config, rt::TimeRef time)
    : config_(config),
      time_(std::move(time)),
      warmup_timeout_(allocation::warmup_timeout(config)),
      strategy_(cache_scheduler::CacheSchedulerFactory::create_cache_scheduler(
          config.cache_scheduling ? config.cache_scheduling->strategy : std::string("round_robin"))) {}

std::shared_ptr<ShardCacheManager> ShardCacheManager::create(const config::MetaServiceConfig& config,
                                                             rt::TimeRef time) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<ShardCacheManager>(new ShardCacheManager(config, std::move(time)));
}

// An allocator is made for each use and dropped after it, while the bucket, the strategy and the
// warm-up timeout come from the manager.
CacheAllocator ShardCacheManager::allocator() const {
  return CacheAllocator(config_.s3.bucket, *strategy_, time_, warmup_timeout_);
}

// Both fields are signed. A merge of three shards with two reader entries into one shard with one
// entry gives {-2, -1} and lowers both gauges. Call it once for a change of the mirror, since a
// second call would count the change twice.
void ShardCacheManager::apply(const Delta& d) {
  if (d.shards != 0) metrics::READER_SHARD_COUNT_GAUGE->add(d.shards);
  if (d.allocs != 0) metrics::SHARD_CACHE_ALLOCATE_COUNTER->add(d.allocs);
}

// --- events -----------------------------------------------------------------

awaitable<Result<void>> ShardCacheManager::handle_full_sync(const std::vector<ShardEventIndexInfo>& indexes,
                                                            const std::vector<SyncedShard>& shards) {
  // A full sync names every index and shard of the service (the restore, or
  // the answer to a subscriber that fell behind): it becomes the whole
  // mirror in one step. Indexes it does not name were dropped meanwhile; a
  // shard it names unchanged keeps its allocation, so a resync does not make
  // every query warm every shard again. A record of an index it does not
  // name is skipped.
  std::vector<std::pair<IndexKey, IndexMeta>> fresh;
  // Maps a key to its position in fresh, not to a pointer, because fresh may reallocate while it
  // grows.
  std::unordered_map<IndexKey, size_t, metadata::IndexKeyHash> pos;
  for (const ShardEventIndexInfo& index : indexes) {
    IndexKey key = key_of(index);
    IndexMeta meta(index.table_info, index.index_info);
    // An index named twice keeps its place and takes the later description. No shard has been put
    // yet at this point, so none is lost.
    if (auto it = pos.find(key); it != pos.end()) {
      fresh[it->second].second = std::move(meta);
    } else {
      pos.emplace(key, fresh.size());
      fresh.emplace_back(key, std::move(meta));
    }
  }
  // Shards go in after all the indexes are known. A put stores over what is at the same start key,
  // so of two records with one start the later stays.
  for (const SyncedShard& s : shards)
    if (auto it = pos.find({s.table_id, s.index_id}); it != pos.end())
      fresh[it->second].second.put(UnifiedShardInfo::from_synced_shard(s));
  // The fresh entries are built from the records alone; carrying over the allocations of unchanged
  // shards is left to replace_all, which can see the old mirror. Its Delta is the net change, so
  // the gauges need no reset.
  Delta d = co_await mirror_.replace_all(std::move(fresh));
  // These are the numbers of records received, which can be higher than what the mirror holds
  // after duplicates and skipped records.
  NUSK_INFO(kTarget, "Full sync completed: initialized {} indexes with {} shards", indexes.size(),
            shards.size());
  apply(d);
  co_return Result<void>{};
}

awaitable<Result<void>> ShardCacheManager::handle_shard_add(const ShardEventIndexInfo& index,
                                                            const ShardInfo& shard) {
  // The descriptions go along because an add may create the index. A shard at an occupied start
  // key replaces the one there: if that one had a single reader entry, the Delta is {0, -1}.
  Delta d = co_await mirror_.add_shard(key_of(index), index.table_info, index.index_info,
                                       UnifiedShardInfo::from_shard_info(shard));
  NUSK_INFO(kTarget, "Successfully added shard {} to index metadata", shard.shard_id);
  apply(d);
  co_return Result<void>{};
}

awaitable<Result<void>> ShardCacheManager::handle_shard_remove(const ShardEventIndexInfo& index,
                                                               uint64_t shard_id) {
  IndexKey key = key_of(index);
  std::optional<Delta> d = co_await mirror_.remove_shard(key, shard_id);
  // A missing shard gives no Delta at all, which is different from a Delta of zeros. It is logged
  // and still reported as success, so a repeated removal leaves mirror and gauges as they are.
  if (d) {
    NUSK_INFO(kTarget, "Successfully removed shard {} from metadata and cache", shard_id);
    apply(*d);
  } else {
    NUSK_INFO(kTarget, "Failed to remove shard {} from index ({}, {}): shard not found", shard_id, key.first,
              key.second);
  }
  co_return Result<void>{};
}

awaitable<Result<void>> ShardCacheManager::handle_shard_update(const ShardEventIndexInfo& index,
                                                               const ShardInfo& shard) {
  // No descriptions are passed, so unlike an add an update cannot create the index; an unknown
  // index is an error. The error returns before apply, and the gauges stay put.
  Result<Delta> d = co_await mirror_.update_shard(key_of(index), UnifiedShardInfo::from_shard_info(shard));
  if (!d) co_return std::unexpected(std::move(d).error());
  NUSK_INFO(kTarget, "Successfully updated shard {} metadata", shard.shard_id);
  apply(*d);
  co_return Result<void>{};
}

awaitable<Result<void>> ShardCacheManager::handle_shard_append(const ShardEventIndexInfo& index,
                                                               const ShardInfoAppendUpdate& update) {
  // The shard is found by its start key, and update.shard_id serves the log line alone. An append
  // moves the sequence number but no count, so there is no Delta to apply.
  Result<void> r = co_await mirror_.update_shard_append(key_of(index), update.start_key, update.new_seq);
  if (!r) co_return r;
  NUSK_INFO(kTarget, "Successfully updated shard append {} metadata", update.shard_id);
  co_return Result<void>{};
}

awaitable<Result<void>> ShardCacheManager::handle_shard_split(const ShardEventIndexInfo& index,
                                                              const ShardInfo& old_shard,
                                                              const std::vector<ShardInfo>& new_shards,
                                                              const ReaderPool& pool) {
  IndexKey key = key_of(index);
  RangeBound old_start = old_shard.range.sortable_start();
  // The children are warmed if the old shard was held by a reader. Otherwise they are stored
  // without placements, and a later query can place them on demand.
  bool needed = co_await mirror_.has_allocation(key, old_start);

  std::vector<UnifiedShardInfo> add;
  add.reserve(new_shards.size());
  for (const ShardInfo& s : new_shards) add.push_back(UnifiedShardInfo::from_shard_info(s));
  if (needed) {
    // One placement after the other, no guard of the mirror held; each
    // warm-up has its deadline, so the event stream waits a bounded time.
    CacheAllocator alloc = allocator();
    for (UnifiedShardInfo& s : add) {
      auto placed = co_await alloc.allocate_shard_cache_with_reader_fallback(s, pool, index.index_info,
                                                                             index.table_info);
      // A child that could not be placed is still stored, just without an allocation. The split
      // itself must go ahead, or the mirror would keep a shard that no longer exists.
      if (placed)
        s.cache_allocation = metadata::ShardCacheAllocation{std::move(placed->reader_addrs),
                                                            std::move(placed->sorvel_server_addrs)};
    }
  }
  std::vector<RangeBound> removed(1, old_start);
  Delta d = co_await store_replacement(key, removed, std::move(add), pool);
  NUSK_INFO(
      kTarget,
      "Updated cache allocation after split: removed original shard {}, {} new shards, allocation needed={}",
      old_shard.shard_id, new_shards.size(), needed);
  apply(d);
  co_return Result<void>{};
}

awaitable<Result<void>> ShardCacheManager::handle_shard_merge(const ShardEventIndexInfo& index,
                                                              const std::vector<ShardInfo>& old_shards,
                                                              const ShardInfo& new_shard,
                                                              const ReaderPool& pool) {
  IndexKey key = key_of(index);
  std::vector<RangeBound> starts;
  starts.reserve(old_shards.size());
  for (const ShardInfo& s : old_shards) starts.push_back(s.range.sortable_start());
  // One cached old shard is enough. If readers hold two of three old shards, the count is 2,
  // needed is true, and the merged shard is still placed once.
  size_t allocated = co_await mirror_.count_allocated(key, starts);
  bool needed = allocated > 0;

  UnifiedShardInfo merged = UnifiedShardInfo::from_shard_info(new_shard);
  if (needed) {
    CacheAllocator alloc = allocator();
    auto placed = co_await alloc.allocate_shard_cache_with_reader_fallback(merged, pool, index.index_info,
                                                                           index.table_info);
    if (placed)
      merged.cache_allocation = metadata::ShardCacheAllocation{std::move(placed->reader_addrs),
                                                               std::move(placed->sorvel_server_addrs)};
  }
  std::vector<UnifiedShardInfo> add;
  // Moved in with push_back, since an initializer list would copy the shard together with its
  // allocation.
  add.push_back(std::move(merged));
  // All the old starts are erased before the merged shard is put, so it can take over the first of
  // them.
  Delta d = co_await store_replacement(key, starts, std::move(add), pool);
  NUSK_INFO(
      kTarget,
      "Updated cache allocation after merge: removed {} old shards, added new shard {}, allocation needed={}",
      old_shards.size(), new_shard.shard_id, needed);
  apply(d);
  co_return Result<void>{};
}

// Key, starts and shards are taken by value so that the coroutine frame owns them across its
// suspensions. The pool is a reference and has to outlive the call.
awaitable<Delta> ShardCacheManager::store_replacement(IndexKey key, std::vector<RangeBound> remove,
                                                      std::vector<UnifiedShardInfo> add,
                                                      const ReaderPool& pool) {
  // Addresses of all the shards are gathered so that one registry lookup covers them. Repeats do
  // no harm, because the answer is a set.
  std::vector<std::string> placed_on;
  for (const UnifiedShardInfo& s : add)
    if (s.cache_allocation)
      placed_on.insert(placed_on.end(), s.cache_allocation->reader_addrs.begin(),
                       s.cache_allocation->reader_addrs.end());
  // With no reader placed there is nothing to check against the registry, so the mirror's own
  // replacement is enough.
  if (placed_on.empty()) {
    Delta d = co_await mirror_.replace_shards(key, remove, std::move(add));
    co_return d;
  }
  // As with a query's write-back: a placement is stored only on readers
  // still registered, read under the mirror's guard. The cleanup erases a
  // reader and strips its allocations in one step under that guard, so a
  // reader it removed while the warm-ups ran would otherwise stay in the new
  // shards' allocations for good.
  auto guard = co_await mirror_.write_index_metadata();
  std::unordered_set<std::string> registered = co_await pool.registered_of(placed_on);
  auto is_registered = [&](const std::string& addr) { return registered.contains(addr); };
  for (UnifiedShardInfo& s : add) {
    if (!s.cache_allocation) continue;
    const auto& readers = s.cache_allocation->reader_addrs;
    // One unregistered reader drops the shard's whole allocation: with a and b placed and a gone,
    // the result is none, not b alone. The shard is stored all the same.
    if (!std::all_of(readers.begin(), readers.end(), is_registered)) s.cache_allocation.reset();
  }
  Delta d = replace_locked(*guard, key, remove, add);
  // Released here so that the caller logs and moves the gauges without holding up other users of
  // the mirror.
  guard.unlock();
  co_return d;
}

// --- heartbeat and expiry ---------------------------------------------------

awaitable<SyncOutcome> ShardCacheManager::sync_reader_cache(const std::string& reader_addr,
                                                            const std::string& sorvel_addr,
                                                            const std::vector<uint64_t>& cached_shard_ids) {
  SyncOutcome out = co_await mirror_.sync_reader_cache(reader_addr, sorvel_addr, cached_shard_ids);
  // The change can go either way: a reader that held shards 2 and 3 and now reports only 2 gives
  // {0, -1}. The gauges are moved here, so a caller that reads out.delta must not apply it again.
  apply(out.delta);
  co_return out;
}

awaitable<uint64_t> ShardCacheManager::remove_expired_reader(const std::string& reader_addr) {
  uint64_t n = co_await mirror_.remove_expired_reader(reader_addr);
  // The shards stay in the mirror and lose one reader entry each, hence the 0. The cast comes
  // before the minus because negating the unsigned count would wrap around.
  apply(Delta{0, -static_cast<int64_t>(n)});
  co_return n;
}

// This overload does not suspend, so a caller can change the registry and strip the reader in one
// step under the guard it already holds.
uint64_t ShardCacheManager::remove_expired_reader(metadata::IndexMap& locked,
                                                  const std::string& reader_addr) {
  uint64_t n = UnifiedMetadataManager::remove_expired_reader(locked, reader_addr);
  apply(Delta{0, -static_cast<int64_t>(n)});
  return n;
}

// --- query ------------------------------------------------------------------

awaitable<std::map<RangeBound, ShardCacheInfo>> ShardCacheManager::get_or_create_cache_allocations(
    CacheAllocator::Plan& plan, const ReaderPool& pool) const {
  CacheAllocator alloc = allocator();
  // Awaited here and not passed on as an awaitable, because alloc lives in this frame and must
  // last until the warm-ups are done.
  co_return co_await alloc.get_or_create_cache_allocations(plan, pool);
}

awaitable<std::optional<std::vector<grpc::ShardLocalCacheInfo>>> ShardCacheManager::get_shard_local_cache(
    const grpc::GetShardLocalCacheRequest& req, const ReaderPool& pool) {
  // No value means the question could not be answered; an index whose shards have no usable reader
  // gives an empty list instead.
  if (req.table_id == 0 || req.index_id == 0) co_return std::nullopt;
  IndexKey key{req.table_id, req.index_id};
  // One look at the registry for the whole query.
  std::shared_ptr<const ReaderPool::AddrSet> active = co_await pool.active_addrs();
  // The plan holds what the query read from the mirror. The reply is taken from it at the end, so
  // events that arrive during the warm-ups do not change the answer.
  std::optional<CacheAllocator::Plan> plan =
      co_await CacheAllocator::plan(mirror_, key, req.key_ranges, *active);
  if (!plan) co_return std::nullopt;
  std::map<RangeBound, ShardCacheInfo> fresh;
  if (!plan->pending.empty()) fresh = co_await get_or_create_cache_allocations(*plan, pool);

  // Counted after the warm-ups, so entries they made ready are included and have to be taken off
  // again. Five unplaced shards give ready 5 and made 5, thus no hit and five misses; asked again,
  // ready 5 and made 0 give five hits. The comparison keeps the unsigned difference from wrapping.
  size_t ready = 0;
  for (const auto& e : plan->entries) ready += e.ready ? 1 : 0;
  size_t made = fresh.size();
  if (ready > made) metrics::SHARD_CACHE_HIT_COUNTER->inc_by(ready - made);
  if (made > 0) {
    metrics::SHARD_CACHE_MISS_COUNTER->inc_by(made);
    // Only what is stored counts: an allocation that lost the race to one
    // stored meanwhile, or whose shard was replaced meanwhile, is dropped.
    // The registry is read under the mirror's guard: the cleanup erases a
    // reader and strips its allocations in one step under that guard, so a
    // placement on a reader it removed is either stripped or never stored.
    std::vector<std::string> placed_on;
    for (const auto& [start, info] : fresh)
      placed_on.insert(placed_on.end(), info.reader_addrs.begin(), info.reader_addrs.end());
    auto guard = co_await mirror_.write_index_metadata();
    // Asked once for all the new placements, after the guard is held, in the same order as in
    // store_replacement.
    std::unordered_set<std::string> registered = co_await pool.registered_of(placed_on);
    auto is_registered = [&](const std::string& addr) { return registered.contains(addr); };
    // The Delta counts what was really stored. Two queries racing for one shard both count a miss
    // above, but only the first to store moves the allocation gauge.
    Delta d = UnifiedMetadataManager::store_new_allocations(*guard, key, std::move(fresh), is_registered);
    guard.unlock();
    apply(d);
  }
  // The limit is applied last. With five unplaced shards and a limit of 2, all five are warmed and
  // stored, and two are returned.
  co_return CacheAllocator::take_entries(*plan, req.limit);
}

// --- event processor --------------------------------------------------------

CacheEventProcessor::CacheEventProcessor(std::shared_ptr<ShardCacheManager> manager,
                                         std::shared_ptr<ReaderPool> pool)
    : manager_(std::move(manager)), pool_(std::move(pool)) {
  NUSK_INFO(kTarget, "CacheEventProcessor: starting event processing task");
}

// The event is taken by value: the handlers get references into it and may be suspended for the
// length of several warm-ups. The handler is awaited to its end, so a split delays the events
// behind it.
awaitable<void> CacheEventProcessor::on_event(ShardEvent event) {
  ShardCacheManager& m = *manager_;
  if (auto* e = std::get_if<ShardEvent::FullSync>(&event.kind)) {
    // The result is not looked at here, nor for add, remove, split and merge, since those handlers
    // return success on all their paths.
    co_await m.handle_full_sync(e->indexes, *e->shards);
    NUSK_INFO(kTarget, "Successfully processed full sync event");
  } else if (auto* e = std::get_if<ShardEvent::Add>(&event.kind)) {
    co_await m.handle_shard_add(e->index, e->shard);
    NUSK_INFO(kTarget, "Successfully processed shard add event");
  } else if (auto* e = std::get_if<ShardEvent::Remove>(&event.kind)) {
    co_await m.handle_shard_remove(e->index, e->shard_id);
    NUSK_INFO(kTarget, "Successfully processed shard remove event");
  } else if (auto* e = std::get_if<ShardEvent::Update>(&event.kind)) {
    // A failure is logged and goes no further, so one update that does not fit the mirror does not
    // stop the event stream.
    Result<void> r = co_await m.handle_shard_update(e->index, e->shard);
    if (r)
      NUSK_INFO(kTarget, "Successfully processed shard update event");
    else
      NUSK_WARN(kTarget, "Failed to process shard update event, err={}", r.error().message());
  } else if (auto* e = std::get_if<ShardEvent::Append>(&event.kind)) {
    Result<void> r = co_await m.handle_shard_append(e->index, e->update);
    if (r)
      NUSK_INFO(kTarget, "Successfully processed shard update event");
    else
      NUSK_WARN(kTarget, "Failed to process shard update event, err={}", r.error().message());
  } else if (auto* e = std::get_if<ShardEvent::Split>(&event.kind)) {
    co_await m.handle_shard_split(e->index, e->old_shard, e->new_shards, *pool_);
    IndexKey key = key_of(e->index);
    NUSK_INFO(kTarget,
              "Successfully processed shard split event: table_id={}, index_id={}, original_shard_id={}",
              key.first, key.second, e->old_shard.shard_id);
  } else if (auto* e = std::get_if<ShardEvent::Merge>(&event.kind)) {
    co_await m.handle_shard_merge(e->index, e->old_shards, e->new_shard, *pool_);
    NUSK_INFO(kTarget, "Successfully processed shard merge event");
  } else {
    // Whatever matched none of the kinds above ends here, and the mirror is left as it is.
    NUSK_INFO(kTarget, "Received stop event, cache event processor will stop");
  }
}

}  // namespace nusk::meta::reader::shard_cache::manager

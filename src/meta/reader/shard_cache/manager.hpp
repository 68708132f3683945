#pragma once
// The owner of the reader side's mirror, of the process's one reader choice
// strategy and of a configuration copy; and the subscriber that keeps the
// mirror in step with the shard events.
//
// Every path that adds or drops shards or allocation entries moves the
// gauges nusk_meta_reader_shard_count and nusk_meta_shard_cache_allocate_count
// by exactly what it changed in the mirror (the allocation gauge counts
// reader entries of allocations), so both always equal a recount.

#include <memory>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "platform/runtime/time.hpp"
#include "src/config/config.hpp"
#include "src/meta/reader/cache_scheduler/cache_scheduler.hpp"
#include "src/meta/reader/shard_cache/allocation.hpp"
#include "src/meta/reader/shard_cache/metadata.hpp"
// The one header of the writer side that the reader side uses: the events.
#include "src/meta/writer/shard_event_pubsub/shard_event_pubsub.hpp"

namespace nusk::meta::reader::shard_cache::manager {

using boost::asio::awaitable;

inline constexpr std::string_view kTarget = "nusk::meta::reader::shard_cache::manager";

using allocation::CacheAllocator;
using metadata::Delta;
using metadata::IndexKey;
using metadata::RangeBound;
using metadata::SyncOutcome;
using metadata::UnifiedMetadataManager;
using metadata::UnifiedShardInfo;
using reader_pool::ReaderPool;
using writer::shard_event::ShardEvent;
using writer::shard_event::ShardEventIndexInfo;
using writer::shard_event::ShardInfo;
using writer::shard_event::ShardInfoAppendUpdate;
using writer::shard_event::SyncedShard;

class ShardCacheManager {
 public:
  static std::shared_ptr<ShardCacheManager> create(const config::MetaServiceConfig& config, rt::TimeRef time);

  const cache_scheduler::ReaderCacheScheduler& strategy() const { return *strategy_; }
  UnifiedMetadataManager& mirror() { return mirror_; }
  const UnifiedMetadataManager& mirror() const { return mirror_; }
  CacheAllocator allocator() const;

  // Event handlers.
  awaitable<Result<void>> handle_full_sync(const std::vector<ShardEventIndexInfo>& indexes,
                                           const std::vector<SyncedShard>& shards);
  awaitable<Result<void>> handle_shard_add(const ShardEventIndexInfo& index, const ShardInfo& shard);
  awaitable<Result<void>> handle_shard_remove(const ShardEventIndexInfo& index, uint64_t shard_id);
  awaitable<Result<void>> handle_shard_update(const ShardEventIndexInfo& index, const ShardInfo& shard);
  awaitable<Result<void>> handle_shard_append(const ShardEventIndexInfo& index,
                                              const ShardInfoAppendUpdate& update);
  awaitable<Result<void>> handle_shard_split(const ShardEventIndexInfo& index, const ShardInfo& old_shard,
                                             const std::vector<ShardInfo>& new_shards,
                                             const ReaderPool& pool);
  awaitable<Result<void>> handle_shard_merge(const ShardEventIndexInfo& index,
                                             const std::vector<ShardInfo>& old_shards,
                                             const ShardInfo& new_shard, const ReaderPool& pool);

  // The heartbeat's reconciliation; the confirmed and the stale headers.
  awaitable<SyncOutcome> sync_reader_cache(const std::string& reader_addr, const std::string& sorvel_addr,
                                           const std::vector<uint64_t>& cached_shard_ids);
  // The number of shards the reader was removed from.
  awaitable<uint64_t> remove_expired_reader(const std::string& reader_addr);
  // The same with the mirror's exclusive guard held by the caller.
  uint64_t remove_expired_reader(metadata::IndexMap& locked, const std::string& reader_addr);

  // The GetShardLocalCacheInfo path: the entries, or none when the ids are
  // 0 or the index is not mirrored (status 1).
  awaitable<std::optional<std::vector<grpc::ShardLocalCacheInfo>>> get_shard_local_cache(
      const grpc::GetShardLocalCacheRequest& req, const ReaderPool& pool);
  awaitable<std::map<RangeBound, metadata::ShardCacheInfo>> get_or_create_cache_allocations(
      CacheAllocator::Plan& plan, const ReaderPool& pool) const;

 private:
  ShardCacheManager(const config::MetaServiceConfig& config, rt::TimeRef time);
  static void apply(const Delta& d);
  // A split's or merge's apply step: the shards at `remove` replaced by
  // `add`, whose placements are kept only on readers still registered.
  awaitable<Delta> store_replacement(IndexKey key, std::vector<RangeBound> remove,
                                     std::vector<UnifiedShardInfo> add, const ReaderPool& pool);

  config::MetaServiceConfig config_;
  rt::TimeRef time_;
  rt::Duration warmup_timeout_;
  std::unique_ptr<cache_scheduler::ReaderCacheScheduler> strategy_;
  UnifiedMetadataManager mirror_;
};

// The subscriber of the shard events ("read_cache"): one handler call per
// event, in order.
class CacheEventProcessor {
 public:
  CacheEventProcessor(std::shared_ptr<ShardCacheManager> manager, std::shared_ptr<ReaderPool> pool);
  awaitable<void> on_event(ShardEvent event);

 private:
  std::shared_ptr<ShardCacheManager> manager_;
  std::shared_ptr<ReaderPool> pool_;
};
static_assert(writer::shard_event::ShardEventSubscriberTrait<CacheEventProcessor>);

}  // namespace nusk::meta::reader::shard_cache::manager

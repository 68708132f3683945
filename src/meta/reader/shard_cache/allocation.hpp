#pragma once
// Placing one shard's cache on a reader: choose an active reader with the
// process's strategy, ask it to warm the shard, and on refusal choose again,
// up to three attempts. Every warm-up has the deadline `warmup_timeout_ms`,
// so one hung reader costs an attempt, not the caller's whole wait.
// Also the per-query choice between keeping a stored allocation and making
// a new one, and the entries of the cache-placement reply.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "components/nusk_grpc/clients/node_client.hpp"
#include "components/nusk_grpc/messages/messages.hpp"
#include "platform/runtime/time.hpp"
#include "src/config/config.hpp"
#include "src/meta/reader/cache_scheduler/cache_scheduler.hpp"
#include "src/meta/reader/shard_cache/metadata.hpp"

namespace nusk::meta::reader::reader_pool {

class ReaderPool;
}

namespace nusk::meta::reader::shard_cache::allocation {

using boost::asio::awaitable;

inline constexpr std::string_view kTarget = "nusk::meta::reader::shard_cache::allocation";
inline constexpr uint64_t kMaxAllocateAttempts = 3;

using cache_scheduler::ReaderCacheScheduler;
using cache_scheduler::ReaderRef;
using metadata::RangeBound;
using metadata::ShardCacheInfo;
using metadata::UnifiedShardInfo;
using reader_pool::ReaderPool;

// The deadline of one warm-up: `warmup_timeout_ms` of `cache_scheduling`
// (5000 without the section; 0 counts as 1 ms).
rt::Duration warmup_timeout(const config::MetaServiceConfig& config);
// Options for the gRPC reader connections: connect and call bounded by the
// same deadline, on the transport's own clock.
grpc::NodeClientOptions reader_client_options(const config::MetaServiceConfig& config);

class CacheAllocator {
 public:
  CacheAllocator(std::string bucket, const ReaderCacheScheduler& strategy, rt::TimeRef time,
                 rt::Duration warmup_timeout)
      : bucket_(std::move(bucket)),
        strategy_(strategy),
        time_(std::move(time)),
        warmup_timeout_(warmup_timeout) {}

  awaitable<std::optional<ShardCacheInfo>> allocate_shard_cache_with_reader_fallback(
      const UnifiedShardInfo& shard, const ReaderPool& pool, const grpc::IndexInfo& index_info,
      const grpc::TableInfo& table_info) const;
  awaitable<std::optional<ReaderRef>> allocate_reader_for_shard(const ReaderPool& pool) const;
  awaitable<Result<void>> send_warmup_request(const ReaderRef& reader, const UnifiedShardInfo& shard,
                                              const grpc::IndexInfo& index_info,
                                              const grpc::TableInfo& table_info) const;

  // One placement query. The selected shards are checked against the
  // active readers under the mirror's read lock (no network there), and the
  // reply entries of valid allocations are built at once; the shards left
  // without a usable allocation are placed afterwards, with no lock held.
  struct Plan {
    std::shared_ptr<const metadata::IndexDescriptions> desc;
    struct Entry {
      grpc::ShardLocalCacheInfo info;
      bool ready = false;
    };
    std::vector<Entry> entries;  // the selected shards, in start-key order
    struct Pending {
      size_t entry = 0;
      UnifiedShardInfo shard;
      bool fresh = false;  // had no allocation (else: all its readers are gone)
    };
    std::vector<Pending> pending;
  };
  static awaitable<std::optional<Plan>> plan(const metadata::UnifiedMetadataManager& mirror,
                                             metadata::IndexKey key,
                                             const std::vector<grpc::KeyRange>& ranges,
                                             const std::unordered_set<std::string>& active);
  // Places the pending shards one after the other; the allocations made for
  // shards that had none, to be written back.
  awaitable<std::map<RangeBound, ShardCacheInfo>> get_or_create_cache_allocations(
      Plan& plan, const ReaderPool& pool) const;
  // The first `limit` ready entries (all for limit <= 0).
  static std::vector<grpc::ShardLocalCacheInfo> take_entries(Plan& plan, int32_t limit);

  static std::vector<grpc::ShardLocalCacheInfo> build_response_infos(
      const std::map<RangeBound, ShardCacheInfo>& m, int32_t limit);

 private:
  std::string bucket_;
  const ReaderCacheScheduler& strategy_;
  rt::TimeRef time_;
  rt::Duration warmup_timeout_;
};

}  // namespace nusk::meta::reader::shard_cache::allocation

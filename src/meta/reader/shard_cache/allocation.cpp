#include "src/meta/reader/shard_cache/allocation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/log/log.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/reader/reader_pool/reader_pool.hpp"

namespace nusk::meta::reader::shard_cache::allocation {

namespace asio = boost::asio;

rt::Duration warmup_timeout(const config::MetaServiceConfig& config) {
  uint64_t ms = config.cache_scheduling.value_or(config::CacheSchedulingConfig{}).warmup_timeout_ms;
  return std::chrono::milliseconds(std::max<uint64_t>(ms, 1));
}

grpc::NodeClientOptions reader_client_options(const config::MetaServiceConfig& config) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(warmup_timeout(config));
  grpc::NodeClientOptions o;
  o.connect_timeout = d;
  o.call_timeout = d;
  return o;
}

awaitable<std::optional<ReaderRef>> CacheAllocator::allocate_reader_for_shard(const ReaderPool& pool) const {
  auto active = co_await pool.get_active_readers();
  co_return strategy_.select_reader(active);
}

awaitable<Result<void>> CacheAllocator::send_warmup_request(const ReaderRef& reader, const UnifiedShardInfo& shard,
                                                            const grpc::IndexInfo& index_info,
                                                            const grpc::TableInfo& table_info) const {
  using namespace asio::experimental::awaitable_operators;
  rt::MonoTime start = time_->mono_now();
  grpc::reader::WarmupShardRequest req;
  req.shard = shard.get_header();
  req.index_info = index_info;
  req.table_info = table_info;
  req.s3_bucket = bucket_;

  auto call = reader->warmup_shard(std::move(req));
  auto deadline = time_->sleep_for(warmup_timeout_);
  std::variant<Result<grpc::reader::WarmupShardResponse>, std::monostate> outcome =
      co_await (std::move(call) || std::move(deadline));

  rt::MonoTime end = time_->mono_now();
  double secs = end > start ? std::chrono::duration<double>(end - start).count() : 0.0;
  metrics::SHARD_CACHE_WARM_UP_LATENCY_HISTOGRAM->observe(secs);

  Result<grpc::reader::WarmupShardResponse> reply = std::unexpected(Error(fmt::format(
      "warmup_shard timed out after {} ms",
      std::chrono::duration_cast<std::chrono::milliseconds>(warmup_timeout_).count())));
  if (outcome.index() == 0) reply = std::move(std::get<0>(outcome));
  if (!reply) {
    NUSK_WARN(kLogTarget, "Failed to send warmup shard request to reader, shard_id={}, addr={}, err={}",
              shard.shard_id, reader->addr(), reply.error().message());
    co_return std::unexpected(std::move(reply).error());
  }
  if (reply->status == 0) {
    NUSK_INFO(kLogTarget, "Warmup successful, shard_id={}, addr={}", shard.shard_id, reader->addr());
    co_return Result<void>{};
  }
  NUSK_WARN(kLogTarget, "Warmup failed, shard_id={}, addr={}, err={}", shard.shard_id, reader->addr(),
            reply->error_message);
  co_return std::unexpected(Error("Warmup failed, err=" + reply->error_message));
}

awaitable<std::optional<ShardCacheInfo>> CacheAllocator::allocate_shard_cache_with_reader_fallback(
    const UnifiedShardInfo& shard, const ReaderPool& pool, const grpc::IndexInfo& index_info,
    const grpc::TableInfo& table_info) const {
  for (uint64_t attempt = 1; attempt <= kMaxAllocateAttempts; ++attempt) {
    std::optional<ReaderRef> reader = co_await allocate_reader_for_shard(pool);
    if (!reader) {
      NUSK_WARN(kLogTarget, "No active readers available, attempt={}, shard_id={}", attempt, shard.shard_id);
      break;
    }
    NUSK_INFO(kLogTarget, "Allocated reader {} for shard {}", (*reader)->addr(), shard.shard_id);
    Result<void> warmed = co_await send_warmup_request(*reader, shard, index_info, table_info);
    if (warmed) {
      NUSK_INFO(kLogTarget, "Successfully allocated cache, attempt={}, shard_id={}, addr={}", attempt, shard.shard_id,
                (*reader)->addr());
      co_return ShardCacheInfo::from_unified_shard(shard, **reader);
    }
    NUSK_WARN(kLogTarget, "Failed to warmup shard on reader, trying next reader, attempt={}, shard_id={}, addr={}, err={}",
              attempt, shard.shard_id, (*reader)->addr(), warmed.error().message());
  }
  NUSK_WARN(kLogTarget, "Failed to allocate cache after trying {} different readers, shard_id={}", kMaxAllocateAttempts,
            shard.shard_id);
  co_return std::nullopt;
}

std::optional<ShardCacheInfo> CacheAllocator::validate_existing_cache(ShardCacheInfo info,
                                                                      const UnifiedShardInfo& shard,
                                                                      const std::vector<std::string>& active) {
  bool removed = false;
  for (size_t i = info.reader_addrs.size(); i-- > 0;) {
    if (std::find(active.begin(), active.end(), info.reader_addrs[i]) != active.end()) continue;
    info.reader_addrs.erase(info.reader_addrs.begin() + static_cast<std::ptrdiff_t>(i));
    if (i < info.sorvel_server_addrs.size())
      info.sorvel_server_addrs.erase(info.sorvel_server_addrs.begin() + static_cast<std::ptrdiff_t>(i));
    removed = true;
  }
  if (removed)
    NUSK_INFO(kLogTarget, "Removed inactive readers from shard {} cache allocation", shard.shard_id);
  if (info.reader_addrs.empty()) return std::nullopt;
  return info;
}

awaitable<CacheAllocator::Allocations> CacheAllocator::get_or_create_cache_allocations(const IndexSnapshot& snapshot,
                                                                                       const ReaderPool& pool) const {
  Allocations out;
  // One look at the registry for the whole query.
  std::vector<std::string> active = co_await pool.active_addrs();
  for (const UnifiedShardInfo& shard : snapshot.shards) {
    if (auto stored = shard.to_shard_cache_info()) {
      if (auto valid = validate_existing_cache(std::move(*stored), shard, active)) {
        out.result.emplace_hint(out.result.end(), shard.start_key(), std::move(*valid));
        continue;
      }
      // Every stored reader is gone: answer with a fresh placement; the
      // reader records itself through its next heartbeat.
      auto fresh = co_await allocate_shard_cache_with_reader_fallback(shard, pool, snapshot.desc->index_info,
                                                                      snapshot.desc->table_info);
      if (fresh) out.result.emplace_hint(out.result.end(), shard.start_key(), std::move(*fresh));
      continue;
    }
    auto fresh = co_await allocate_shard_cache_with_reader_fallback(shard, pool, snapshot.desc->index_info,
                                                                    snapshot.desc->table_info);
    if (!fresh) continue;
    out.fresh.emplace_hint(out.fresh.end(), shard.start_key(), *fresh);
    out.result.emplace_hint(out.result.end(), shard.start_key(), std::move(*fresh));
  }
  co_return out;
}

std::vector<grpc::ShardLocalCacheInfo> CacheAllocator::build_response_infos(
    const std::map<RangeBound, ShardCacheInfo>& m, int32_t limit) {
  size_t n = limit > 0 ? std::min(m.size(), static_cast<size_t>(limit)) : m.size();
  std::vector<grpc::ShardLocalCacheInfo> out;
  out.reserve(n);
  for (auto it = m.begin(); out.size() < n; ++it)
    out.push_back(grpc::ShardLocalCacheInfo{it->second.header(), it->second.sorvel_server_addrs});
  return out;
}

}  // namespace nusk::meta::reader::shard_cache::allocation

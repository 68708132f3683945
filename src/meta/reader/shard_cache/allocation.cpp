/*
 * Places shard caches on readers and builds the reply that tells a query where they are. A query
 * goes through plan(), which sorts the selected shards into ready entries and pending ones, then
 * get_or_create_cache_allocations(), which warms the pending shards and fills in their entries,
 * and last take_entries(), which moves the ready ones out. A warm-up races the reader's call
 * against a deadline, and a failed one leads to a new choice of reader. The allocator does not
 * write to the mirror: new allocations are returned to the caller.
 */
#include "src/meta/reader/shard_cache/allocation.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/debug_fmt/debug_fmt.hpp"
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

// Asks for the active readers anew at every call, so an attempt sees readers that joined or left
// since the last one. Readers that just failed are not filtered out: with a single active reader
// the strategy can return it again.
awaitable<std::optional<ReaderRef>> CacheAllocator::allocate_reader_for_shard(const ReaderPool& pool) const {
  auto active = co_await pool.get_active_readers();
  co_return strategy_.select_reader(active);
}

// Succeeds only if the reader answers in time with status 0. A deadline, a failed call and a
// non-zero status all come back as an error, which the fallback loop treats alike.
awaitable<Result<void>> CacheAllocator::send_warmup_request(const ReaderRef& reader,
                                                            const UnifiedShardInfo& shard,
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
  // The operator || resumes when one side completes and cancels the other. An error Result
  // returned by the call is a completion too, so a failed call ends the race at once and does not
  // use up the deadline.
  std::variant<Result<grpc::reader::WarmupShardResponse>, std::monostate> outcome =
      co_await (std::move(call) || std::move(deadline));

  rt::MonoTime end = time_->mono_now();
  double secs = end > start ? std::chrono::duration<double>(end - start).count() : 0.0;
  // Observed before the outcome is looked at, so timeouts and refusals count in the histogram as
  // well as successes.
  metrics::SHARD_CACHE_WARM_UP_LATENCY_HISTOGRAM->observe(secs);

  // Assumes the deadline won; the error is replaced only when index 0 says that the call finished
  // first. With 2000 ms the text is "warmup_shard timed out after 2000 ms".
  Result<grpc::reader::WarmupShardResponse> reply = std::unexpected(
      Error(fmt::format("warmup_shard timed out after {} ms",
                        std::chrono::duration_cast<std::chrono::milliseconds>(warmup_timeout_).count())));
  if (outcome.index() == 0) reply = std::move(std::get<0>(outcome));
  if (!reply) {
    // The reader's texts (a status message, an error) are shown cut, as
    // every text a peer sends.
    NUSK_WARN(kTarget, "Failed to send warmup shard request to reader, shard_id={}, addr={}, err={:?}",
              shard.shard_id, reader->addr(), debug_fmt::dbg(debug_fmt::Cut{reply.error().message()}));
    // Only the log line is cut. The error returned here keeps its full text, so the caller has to
    // cut it again before logging.
    co_return std::unexpected(std::move(reply).error());
  }
  if (reply->status == 0) {
    NUSK_INFO(kTarget, "Warmup successful, shard_id={}, addr={}", shard.shard_id, reader->addr());
    co_return Result<void>{};
  }
  // The cut text goes into the returned Error as well, so a huge refusal message is not carried
  // further up.
  const std::string shown =
      debug_fmt::to_debug_string(debug_fmt::Cut{reply->error_message}, false, &debug_fmt::kLogBounds);
  NUSK_WARN(kTarget, "Warmup failed, shard_id={}, addr={}, err={}", shard.shard_id, reader->addr(), shown);
  co_return std::unexpected(Error("Warmup failed, err=" + shown));
}

// Tries are strictly one after another, so three hung readers cost about three deadlines: 6 s at
// 2000 ms. An empty result means that no warm-up succeeded, and the reason is only in the log.
awaitable<std::optional<ShardCacheInfo>> CacheAllocator::allocate_shard_cache_with_reader_fallback(
    const UnifiedShardInfo& shard, const ReaderPool& pool, const grpc::IndexInfo& index_info,
    const grpc::TableInfo& table_info) const {
  for (uint64_t attempt = 1; attempt <= kMaxAllocateAttempts; ++attempt) {
    std::optional<ReaderRef> reader = co_await allocate_reader_for_shard(pool);
    if (!reader) {
      NUSK_WARN(kTarget, "No active readers available, attempt={}, shard_id={}", attempt, shard.shard_id);
      // Without an active reader there is nobody to ask, so the remaining attempts are skipped at
      // once.
      break;
    }
    NUSK_INFO(kTarget, "Allocated reader {} for shard {}", (*reader)->addr(), shard.shard_id);
    Result<void> warmed = co_await send_warmup_request(*reader, shard, index_info, table_info);
    if (warmed) {
      NUSK_INFO(kTarget, "Successfully allocated cache, attempt={}, shard_id={}, addr={}", attempt,
                shard.shard_id, (*reader)->addr());
      co_return ShardCacheInfo::from_unified_shard(shard, **reader);
    }
    NUSK_WARN(
        kTarget,
        "Failed to warmup shard on reader, trying next reader, attempt={}, shard_id={}, addr={}, err={:?}",
        attempt, shard.shard_id, (*reader)->addr(), debug_fmt::dbg(debug_fmt::Cut{warmed.error().message()}));
  }
  NUSK_WARN(kTarget, "Failed to allocate cache after trying {} different readers, shard_id={}",
            kMaxAllocateAttempts, shard.shard_id);
  co_return std::nullopt;
}

// Returns nothing for an unknown index, whereas a known index without overlapping shards gives a
// Plan with no entries.
awaitable<std::optional<CacheAllocator::Plan>> CacheAllocator::plan(
    const metadata::UnifiedMetadataManager& mirror, metadata::IndexKey key,
    const std::vector<grpc::KeyRange>& ranges, const std::unordered_set<std::string>& active) {
  auto map = co_await mirror.read_index_metadata();
  auto it = map->find(key);
  if (it == map->end()) co_return std::nullopt;
  Plan p;
  p.desc = it->second.descriptions();
  auto selected = it->second.find_overlapping_shards(ranges);
  p.entries.resize(selected.size());
  for (size_t i = 0; i < selected.size(); ++i) {
    const UnifiedShardInfo& s = *selected[i];
    Plan::Entry& e = p.entries[i];
    if (s.cache_allocation) {
      const auto& readers = s.cache_allocation->reader_addrs;
      const auto& engines = s.cache_allocation->sorvel_server_addrs;
      bool removed = false;
      // Readers and engines are parallel lists matched by position. The bounds check covers a
      // shorter engine list: such a reader adds no address but still counts as present.
      for (size_t j = 0; j < readers.size(); ++j) {
        if (!active.contains(readers[j])) {
          removed = true;
        } else if (j < engines.size()) {
          e.info.sorvel_server_addrs.push_back(engines[j]);
        }
      }
      // Only this reply leaves the inactive readers out; the stored allocation is not changed.
      if (removed) NUSK_INFO(kTarget, "Removed inactive readers from shard {} cache allocation", s.shard_id);
      // With readers {a, b}, engines {ea, eb} and only b active, the entry is ready with {eb}. If
      // all readers are active but no engine address is stored, it is ready with an empty list. If
      // a reader is gone and no address is left, or the reader list is empty, the shard becomes
      // pending.
      if (e.info.sorvel_server_addrs.size() > 0 || (!removed && !readers.empty())) {
        e.info.shard = s.get_header();
        e.ready = true;
        continue;
      }
    }
    // The shard is copied because `selected` points into the map, which is not held once this
    // coroutine ends. The index `i` leads the later result back to its entry.
    p.pending.push_back({i, s, !s.cache_allocation.has_value()});
  }
  co_return p;
}

awaitable<std::map<RangeBound, ShardCacheInfo>> CacheAllocator::get_or_create_cache_allocations(
    Plan& plan, const ReaderPool& pool) const {
  std::map<RangeBound, ShardCacheInfo> fresh;
  for (Plan::Pending& pending : plan.pending) {
    auto made = co_await allocate_shard_cache_with_reader_fallback(pending.shard, pool, plan.desc->index_info,
                                                                   plan.desc->table_info);
    // A shard that could not be placed keeps ready == false, so take_entries() leaves it out of
    // the reply, and the other shards go on.
    if (!made) continue;
    Plan::Entry& e = plan.entries[pending.entry];
    e.info.shard = made->header();
    e.info.sorvel_server_addrs = made->sorvel_server_addrs;
    e.ready = true;
    // A replacement for a stored allocation lives only on the reader, which
    // reports it with its next heartbeat.
    if (pending.fresh) fresh.emplace(pending.shard.start_key(), std::move(*made));
  }
  co_return fresh;
}

// Moves the entries out, so a plan can be taken from once. The limit counts ready entries only:
// with limit 2 and the first of four not ready, the second and third are returned.
std::vector<grpc::ShardLocalCacheInfo> CacheAllocator::take_entries(Plan& plan, int32_t limit) {
  std::vector<grpc::ShardLocalCacheInfo> out;
  size_t cap = limit > 0 ? static_cast<size_t>(limit) : plan.entries.size();
  out.reserve(std::min(cap, plan.entries.size()));
  for (Plan::Entry& e : plan.entries) {
    if (out.size() >= cap) break;
    if (e.ready) out.push_back(std::move(e.info));
  }
  return out;
}

std::vector<grpc::ShardLocalCacheInfo> CacheAllocator::build_response_infos(
    const std::map<RangeBound, ShardCacheInfo>& m, int32_t limit) {
  size_t n = limit > 0 ? std::min(m.size(), static_cast<size_t>(limit)) : m.size();
  std::vector<grpc::ShardLocalCacheInfo> out;
  out.reserve(n);
  // `n` is at most m.size(), so the loop ends before the iterator can pass the end, also for an
  // empty map. The map's order makes the result follow the start keys.
  for (auto it = m.begin(); out.size() < n; ++it)
    out.push_back(grpc::ShardLocalCacheInfo{it->second.header(), it->second.sorvel_server_addrs});
  return out;
}

}  // namespace nusk::meta::reader::shard_cache::allocation

/*
 * Keeps the registry of readers, which heartbeats fill and a background loop prunes. A heartbeat
 * registers or refreshes its reader under the map's write lock, lets that lock go, and then has
 * the shard cache manager reconcile the reported shards. The loop first scans for expired readers
 * under the shared lock and then removes them under the exclusive ones. Queries share a cached set
 * of active addresses, which forget_active() drops when the registry changes in a way that matters
 * to it.
 */
#include "src/meta/reader/reader_pool/reader_pool.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <limits>

#include "platform/log/log.hpp"
#include "platform/runtime/interval.hpp"
#include "platform/runtime/select.hpp"
#include "src/meta/metrics.hpp"
#include "src/meta/reader/shard_cache/manager.hpp"

namespace nusk::meta::reader::reader_pool {

namespace asio = boost::asio;

ReaderPool::ReaderPool(const config::MetaServiceConfig& config, std::shared_ptr<ShardCacheManager> manager,
                       rt::TimeRef time, std::shared_ptr<ReaderClientFactory> clients)
    : manager_(std::move(manager)), time_(std::move(time)), clients_(std::move(clients)) {
  config::ReaderPoolConfig c = config.reader_pool.value_or(config::ReaderPoolConfig{});
  scheduling_strategy_ = c.scheduling_strategy;
  ttl_seconds_ = c.ttl_seconds;
  cleanup_interval_seconds_ = c.cleanup_interval_seconds;
}

std::shared_ptr<ReaderPool> ReaderPool::create(const config::MetaServiceConfig& config,
                                               std::shared_ptr<ShardCacheManager> manager, rt::TimeRef time,
                                               std::shared_ptr<ReaderClientFactory> clients) {
  // The constructor is private, so std::make_shared cannot reach it. Shared ownership is needed
  // because start() calls weak_from_this().
  return std::shared_ptr<ReaderPool>(
      new ReaderPool(config, std::move(manager), std::move(time), std::move(clients)));
}

void ReaderPool::start(const rt::Executor& ex) {
  // A period of 0 cannot drive a timer; once a second keeps expiry prompt.
  rt::Duration period = std::chrono::seconds(cleanup_interval_seconds_ == 0 ? 1 : cleanup_interval_seconds_);
  // The loop gets only a weak reference: the pool owns the runner, and a strong one here would
  // keep the pool alive for as long as the loop runs.
  auto build = [weak = weak_from_this(), time = time_, period](util::QuitReceiver quit) {
    return cleanup_loop(weak, time, period, std::move(quit));
  };
  std::lock_guard lk(cleanup_mu_);
  // A second start() replaces the runner, and dropping the old one tells its loop to quit.
  cleanup_.emplace(util::BgRunner::create(ex, build));
}

void ReaderPool::stop() {
  // Dropping the runner sends the quit signal.
  std::lock_guard lk(cleanup_mu_);
  cleanup_.reset();
}

awaitable<void> ReaderPool::cleanup_loop(std::weak_ptr<ReaderPool> weak, rt::TimeRef time,
                                         rt::Duration period, util::QuitReceiver quit) {
  rt::Interval interval(time, co_await asio::this_coro::executor, period);
  for (;;) {
    // The index follows the argument order: 0 is the quit signal, so the loop ends without waiting
    // for the next tick.
    size_t which = co_await rt::select(quit, interval);
    if (which == 0) co_return;
    co_await interval.tick();
    // The strong reference lasts for one pass only; between passes the pool can go away, and the
    // next lock() then ends the loop.
    auto pool = weak.lock();
    if (!pool) co_return;
    co_await pool->cleanup_expired_readers();
    co_await pool->refresh_reader_gauge();
  }
}

awaitable<std::vector<std::shared_ptr<ReaderNodeMeta>>> ReaderPool::get_active_readers() const {
  std::vector<std::shared_ptr<ReaderNodeMeta>> out;
  auto map = co_await readers_.read();
  out.reserve(map->size());
  for (const auto& [addr, r] : *map)
    if (!r->is_expired(ttl_seconds_)) out.push_back(r);
  co_return out;
}

// Returns the cached set while it holds and otherwise builds a new one from the map. The set is
// immutable and shared, so a caller may keep it after the cache has been dropped or replaced.
awaitable<std::shared_ptr<const ReaderPool::AddrSet>> ReaderPool::active_addrs() const {
  auto map = co_await readers_.read();
  const int64_t now = ReaderNodeMeta::mono_ns(*time_);
  // Several queries can hold the map's read lock at once, so the cache needs its own mutex.
  // Nothing is awaited from here on, so the mutex is never held across a suspension.
  std::lock_guard lk(active_mu_);
  if (active_ && now < active_until_ns_) co_return active_;
  auto set = std::make_shared<AddrSet>();
  set->reserve(map->size());
  // A reader is expired once more than ttl whole seconds have passed since
  // its last heartbeat: the set holds until the first of them reaches that.
  const int64_t life_ns = int64_t(ttl_seconds_ + 1) * 1'000'000'000;
  // With a ttl of 30, a last heartbeat at 100 s gives 131 s, the first moment at which
  // is_expired() turns true. If no reader is active the maximum stays, and the empty set holds
  // until forget_active().
  int64_t until = std::numeric_limits<int64_t>::max();
  for (const auto& [addr, r] : *map) {
    if (r->is_expired(ttl_seconds_)) continue;
    set->insert(addr);
    until = std::min(until, r->last_heartbeat_mono_ns() + life_ns);
  }
  active_ = std::move(set);
  active_until_ns_ = until;
  co_return active_;
}

// The caller's write lock keeps active_addrs() out, so a set built from the old map cannot be
// stored after this reset.
void ReaderPool::forget_active() const {
  std::lock_guard lk(active_mu_);
  active_.reset();
}

awaitable<std::unordered_set<std::string>> ReaderPool::registered_of(
    const std::vector<std::string>& addrs) const {
  std::unordered_set<std::string> out;
  auto map = co_await readers_.read();
  for (const std::string& addr : addrs)
    if (map->contains(addr)) out.insert(addr);
  co_return out;
}

awaitable<bool> ReaderPool::is_reader_active(const std::string& addr) const {
  auto map = co_await readers_.read();
  auto it = map->find(addr);
  co_return it != map->end() && !it->second->is_expired(ttl_seconds_);
}

// The result is a snapshot that may be outdated once the lock is gone, which is why
// remove_expired_readers() tests each address again.
awaitable<std::vector<std::string>> ReaderPool::find_expired_readers() const {
  std::vector<std::string> out;
  auto map = co_await readers_.read();
  for (const auto& [addr, r] : *map)
    if (r->is_expired(ttl_seconds_)) out.push_back(addr);
  co_return out;
}

awaitable<void> ReaderPool::cleanup_expired_readers() {
  std::vector<std::string> expired = co_await find_expired_readers();
  // Spares a pass with nothing to remove from taking the mirror's exclusive lock.
  if (expired.empty()) co_return;
  co_await remove_expired_readers(expired);
}

awaitable<size_t> ReaderPool::remove_expired_readers(const std::vector<std::string>& candidates) {
  std::vector<std::string> removed;
  uint64_t total = 0;
  {
    auto mirror = co_await manager_->mirror().write_index_metadata();
    {
      auto map = co_await readers_.write();
      for (const std::string& addr : candidates) {
        auto it = map->find(addr);
        // A candidate listed twice is not found the second time, so it is counted and stripped
        // once.
        if (it == map->end() || !it->second->is_expired(ttl_seconds_)) continue;
        map->erase(it);
        removed.push_back(addr);
        forget_active();
      }
    }
    // The map's lock is free again here, but the mirror's guard is still held. Only addresses
    // erased above are stripped; a candidate that came back keeps its allocations.
    for (const std::string& addr : removed) total += manager_->remove_expired_reader(*mirror, addr);
  }
  if (removed.empty()) co_return 0;
  NUSK_INFO(kTarget, "Removed {} expired reader nodes and {} cache allocations", removed.size(), total);
  co_await refresh_reader_gauge();
  co_return removed.size();
}

awaitable<void> ReaderPool::refresh_reader_gauge() const {
  auto active = co_await get_active_readers();
  metrics::SHARD_CACHE_READER_COUNT_GAUGE->set(static_cast<int64_t>(active.size()));
}

// For a known address only the status and the heartbeat time change; the record keeps the server
// address of its first heartbeat.
awaitable<std::shared_ptr<ReaderNodeMeta>> ReaderPool::register_or_update_reader(
    const std::string& addr, const ReaderNodeStatus& status, const std::string& sorvel_server_addr) {
  auto map = co_await readers_.write();
  if (auto it = map->find(addr); it != map->end()) {
    // Must be read before update_status(), which makes the reader active again. A reader that was
    // active all along leaves the cached set valid: its stored end is merely earlier than it need
    // be and leads to an early rebuild.
    const bool was_expired = it->second->is_expired(ttl_seconds_);
    it->second->update_status(status);
    if (was_expired) forget_active();
    co_return it->second;
  }
  // Tested after the lookup, so known readers are still refreshed when the registry is full.
  if (map->size() >= kMaxReaders) co_return nullptr;
  auto r = std::make_shared<ReaderNodeMeta>(addr, sorvel_server_addr, status, time_, clients_);
  map->emplace(addr, r);
  forget_active();
  NUSK_INFO(kTarget, "Reader node registered, addr={}", addr);
  co_return r;
}

awaitable<Result<grpc::ReaderNodeHeartbeatResponse>> ReaderPool::handle_heartbeat(
    const grpc::ReaderNodeHeartbeatRequest& req) {
  // Checked first, so a heartbeat without a status neither registers nor refreshes its reader.
  if (!req.status) co_return std::unexpected(Error("Missing reader node status"));
  auto reader = co_await register_or_update_reader(req.addr, *req.status, req.sorvel_server_addr);
  if (!reader) {
    // A refusal, not a failure: answered with status 1 and this one line
    // (an error would add the handler's "caught err=" line).
    NUSK_WARN(kTarget, "Reader registry is full ({} readers), heartbeat refused, addr={}", kMaxReaders,
              req.addr);
    grpc::ReaderNodeHeartbeatResponse refused;
    refused.status = int32_t(grpc::ErrorCode::UnknownError);
    refused.error_message = fmt::format("Reader registry is full ({} readers)", kMaxReaders);
    co_return refused;
  }
  // Runs after registration has released the map's lock, which keeps to the lock order. It passes
  // the server address from this request, which may differ from the one in the record.
  auto synced = co_await manager_->sync_reader_cache(req.addr, req.sorvel_server_addr, req.cached_shard_ids);
  co_await refresh_reader_gauge();
  grpc::ReaderNodeHeartbeatResponse resp;
  resp.confirmed_shards = std::move(synced.confirmed);
  resp.stale_shards = std::move(synced.stale);
  co_return resp;
}

}  // namespace nusk::meta::reader::reader_pool

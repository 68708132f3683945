#pragma once
// The registry of reader nodes, fed by their heartbeats. A reader that has
// not been heard from for more than `ttl_seconds` is expired: it is offered
// for no allocation, and the cleanup loop removes it from the registry and
// from every cache allocation.
//
// The registry holds at most kMaxReaders readers; a heartbeat of a further
// reader is refused (one warning line each) so that a flood of made-up
// addresses cannot grow it without end.
//
// Lock order: the mirror's lock before the reader map's lock. Only the
// cleanup's removal and a query's write-back nest them (the registry read or
// changed under the mirror's exclusive guard); no path takes the mirror's
// lock while it holds the reader map's.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/time.hpp"
#include "src/config/config.hpp"
#include "src/meta/reader/reader_pool/reader_node.hpp"
#include "src/meta/util.hpp"

namespace nusk::meta::reader::shard_cache::manager {

class ShardCacheManager;
}

namespace nusk::meta::reader::reader_pool {

using boost::asio::awaitable;

inline constexpr std::string_view kTarget = "nusk::meta::reader::reader_pool";
inline constexpr size_t kMaxReaders = 4096;

using shard_cache::manager::ShardCacheManager;

class ReaderPool : public std::enable_shared_from_this<ReaderPool> {
 public:
  using ReaderMap = std::unordered_map<std::string, std::shared_ptr<ReaderNodeMeta>>;

  // `reader_pool` section, or 30 s, 10 s and "round_robin". A cleanup
  // interval of 0 runs the loop every second.
  static std::shared_ptr<ReaderPool> create(const config::MetaServiceConfig& config,
                                            std::shared_ptr<ShardCacheManager> manager, rt::TimeRef time,
                                            std::shared_ptr<ReaderClientFactory> clients);

  // Spawns the cleanup loop on `ex`; it runs until stop(), until the pool's
  // last other owner lets go, or until the executor stops.
  void start(const rt::Executor& ex);
  // Tells the cleanup loop to end (it does at once, also when it waits for
  // its next pass); does not wait.
  void stop();

  awaitable<std::vector<std::shared_ptr<ReaderNodeMeta>>> get_active_readers() const;
  awaitable<bool> is_reader_active(const std::string& addr) const;
  using AddrSet = std::unordered_set<std::string>;
  // Addresses of the readers that are active now (one lock for a whole
  // query). Kept between calls until a reader joins, comes back, leaves or
  // the first of them expires, so that a query does not visit every record.
  awaitable<std::shared_ptr<const AddrSet>> active_addrs() const;
  // Those of `addrs` that are registered (expired or not).
  awaitable<std::unordered_set<std::string>> registered_of(const std::vector<std::string>& addrs) const;

  awaitable<std::vector<std::string>> find_expired_readers() const;
  awaitable<void> cleanup_expired_readers();
  // The second half of a pass: removes those of `candidates` that are still
  // expired (a heartbeat since the scan keeps a reader) and strips them from
  // the allocations, both under the mirror's exclusive guard: a heartbeat
  // that registers such a reader anew reconciles its allocations only after
  // the strip. The number removed.
  awaitable<size_t> remove_expired_readers(const std::vector<std::string>& candidates);

  // The ReaderNodeHeartbeat path: register or refresh, reconcile the cache
  // allocations with the reported shards, refresh the active-reader gauge.
  awaitable<Result<grpc::ReaderNodeHeartbeatResponse>> handle_heartbeat(
      const grpc::ReaderNodeHeartbeatRequest& req);
  // Nullptr when the registry is full.
  awaitable<std::shared_ptr<ReaderNodeMeta>> register_or_update_reader(const std::string& addr,
                                                                       const ReaderNodeStatus& status,
                                                                       const std::string& sorvel_server_addr);

  const std::string& scheduling_strategy() const { return scheduling_strategy_; }
  uint64_t ttl_seconds() const { return ttl_seconds_; }
  uint64_t cleanup_interval_seconds() const { return cleanup_interval_seconds_; }
  const rt::TimeRef& time() const { return time_; }

 private:
  ReaderPool(const config::MetaServiceConfig& config, std::shared_ptr<ShardCacheManager> manager,
             rt::TimeRef time, std::shared_ptr<ReaderClientFactory> clients);
  awaitable<void> refresh_reader_gauge() const;
  static awaitable<void> cleanup_loop(std::weak_ptr<ReaderPool> pool, rt::TimeRef time, rt::Duration period,
                                      util::QuitReceiver quit);

  std::string scheduling_strategy_;
  uint64_t ttl_seconds_;
  uint64_t cleanup_interval_seconds_;
  std::shared_ptr<ShardCacheManager> manager_;
  rt::TimeRef time_;
  std::shared_ptr<ReaderClientFactory> clients_;
  rt::RwLock<ReaderMap> readers_;
  // With the reader map's write lock held: the cached active set is stale.
  void forget_active() const;

  mutable std::mutex active_mu_;
  mutable std::shared_ptr<const AddrSet> active_;  // under active_mu_
  mutable int64_t active_until_ns_ = 0;            // monotonic; under active_mu_
  std::mutex cleanup_mu_;
  std::optional<util::BgRunner> cleanup_;  // guarded by cleanup_mu_
};

}  // namespace nusk::meta::reader::reader_pool

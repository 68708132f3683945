#pragma once
// The record of one registered reader node: its addresses, its last status,
// when it was last heard from and its lazily made connection.
//
// Expiry is measured on the monotonic clock, so setting the wall clock back
// (or forward) expires nobody and revives nobody.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "components/nusk_grpc/clients/reader_node_client.hpp"
#include "components/nusk_grpc/messages/messages.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/once_cell.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::meta::reader::reader_pool {

using boost::asio::awaitable;

using grpc::ReaderNodeStatus;
using grpc::reader::ReaderClientFactory;
using grpc::reader::ReaderNodeClient;
using grpc::reader::WarmupShardRequest;
using grpc::reader::WarmupShardResponse;

inline constexpr int kConnectAttempts = 3;

class ReaderNodeMeta {
 public:
  ReaderNodeMeta(std::string addr, std::string sorvel_server_addr, ReaderNodeStatus status, rt::TimeRef time,
                 std::shared_ptr<ReaderClientFactory> clients);

  const std::string& addr() const { return addr_; }
  const std::string& sorvel_server_addr() const { return sorvel_server_addr_; }
  ReaderNodeStatus status() const;

  // Replaces the status and marks the reader as heard from now.
  void update_status(const ReaderNodeStatus& status);
  // More than `ttl_seconds` whole seconds since the last heartbeat.
  bool is_expired(uint64_t ttl_seconds) const;
  // The monotonic time of the last heartbeat, in nanoseconds of mono_ns.
  int64_t last_heartbeat_mono_ns() const { return last_heartbeat_ns_.load(std::memory_order_acquire); }
  static int64_t mono_ns(const rt::TimeSource& t);

  // The connection, made on first use (concurrent callers share one attempt
  // series); never replaced once made.
  awaitable<Result<std::shared_ptr<ReaderNodeClient>>> get_client();
  // Up to three attempts one second apart.
  awaitable<Result<std::shared_ptr<ReaderNodeClient>>> create_client();
  // One warm-up call; calls to one reader go one at a time, in arrival
  // order. The caller bounds the wait (see CacheAllocator).
  awaitable<Result<WarmupShardResponse>> warmup_shard(WarmupShardRequest request);

  // The URL dialled for `addr`: "http://" in front unless it is there.
  static std::string url_of(const std::string& addr);

 private:
  const std::string addr_;
  const std::string sorvel_server_addr_;
  rt::TimeRef time_;
  std::shared_ptr<ReaderClientFactory> clients_;
  mutable std::mutex status_mu_;
  ReaderNodeStatus status_;
  std::atomic<int64_t> last_heartbeat_ns_;  // monotonic
  rt::OnceCell<std::shared_ptr<ReaderNodeClient>> client_;
  rt::RwLock<rt::Unit> call_lock_;
};

}  // namespace nusk::meta::reader::reader_pool

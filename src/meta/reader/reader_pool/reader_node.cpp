/*
 * Holds what is known of one reader and carries warm-up calls to it. Heartbeats come in through
 * update_status(), which replaces the status under a mutex and then stamps an atomic time, so
 * is_expired() needs no lock. A warm-up call goes through get_client(), which runs create_client()
 * when there is no connection yet, and then waits its turn on the call lock.
 */
#include "src/meta/reader/reader_pool/reader_node.hpp"

#include <fmt/format.h>

namespace nusk::meta::reader::reader_pool {

int64_t ReaderNodeMeta::mono_ns(const rt::TimeSource& t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.mono_now().time_since_epoch()).count();
}

// Creation counts as the first heartbeat. The clock is read through the member time_, which is
// declared before the timestamp, because the parameter has been moved from by then.
ReaderNodeMeta::ReaderNodeMeta(std::string addr, std::string sorvel_server_addr, ReaderNodeStatus status,
                               rt::TimeRef time, std::shared_ptr<ReaderClientFactory> clients)
    : addr_(std::move(addr)),
      sorvel_server_addr_(std::move(sorvel_server_addr)),
      time_(std::move(time)),
      clients_(std::move(clients)),
      status_(status),
      last_heartbeat_ns_(mono_ns(*time_)) {}

ReaderNodeStatus ReaderNodeMeta::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void ReaderNodeMeta::update_status(const ReaderNodeStatus& status) {
  {
    std::lock_guard lock(status_mu_);
    status_ = status;
  }
  last_heartbeat_ns_.store(mono_ns(*time_), std::memory_order_release);
}

bool ReaderNodeMeta::is_expired(uint64_t ttl_seconds) const {
  int64_t elapsed_ns = mono_ns(*time_) - last_heartbeat_ns_.load(std::memory_order_acquire);
  if (elapsed_ns < 0) return false;  // heard from after our reading of the clock
  // The division drops the fraction: with a ttl of 30, an age of 30.9 s gives 30 and is still
  // alive, 31 s gives 31 and is expired. A negative age must be gone before this cast, which would
  // turn it into a huge one.
  uint64_t whole = static_cast<uint64_t>(elapsed_ns / 1'000'000'000);
  return whole > ttl_seconds;
}

std::string ReaderNodeMeta::url_of(const std::string& addr) {
  if (addr.starts_with("http://")) return addr;
  return "http://" + addr;
}

awaitable<Result<std::shared_ptr<ReaderNodeClient>>> ReaderNodeMeta::create_client() {
  std::string url = url_of(addr_);
  std::string last_err;
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    auto c = co_await clients_->connect(url);
    if (c) co_return std::move(*c);
    last_err = c.error().message();
    // No pause follows the last attempt, so three failures cost two seconds of waiting on top of
    // the attempts themselves.
    if (attempt < kConnectAttempts) co_await time_->sleep_for(std::chrono::seconds(1));
  }
  co_return std::unexpected(Error(fmt::format("Failed to connect to reader server at {} after {} attempts={}",
                                              url, kConnectAttempts, last_err)));
}

awaitable<Result<std::shared_ptr<ReaderNodeClient>>> ReaderNodeMeta::get_client() {
  auto init = [this]() { return create_client(); };
  auto got = co_await client_.get_or_try_init(init);
  if (!got) co_return std::unexpected(std::move(got).error());
  co_return **got;
}

awaitable<Result<WarmupShardResponse>> ReaderNodeMeta::warmup_shard(WarmupShardRequest request) {
  auto client = co_await get_client();
  if (!client) co_return std::unexpected(std::move(client).error());
  // Taken after the connection is there, so a slow connect does not hold up the lock. The guard
  // lives to the end of the coroutine and so covers the whole call.
  auto guard = co_await call_lock_.write();
  auto reply = co_await (*client)->warmup_shard(std::move(request));
  if (!reply)
    co_return std::unexpected(Error(fmt::format("warmup_shard gRPC err=status: {}, message: \"{}\"",
                                                reply.error().code, reply.error().message)));
  co_return std::move(reply->message);
}

}  // namespace nusk::meta::reader::reader_pool

#pragma once
// The handle of one etcd lease: grant, keep-alive at a third of the TTL with
// a local estimate of the expiry on the wall clock, and revoke. Copies share
// one lease.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "components/nusk_service_discovery/shared_etcd_client.hpp"
#include "components/nusk_service_discovery/time_text.hpp"
#include "platform/base/error.hpp"

namespace nusk::service_discovery::election {

namespace etcd_lease {
inline constexpr std::string_view kTarget = "nusk_service_discovery::election::etcd_lease";
}  // namespace etcd_lease

class EtcdLease {
 public:
  // `time` gives the expiry, the renewal period and the revoke time-out.
  EtcdLease(SharedEtcdClient client, TimeRef time);

  // Grants the lease with `ttl_seconds`; the expiry becomes now + TTL.
  boost::asio::awaitable<Status> grant(int64_t ttl_seconds);
  // Renews the lease every TTL / 3 until the lease expires locally, the
  // stream fails or ends, or the awaiting task is cancelled. Waiting for a
  // renewal's answer is bounded by the local expiry.
  boost::asio::awaitable<void> keep_alive();
  // Never granted, closed, or past its local expiry.
  bool is_expired() const;
  // Marks the lease expired and revokes it (1 s time-out); never fails.
  boost::asio::awaitable<void> close();

  // The etcd lease id; 0 until granted.
  int64_t id() const { return st_->id.load(); }
  // The local expiry estimate (the epoch: none).
  WallTime expire_at() const { return WallTime(WallTime::duration(st_->expire_at.load())); }

 private:
  struct State {
    SharedEtcdClient client;
    TimeRef time;
    std::atomic<int64_t> id{0};
    std::atomic<int64_t> ttl_ns{0};           // requested TTL
    std::atomic<WallTime::rep> expire_at{0};  // ticks since the epoch
  };
  void set_expiry(WallTime t) { st_->expire_at.store(t.time_since_epoch().count()); }

  std::shared_ptr<State> st_;
};

}  // namespace nusk::service_discovery::election

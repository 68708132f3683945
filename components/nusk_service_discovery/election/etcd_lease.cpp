#include "components/nusk_service_discovery/election/etcd_lease.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/log/log.hpp"
#include "platform/runtime/interval.hpp"

namespace nusk::service_discovery::election {

namespace {
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Logs the end of a keep-alive however it ends, cancellation included.
struct StoppedLine {
  ~StoppedLine() { NUSK_INFO(etcd_lease::kTarget, "keep_alive stopped"); }
};
}  // namespace

EtcdLease::EtcdLease(SharedEtcdClient client, TimeRef time) : st_(std::make_shared<State>()) {
  st_->client = std::move(client);
  st_->time = std::move(time);
}

asio::awaitable<Status> EtcdLease::grant(int64_t ttl_seconds) {
  const auto& time = *st_->time;
  MonoTime start = time.mono_now();
  auto r = co_await st_->client->lease_grant(ttl_seconds, 0);
  if (!r) co_return std::unexpected(platform::etcd::to_error(r.error()));
  if (time.mono_now() - start > 1s) {
    NUSK_WARN(etcd_lease::kTarget, "lease grants too slow, cost={}", secs_text(time.mono_now() - start));
  }
  NUSK_INFO(etcd_lease::kTarget, "lease granted, lease-id={}, lease-timeout={}", r->id, ttl_seconds);
  st_->id.store(r->id);
  Nanos ttl = std::chrono::seconds(ttl_seconds);
  st_->ttl_ns.store(ttl.count());
  set_expiry(time.wall_now() + ttl);
  co_return Status{};
}

bool EtcdLease::is_expired() const {
  auto at = st_->expire_at.load();
  if (at == 0) return true;
  return st_->time->wall_now().time_since_epoch().count() > at;
}

asio::awaitable<void> EtcdLease::keep_alive() {
  using namespace asio::experimental::awaitable_operators;
  const auto& time = *st_->time;
  Nanos ttl(st_->ttl_ns.load());
  Nanos period = ttl / 3;
  // The first tick is due at once; ticks missed while a cycle lasted longer
  // than the period follow at once, one after another. (A TTL below 3 ns,
  // which etcd never grants, would give no period at all.)
  rt::Interval ticks(st_->time, co_await asio::this_coro::executor, std::max(period, Nanos(1)),
                     rt::MissedTick::Burst);
  NUSK_INFO(etcd_lease::kTarget, "keep_alive started, interval={}", secs_text(period));
  StoppedLine stopped;

  int64_t id = st_->id.load();
  auto opened = co_await st_->client->lease_keep_alive(id);
  if (!opened) {
    NUSK_WARN(etcd_lease::kTarget, "lease keep alive failed, err={}",
              platform::etcd::error_text(opened.error()));
    co_return;
  }
  auto& [keeper, responses] = *opened;
  for (;;) {
    if (is_expired()) {
      NUSK_INFO(etcd_lease::kTarget, "lease expired, lease-id={}", id);
      co_return;
    }
    WallTime sent = time.wall_now();
    auto sent_ok = co_await keeper.keep_alive();
    if (!sent_ok) {
      NUSK_WARN(etcd_lease::kTarget, "lease keep alive failed, start={}, err={}", wall_text(sent),
                platform::etcd::error_text(sent_ok.error()));
      co_return;
    }
    // An answer that comes after the local expiry is of no use: the lease
    // may be gone at the server by then.
    Nanos left = std::max(Nanos(0), std::chrono::duration_cast<Nanos>(expire_at() - time.wall_now()));
    auto outcome = co_await (responses.message() || time.sleep_for(left));
    if (outcome.index() == 1) {
      NUSK_INFO(etcd_lease::kTarget, "lease expired, lease-id={}", id);
      co_return;
    }
    auto& resp = std::get<0>(outcome);
    if (!resp) {
      NUSK_WARN(etcd_lease::kTarget, "lease keep alive failed, start={}, err={}", wall_text(sent),
                platform::etcd::error_text(resp.error()));
      co_return;
    }
    if (!*resp) {
      NUSK_WARN(etcd_lease::kTarget, "lease keep alive stream closed, start={}", wall_text(sent));
      co_return;
    }
    if ((*resp)->ttl > 0) set_expiry(sent + std::chrono::seconds((*resp)->ttl));
    // The first tick is already due, so the second cycle follows the first
    // at once; from then on one cycle starts per period.
    co_await ticks.tick();
  }
}

asio::awaitable<void> EtcdLease::close() {
  st_->expire_at.store(0);
  int64_t id = st_->id.load();
  if (id == 0) co_return;
  // The time-out runs on the lease's time source; the loser of the race is
  // cancelled, which resets the revoke's stream.
  using namespace asio::experimental::awaitable_operators;
  auto revoking = st_->client->lease_revoke(id);
  auto timing_out = st_->time->sleep_for(1s);
  auto outcome = co_await (std::move(revoking) || std::move(timing_out));
  if (outcome.index() == 1) {
    platform::etcd::RpcStatus late(platform::grpc::Code::DeadlineExceeded, "Deadline Exceeded");
    NUSK_ERROR(etcd_lease::kTarget, "revoke lease failed, err={}", platform::etcd::error_text(late));
    co_return;
  }
  auto& r = std::get<0>(outcome);
  if (!r && r.error().code == int(platform::grpc::Code::DeadlineExceeded))
    NUSK_ERROR(etcd_lease::kTarget, "revoke lease failed, err={}", platform::etcd::error_text(r.error()));
}

}  // namespace nusk::service_discovery::election

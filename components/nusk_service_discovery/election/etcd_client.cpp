#include "components/nusk_service_discovery/election/etcd_client.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

namespace nusk::service_discovery::election {

namespace asio = boost::asio;
using platform::etcd::error_text;

namespace {
constexpr std::string_view kNoLeader = "election: no leader";
}  // namespace

EtcdElectionClient::EtcdElectionClient(std::string election_value, std::string election_name,
                                       std::shared_ptr<rt::RwLock<LeaseSlot>> lease_slot,
                                       SharedEtcdClient client, TimeRef time)
    : value_(std::move(election_value)),
      name_(std::move(election_name)),
      slot_(std::move(lease_slot)),
      client_(std::move(client)),
      time_(std::move(time)) {}

asio::awaitable<int64_t> EtcdElectionClient::valid_lease_id() {
  auto slot = co_await slot_->read();
  if (!slot->lease || slot->lease->is_expired()) co_return 0;
  co_return slot->lease->id();
}

asio::awaitable<Result<bool>> EtcdElectionClient::is_leader() {
  int64_t id = co_await valid_lease_id();
  if (id == 0) co_return false;
  auto r = co_await client_->leader(name_);
  if (!r) {
    if (r.error().message == kNoLeader) co_return false;
    co_return make_error(fmt::format("Unexpected err={}", error_text(r.error())));
  }
  if (!r->kv) co_return make_error("Unexpected empty response");
  co_return r->kv->value == value_ && r->kv->lease == id;
}

asio::awaitable<Result<std::optional<int64_t>>> EtcdElectionClient::campaign(int64_t ttl_seconds,
                                                                             OnLeading on_leading) {
  using namespace asio::experimental::awaitable_operators;
  auto leading = co_await is_leader();
  if (!leading) co_return std::unexpected(std::move(leading.error()));
  if (*leading) {
    auto slot = co_await slot_->read();
    EtcdLease lease = *slot->lease;
    // The lease is the fence the store checks: a step that leads on it again
    // (after a keep-alive that ended on a dropped stream) hands it out anew.
    if (on_leading) co_await on_leading(lease.id());
    co_await lease.keep_alive();
    co_return std::optional<int64_t>{};
  }

  EtcdLease lease(client_, time_);
  if (auto granted = co_await lease.grant(ttl_seconds); !granted) co_return std::unexpected(granted.error());
  std::optional<EtcdLease> previous;
  {
    auto slot = co_await slot_->write();
    previous = std::exchange(slot->lease, lease);
    slot->leader_key.reset();
  }
  // The previous lease may still hold a candidate key of this instance: a
  // revoke that failed while etcd was away, or a leader's lease that lapsed
  // here during an outage but that etcd restores with a fresh TTL when it
  // comes back. That key stands ahead of the new one, and the Campaign below
  // would wait up to one TTL behind this instance's own old candidacy.
  // Revoking it first is best effort: bounded, and it never fails the step
  // (a lease etcd no longer knows is refused, and that is dropped).
  if (previous && previous->id() != 0) co_await previous->close();

  // etcd does not renew the lease of a waiting Campaign: without renewals the
  // candidate key lapses with its lease after one TTL, and every candidate
  // whose key has lapsed is told it won once the leader goes. Keep the lease
  // alive while the request waits; once the renewal ends (the lease lapsed
  // locally, the stream failed, a connection stopped answering) the Campaign
  // stands on nothing and is withdrawn, so that the next step starts over.
  auto outcome = co_await (client_->campaign(name_, value_, lease.id()) || lease.keep_alive());
  if (outcome.index() == 1) {
    co_await lease.close();
    co_return make_error(
        "election error: Failed to campaign, err=the lease's keep-alive ended while waiting");
  }
  auto& r = std::get<0>(outcome);
  if (!r) {
    co_await lease.close();
    co_return make_error(fmt::format("election error: Failed to campaign, err={}", error_text(r.error())));
  }
  if (!r->leader) {
    co_await lease.close();
    co_return make_error("election error: No leader was elected.");
  }
  // A win under a lease that lapsed meanwhile is void: the candidate key went
  // with the lease.
  if (lease.is_expired()) {
    co_await lease.close();
    co_return make_error("election error: Campaign won under an expired lease.");
  }
  {
    auto slot = co_await slot_->write();
    slot->leader_key = *r->leader;
  }
  co_return std::optional<int64_t>(lease.id());
}

asio::awaitable<Status> EtcdElectionClient::resign() {
  std::optional<platform::etcd::LeaderKey> key;
  {
    auto slot = co_await slot_->read();
    if (!slot->lease || slot->lease->is_expired() || slot->lease->id() == 0) co_return Status{};
    key = slot->leader_key;
  }
  if (key) {
    auto r = co_await client_->resign(*key);
    if (!r) co_return std::unexpected(platform::etcd::to_error(r.error()));
  }
  std::optional<EtcdLease> lease;
  {
    auto slot = co_await slot_->read();
    lease = slot->lease;
  }
  if (lease) co_await lease->close();
  co_return Status{};
}

}  // namespace nusk::service_discovery::election

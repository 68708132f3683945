#pragma once
// The election client over etcd's election API: every campaign attempt runs
// under a fresh lease, a leading process keeps its lease alive, and the
// leader key of the won Campaign is what a resignation hands back.

#include <memory>
#include <optional>
#include <string>

#include "components/nusk_service_discovery/election/client.hpp"
#include "components/nusk_service_discovery/election/etcd_lease.hpp"
#include "platform/runtime/rwlock.hpp"

namespace nusk::service_discovery::election {

class EtcdElectionClient final : public ElectionClient {
 public:
  struct LeaseSlot {
    std::optional<EtcdLease> lease;
    // Set once a Campaign under `lease` was answered with a leader key.
    std::optional<platform::etcd::LeaderKey> leader_key;
  };

  EtcdElectionClient(std::string election_value, std::string election_name,
                     std::shared_ptr<rt::RwLock<LeaseSlot>> lease_slot, SharedEtcdClient client,
                     TimeRef time);

  boost::asio::awaitable<Result<std::optional<int64_t>>> campaign(int64_t ttl_seconds) override;
  boost::asio::awaitable<Result<bool>> is_leader() override;
  boost::asio::awaitable<Status> resign() override;

  const std::string& election_value() const { return value_; }
  const std::string& election_name() const { return name_; }

 private:
  // The id of the slot's lease when it is valid (granted, not expired), else 0.
  boost::asio::awaitable<int64_t> valid_lease_id();

  std::string value_;
  std::string name_;
  std::shared_ptr<rt::RwLock<LeaseSlot>> slot_;
  SharedEtcdClient client_;
  TimeRef time_;
};

}  // namespace nusk::service_discovery::election

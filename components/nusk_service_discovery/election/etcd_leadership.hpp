#pragma once
// The leadership handle over the election client: the campaign runs as a
// background loop of campaign steps one second apart and publishes the lease
// id of a won step as the leader term. Copies share the term and the task.

#include <memory>
#include <optional>
#include <string_view>

#include "components/nusk_service_discovery/election/client.hpp"
#include "components/nusk_service_discovery/election/leadership.hpp"
#include "components/nusk_service_discovery/time_text.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/task.hpp"

namespace nusk::service_discovery::election {

namespace leadership {
inline constexpr std::string_view kTarget = "nusk_service_discovery::election::leadership";
}  // namespace leadership

class EtcdLeadership final : public Leadership {
 public:
  // The campaign task runs on `executor`; `time` paces the steps.
  EtcdLeadership(std::shared_ptr<ElectionClient> election_client, rt::Executor executor, TimeRef time);

  boost::asio::awaitable<Status> start_campaign(int64_t ttl_seconds) override;
  boost::asio::awaitable<Status> stop_campaign() override;
  boost::asio::awaitable<Result<int64_t>> leader_term() override;

  ElectionClient& election_client() const { return *election_client_; }

 private:
  static boost::asio::awaitable<void> run_campaign_loop(EtcdLeadership self, int64_t ttl_seconds);
  static boost::asio::awaitable<void> publish_term(EtcdLeadership self, std::optional<int64_t> term);

  std::shared_ptr<ElectionClient> election_client_;
  std::shared_ptr<rt::RwLock<std::optional<int64_t>>> leader_term_;
  std::shared_ptr<rt::RwLock<std::optional<rt::TaskHandle<void>>>> campaign_task_;
  rt::Executor executor_;
  TimeRef time_;
};

}  // namespace nusk::service_discovery::election

#include "components/nusk_service_discovery/election/etcd_leadership.hpp"

#include "platform/log/log.hpp"

namespace nusk::service_discovery::election {

namespace asio = boost::asio;

EtcdLeadership::EtcdLeadership(std::shared_ptr<ElectionClient> election_client, rt::Executor executor,
                               TimeRef time)
    : election_client_(std::move(election_client)),
      leader_term_(std::make_shared<rt::RwLock<std::optional<int64_t>>>()),
      campaign_task_(std::make_shared<rt::RwLock<std::optional<rt::TaskHandle<void>>>>()),
      executor_(std::move(executor)),
      time_(std::move(time)) {}

asio::awaitable<void> EtcdLeadership::publish_term(EtcdLeadership self, std::optional<int64_t> term) {
  auto slot = co_await self.leader_term_->write();
  // One line per change, so that an operator sees which instance leads and
  // since when.
  if (*slot && *slot != term) NUSK_INFO(leadership::kTarget, "Lost the leader term, term={}", **slot);
  if (term && *slot != term) NUSK_INFO(leadership::kTarget, "Won the leader term, term={}", *term);
  *slot = term;
}

asio::awaitable<void> EtcdLeadership::run_campaign_loop(EtcdLeadership self, int64_t ttl_seconds) {
  // A step that finds this instance leading on its still-valid lease
  // publishes that lease again: a keep-alive that ended on a dropped stream
  // cleared the term, and no later step would ever win the election that
  // this instance still holds.
  ElectionClient::OnLeading on_leading = [self](int64_t lease_id) { return publish_term(self, lease_id); };
  for (;;) {
    auto step = co_await self.election_client_->campaign(ttl_seconds, on_leading);
    if (step) {
      co_await publish_term(self, *step);
    } else {
      NUSK_ERROR(leadership::kTarget, "Campaign err={}", step.error().message());
    }
    co_await self.time_->sleep_for(std::chrono::seconds(1));
  }
}

asio::awaitable<Status> EtcdLeadership::start_campaign(int64_t ttl_seconds) {
  auto task = rt::spawn(executor_, run_campaign_loop(*this, ttl_seconds));
  auto slot = co_await campaign_task_->write();
  *slot = std::move(task);  // an earlier task is detached, not cancelled
  co_return Status{};
}

asio::awaitable<Status> EtcdLeadership::stop_campaign() {
  {
    auto slot = co_await campaign_task_->write();
    if (*slot) (*slot)->abort();
    slot->reset();
  }
  if (auto r = co_await election_client_->resign(); !r) co_return r;
  auto term = co_await leader_term_->write();
  if (*term) NUSK_INFO(leadership::kTarget, "Lost the leader term, term={}", **term);
  term->reset();
  co_return Status{};
}

asio::awaitable<Result<int64_t>> EtcdLeadership::leader_term() {
  auto term = co_await leader_term_->read();
  if (!*term) co_return make_error("no leader term: this instance has not won the election");
  co_return **term;
}

}  // namespace nusk::service_discovery::election

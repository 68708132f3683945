#pragma once
// The "leader ready" gate over a leadership handle. Winning the term is not
// enough to act as the leader: what this instance holds in memory may be
// older than the store (another instance led meanwhile). A term becomes
// ready once the instance has read the store again for it; until then the
// term is withheld from the store's shard-adding writes, which are refused
// at once ("try again"), and from everything else that acts as the leader.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "components/nusk_service_discovery/election/leadership.hpp"

namespace nusk::service_discovery::election {

class LeaderReady final : public Leadership {
 public:
  explicit LeaderReady(std::shared_ptr<Leadership> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<Status> start_campaign(int64_t ttl_seconds) override {
    return inner_->start_campaign(ttl_seconds);
  }
  boost::asio::awaitable<Status> stop_campaign() override {
    ready_.store(kNone, std::memory_order_release);
    return inner_->stop_campaign();
  }
  // The held term once it is ready; fails at once otherwise.
  boost::asio::awaitable<Result<int64_t>> leader_term() override {
    Result<int64_t> held = co_await inner_->leader_term();
    if (!held) co_return held;
    if (*held != ready_.load(std::memory_order_acquire))
      co_return make_error("leader term " + std::to_string(*held) +
                           " is not ready: the store is being read again, try again");
    co_return held;
  }
  // The term held now, ready or not.
  boost::asio::awaitable<Result<int64_t>> held_term() { return inner_->leader_term(); }

  // The store was read again for `term` (read after it was won).
  void set_ready(int64_t term) { ready_.store(term, std::memory_order_release); }
  std::optional<int64_t> ready_term() const {
    int64_t t = ready_.load(std::memory_order_acquire);
    if (t == kNone) return std::nullopt;
    return t;
  }

 private:
  // A term is a lease id, never 0.
  static constexpr int64_t kNone = 0;
  std::shared_ptr<Leadership> inner_;
  std::atomic<int64_t> ready_{kNone};
};

}  // namespace nusk::service_discovery::election

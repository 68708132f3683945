#pragma once
// A leadership handle for tests: the term is whatever the test sets, and the
// campaign calls are counted and succeed unless told otherwise.

#include <optional>

#include "components/nusk_service_discovery/election/leadership.hpp"

namespace nusk::service_discovery::election {

class FakeLeadership : public Leadership {
 public:
  // The term leader_term() reports; none makes it fail as without a lease.
  std::optional<int64_t> term = 77;
  // What start_campaign() returns.
  Status start_result;
  int starts = 0;
  int stops = 0;

  boost::asio::awaitable<Status> start_campaign(int64_t) override {
    ++starts;
    co_return start_result;
  }
  boost::asio::awaitable<Status> stop_campaign() override {
    ++stops;
    co_return Status{};
  }
  boost::asio::awaitable<Result<int64_t>> leader_term() override {
    if (!term) co_return make_error("no leader term held");
    co_return *term;
  }
};

}  // namespace nusk::service_discovery::election

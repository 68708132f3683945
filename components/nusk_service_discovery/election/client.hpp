#pragma once
// This process's side of the leader election.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/base/error.hpp"

namespace nusk::service_discovery::election {

class ElectionClient {
 public:
  virtual ~ElectionClient() = default;
  // Awaited by a step that finds this process leading on a valid lease, with
  // that lease's id, before the step keeps the lease alive.
  using OnLeading = std::function<boost::asio::awaitable<void>(int64_t lease_id)>;

  // One campaign step with leases of `ttl_seconds`: the lease id when this
  // step elected this process; none when a step that found it already
  // leading has ended its keep-alive. `on_leading` may be empty.
  virtual boost::asio::awaitable<Result<std::optional<int64_t>>> campaign(int64_t ttl_seconds,
                                                                          OnLeading on_leading) = 0;
  boost::asio::awaitable<Result<std::optional<int64_t>>> campaign(int64_t ttl_seconds) {
    return campaign(ttl_seconds, OnLeading{});
  }
  // Whether etcd names this process, under its current valid lease, leader.
  virtual boost::asio::awaitable<Result<bool>> is_leader() = 0;
  // Gives up the leadership and the lease.
  virtual boost::asio::awaitable<Status> resign() = 0;
};

}  // namespace nusk::service_discovery::election

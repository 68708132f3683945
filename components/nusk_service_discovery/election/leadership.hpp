#pragma once
// The leader-election handle. The metadata store stamps the current leader
// term into the shard rows it inserts; the service reads it through the
// "leader ready" gate (leader_ready.hpp), which withholds a won term until the
// store has been read again for it. Copies of a handle (shared pointers) see
// the same term.

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "platform/base/error.hpp"

namespace nusk::service_discovery::election {

class Leadership {
 public:
  virtual ~Leadership() = default;

  // Starts the campaign with leases of `ttl_seconds`; called once at start-up.
  virtual boost::asio::awaitable<Status> start_campaign(int64_t ttl_seconds) = 0;
  // Cancels the campaign, resigns and clears the term.
  virtual boost::asio::awaitable<Status> stop_campaign() = 0;
  // The current leader term (the lease id of the won campaign); fails at once,
  // without waiting, when none is held.
  virtual boost::asio::awaitable<Result<int64_t>> leader_term() = 0;
};

}  // namespace nusk::service_discovery::election

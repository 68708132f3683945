#pragma once
// Registration of this process among its peers and the watched set of peer
// names.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/runtime/rwlock.hpp"

namespace nusk::service_discovery::discovery {

struct AllPeers {
  std::vector<std::string> peers;
  // The election's current leader, when it is one of `peers`.
  std::optional<std::string> leader;
};

class DiscoveryClient {
 public:
  virtual ~DiscoveryClient() = default;
  // Registers `addr` with `info` and starts following the peers.
  // (`register` itself is a reserved word.)
  virtual boost::asio::awaitable<Status> register_(std::string addr, std::string info) = 0;
  virtual boost::asio::awaitable<Status> deregister(std::string addr) = 0;
  virtual boost::asio::awaitable<Result<AllPeers>> get_all_peers() = 0;
  virtual boost::asio::awaitable<Status> stop_watch() = 0;
};

// How the server holds its discovery client.
using SharedDiscoveryClient = std::shared_ptr<rt::RwLock<std::unique_ptr<DiscoveryClient>>>;

}  // namespace nusk::service_discovery::discovery

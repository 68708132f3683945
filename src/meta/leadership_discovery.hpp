#pragma once
// Start-up of leader election and service discovery: one etcd client for the
// process, the campaign started in the background, and this process
// registered among its peers.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <string_view>

#include "components/nusk_service_discovery/discovery/client.hpp"
#include "components/nusk_service_discovery/election/etcd_leadership.hpp"
#include "platform/base/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::meta {

inline constexpr std::string_view kElectionName = "/nusk/metaservice/election";
inline constexpr std::string_view kRegistryPrefix = "/nusk/metaservice/registry/";
inline constexpr int64_t kCampaignTtlSeconds = 10;

struct LeadershipAndDiscovery {
  service_discovery::election::EtcdLeadership leadership;
  service_discovery::discovery::SharedDiscoveryClient discovery;
};

// Where the etcd connection and the background tasks live, and the time
// that paces the campaign and the leases (required). By default the
// connection goes to the io_context that runs the caller, and the tasks to
// the caller's executor.
struct LeadershipOptions {
  boost::asio::io_context* io = nullptr;
  std::optional<rt::Executor> executor;
  rt::TimeRef time;
};

// Connects to etcd at `kx_addr`, starts the campaign (leases of 10 s) under
// the election value of `advertise_addr` and registers `advertise_addr` as
// configured with an empty info text.
boost::asio::awaitable<Result<LeadershipAndDiscovery>> build_leadership_and_discovery(
    std::string_view advertise_addr, std::string_view kx_addr, LeadershipOptions options = {});

}  // namespace nusk::meta

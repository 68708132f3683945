/*
 * Brings up the meta service's etcd side in a fixed sequence: settle the executor and io_context,
 * connect, derive the election value, start the campaign, then register. The election and
 * discovery clients share the one connection made here. A step that fails ends the coroutine with
 * its error, so the registry key is written only once the address has passed as an election value
 * and the campaign has started.
 */
#include "src/meta/leadership_discovery.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "components/nusk_service_discovery/discovery/etcd_client.hpp"
#include "components/nusk_service_discovery/election/etcd_client.hpp"
#include "platform/etcd/client.hpp"
#include "platform/log/log.hpp"
#include "src/common/server_util.hpp"
#include "src/meta/service_deps.hpp"

namespace nusk::meta {

namespace asio = boost::asio;
namespace sd = service_discovery;

namespace {

// target() matches the exact wrapped type only, so a strand or thread pool executor gives null
// here. A caller on such an executor has to set options.io.
asio::io_context* io_context_of(const rt::Executor& ex) {
  auto* io = ex.target<asio::io_context::executor_type>();
  return io ? &io->context() : nullptr;
}
}  // namespace

asio::awaitable<Result<LeadershipAndDiscovery>> build_leadership_and_discovery(
    std::string_view advertise_addr, std::string_view kx_addr, LeadershipOptions options) {
  rt::Executor ex = options.executor ? *options.executor : rt::Executor(co_await asio::this_coro::executor);
  asio::io_context* io = options.io ? options.io : io_context_of(ex);
  if (!io) co_return make_error("build_leadership_and_discovery: no io_context for the etcd connection");
  if (!options.time) co_return make_error("build_leadership_and_discovery: no time source");

  auto client = co_await platform::etcd::Client::connect(*io, kx_addr);
  if (!client) co_return std::unexpected(client.error());

  // Checked before anything is written, so a refused address leaves neither a campaign nor a
  // registry key behind.
  auto value = common::server_util::get_valid_leader_value(advertise_addr);
  if (!value)
    co_return std::unexpected(value.error().context(
        fmt::format("Failed to parse meta service advertise address as election leader key, address={}",
                    advertise_addr)));
  NUSK_INFO(kServerTarget, "Meta service leadership start, kx_addr={} prefix={} value={}", kx_addr,
            kElectionName, *value);

  auto slot = std::make_shared<rt::RwLock<sd::election::EtcdElectionClient::LeaseSlot>>();
  auto election = std::make_shared<sd::election::EtcdElectionClient>(*value, std::string(kElectionName), slot,
                                                                     *client, options.time);
  // The campaign loop runs on the etcd connection's own thread, so that its
  // requests need no hop to the connection. It never holds that thread: a
  // Campaign that waits at the server for its election is a suspended call
  // like any other, and the connection serves the other requests meanwhile.
  sd::election::EtcdLeadership leadership(election, io->get_executor(), options.time);
  // Does not wait for the election to be won: a standby gets past this point while another
  // instance leads, and is registered all the same.
  if (auto r = co_await leadership.start_campaign(kCampaignTtlSeconds); !r)
    co_return std::unexpected(r.error());

  std::unique_ptr<sd::discovery::DiscoveryClient> discovery =
      std::make_unique<sd::discovery::EtcdDiscoveryClient>(std::string(kRegistryPrefix), *client, ex);
  if (auto r = co_await discovery->register_(std::string(advertise_addr), ""); !r)
    co_return std::unexpected(r.error());
  co_return LeadershipAndDiscovery{
      std::move(leadership),
      std::make_shared<rt::RwLock<std::unique_ptr<sd::discovery::DiscoveryClient>>>(std::move(discovery))};
}

}  // namespace nusk::meta

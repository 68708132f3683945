#pragma once
// Discovery over etcd: the registry key of a process is the prefix followed
// by its address (no lease), and a watch over the prefix keeps the peer set
// up to date.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "components/nusk_service_discovery/discovery/client.hpp"
#include "components/nusk_service_discovery/shared_etcd_client.hpp"
#include "platform/runtime/task.hpp"

namespace nusk::service_discovery::discovery {

inline constexpr std::string_view kTarget = "nusk_service_discovery::discovery::etcd_client";

// The election whose leader get_all_peers reports.
inline constexpr std::string_view kElectionName = "/nusk/metaservice/election";

class EtcdDiscoveryClient final : public DiscoveryClient {
 public:
  // The watch task runs on `executor`; get_all_peers reports the leader of
  // `election_name`.
  EtcdDiscoveryClient(std::string prefix, SharedEtcdClient client, rt::Executor executor,
                      std::string election_name = std::string(kElectionName));

  boost::asio::awaitable<Status> register_(std::string addr, std::string info) override;
  boost::asio::awaitable<Status> deregister(std::string addr) override;
  boost::asio::awaitable<Result<AllPeers>> get_all_peers() override;
  boost::asio::awaitable<Status> stop_watch() override;

  using PeerSet = std::set<std::string>;

 private:
  boost::asio::awaitable<Status> fetch_existing_nodes(int64_t& revision);
  boost::asio::awaitable<Status> start_watch(int64_t start_revision);
  static boost::asio::awaitable<void> run_watch(platform::etcd::WatchStream stream, std::string prefix,
                                                std::shared_ptr<rt::RwLock<PeerSet>> peers, int64_t watch_id);

  std::string prefix_;
  std::string election_name_;
  SharedEtcdClient client_;
  rt::Executor executor_;
  std::shared_ptr<rt::RwLock<std::optional<rt::TaskHandle<void>>>> watch_task_;
  std::shared_ptr<rt::RwLock<PeerSet>> peers_;
  std::optional<platform::etcd::Watcher> watcher_;
  bool registered_ = false;
  // The revision of the registry key that register_ wrote.
  int64_t put_revision_ = 0;
};

}  // namespace nusk::service_discovery::discovery

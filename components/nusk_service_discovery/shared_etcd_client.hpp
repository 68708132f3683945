#pragma once
// The one etcd client of the process, shared by the election client, its
// leases and the discovery client. The client runs each request as its own
// stream on one connection, so holders never wait for each other: a Campaign
// that waits at the server for its election keeps nobody out.

#include <memory>

#include "platform/etcd/client.hpp"

namespace nusk::service_discovery {

using SharedEtcdClient = std::shared_ptr<platform::etcd::Client>;

}  // namespace nusk::service_discovery

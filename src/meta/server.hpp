#pragma once
// The server object of the meta service: built once by the process entry,
// started with the receiving end of the shutdown channel, and stopped after
// the shutdown signal was sent. It owns the database pools, leadership and
// discovery, the service core with every manager, the optional status port
// and the gRPC serving task.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "src/common/connection_pool.hpp"
#include "src/common/server_util.hpp"
#include "src/config/config.hpp"
#include "src/meta/leadership_discovery.hpp"
#include "src/meta/service/core.hpp"
#include "src/meta/service_deps.hpp"
#include "src/status_server/status_server.hpp"

namespace nusk::meta {

class MetaServiceServer {
 public:
  // Builds the whole service from the configuration: first the gRPC and
  // status ports are bound (a port that is taken, or an `addr` that is no
  // socket address, fails here, before anything is announced in etcd), then
  // the database pools, the table bootstrap, leadership and discovery, the
  // dependency set, the core with its managers (their tasks run from here
  // on) and the status server when `status_addr` is set. A failure here
  // makes the service unusable: what was set up outside the process is
  // undone and the process entry reports the error and ends.
  static rt::awaitable<Result<std::unique_ptr<MetaServiceServer>>> create(config::MetaServiceConfig config);

  // Restores the service and starts serving on the port that create bound
  // (connections made meanwhile wait in its backlog); `shutdown` is the
  // signal of the serving task (its value, or its sender being destroyed,
  // starts the graceful shutdown). On an error the receiver is destroyed
  // unused and the service is taken down: the managers stopped, the
  // campaign stopped and the registration (a key without a lease, which
  // would otherwise stay behind) removed. The object is spent then.
  rt::awaitable<Status> start(rt::OneshotReceiver<> shutdown);

  // The stop sequence, called after the shutdown signal was sent: waits for
  // the serving task, stops the status port and the core, then the
  // campaign, the registration and the pools. A failing step is logged and
  // the rest still runs; the first error is returned. The object is spent
  // afterwards.
  rt::awaitable<Status> stop();

  const config::MetaServiceConfig& config() const { return *deps_.config; }
  const ServiceDeps& deps() const { return deps_; }
  const service::MetaServiceCoreRef& core() const { return core_; }
  // Where the gRPC service listens, once started.
  std::optional<boost::asio::ip::tcp::endpoint> grpc_endpoint() const { return grpc_endpoint_; }
  // Where the status port listens, when it runs.
  std::optional<boost::asio::ip::tcp::endpoint> status_endpoint() const;

 private:
  MetaServiceServer(ServiceDeps deps, common::connection_pool::ZemraConnectionPool pool,
                    service_discovery::discovery::SharedDiscoveryClient discovery,
                    service::MetaServiceCoreRef core)
      : deps_(std::move(deps)),
        pool_(std::move(pool)),
        discovery_(std::move(discovery)),
        core_(std::move(core)) {}

  // Starts the status port on `listener`, bound to `addr` (none: not
  // configured).
  Status build_status_server(std::optional<common::server_util::SocketAddr> addr,
                             std::optional<boost::asio::ip::tcp::acceptor> listener);
  // Everything after the gRPC server, in the stop order; the first error.
  rt::awaitable<Status> stop_service();
  // After a failed construction or start.
  rt::awaitable<void> take_down();

  ServiceDeps deps_;
  common::connection_pool::ZemraConnectionPool pool_;
  service_discovery::discovery::SharedDiscoveryClient discovery_;
  service::MetaServiceCoreRef core_;
  // The serving task, spawned by start and awaited by stop.
  std::optional<rt::TaskHandle<Status>> serve_task_;
  std::optional<boost::asio::ip::tcp::endpoint> grpc_endpoint_;
  // The gRPC port, bound while the server is built and served from start.
  common::server_util::SocketAddr grpc_addr_;
  std::optional<boost::asio::ip::tcp::acceptor> grpc_listener_;
  // The status port, when `status_addr` is set.
  std::unique_ptr<status_server::StatusServer> status_server_;
  bool spent_ = false;
};

// The listen address of the status port for `status_addr`: none when it is
// empty; the text after a leading "http://", otherwise 127.0.0.1:8501. An
// address that is not a socket address is an error.
Result<std::optional<common::server_util::SocketAddr>> status_listen_addr(std::string_view status_addr);

}  // namespace nusk::meta

#pragma once
// The server object of the meta service: built once by the process entry,
// started with the receiving end of the shutdown channel, and stopped after
// the shutdown signal was sent.

#include <memory>
#include <optional>

#include "platform/base/error.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"
#include "src/common/connection_pool.hpp"
#include "src/config/config.hpp"
#include "src/meta/leadership_discovery.hpp"
#include "src/meta/service_deps.hpp"
#include "src/status_server/status_server.hpp"

namespace nusk::meta {

class MetaServiceServer {
 public:
  // Builds the service from the configuration: the database pools, the
  // table bootstrap, leadership and discovery, and the dependency set
  // (executor, time, store, leadership, node client factories) that
  // everything below is handed. A failure here makes the service unusable;
  // the process entry reports it and ends.
  static rt::awaitable<Result<std::unique_ptr<MetaServiceServer>>> create(config::MetaServiceConfig config);

  // Starts the service; `shutdown` is the signal of the serving task (its
  // value, or its sender being destroyed, starts the graceful shutdown). On
  // an error the receiver is destroyed unused, and what construction set up
  // outside the process is undone: the campaign is stopped and the
  // registration (a key without a lease, which would otherwise stay behind)
  // is removed; a failure of that clean-up is logged.
  rt::awaitable<Status> start(rt::OneshotReceiver<> shutdown);

  // The stop sequence, called after the shutdown signal was sent: waits for
  // the serving task and stops the rest. The object is spent afterwards.
  rt::awaitable<Status> stop();

  const config::MetaServiceConfig& config() const { return *deps_.config; }
  const ServiceDeps& deps() const { return deps_; }

 private:
  MetaServiceServer(ServiceDeps deps, common::connection_pool::ZemraConnectionPool pool,
                    service_discovery::discovery::SharedDiscoveryClient discovery)
      : deps_(std::move(deps)), pool_(std::move(pool)), discovery_(std::move(discovery)) {}

  // Stops the campaign and deregisters, logging what fails.
  rt::awaitable<void> undo_registration();

  ServiceDeps deps_;
  common::connection_pool::ZemraConnectionPool pool_;
  service_discovery::discovery::SharedDiscoveryClient discovery_;
  // The serving task, spawned by start and awaited by stop.
  std::optional<rt::TaskHandle<Status>> serve_task_;
  // The status port, when `status_addr` is set.
  std::unique_ptr<status_server::StatusServer> status_server_;
};

}  // namespace nusk::meta

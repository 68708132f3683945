#pragma once
// The one set of dependencies of the service, built by the server object and
// handed down: nothing below it reaches for a global runtime or clock, makes
// its own store or opens node connections by itself. Tests build the same
// set from fakes (in-memory store, fake leadership, scripted node clients,
// a manual time and a test io_context).

#include <memory>
#include <string_view>

#include "components/nusk_grpc/clients/reader_node_client.hpp"
#include "components/nusk_service_discovery/election/leader_ready.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "src/config/config.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/worker/worker_node_client.hpp"

namespace nusk::meta {

// The server object's log target. The handlers below it (the service core,
// the import methods) and the start of election and discovery log their
// lines under it too.
inline constexpr std::string_view kServerTarget = "nusk::meta::server";

struct ServiceDeps {
  // Where the service's tasks run, and the runtime behind it (the gRPC
  // server spreads its connections over the runtime's contexts; none in
  // tests that serve nothing).
  rt::Executor executor;
  rt::Runtime* runtime = nullptr;
  rt::TimeRef time;
  std::shared_ptr<const config::MetaServiceConfig> config;
  std::shared_ptr<store::MetaStore> store;
  // The gated handle (the store's too): a term is ready once the store was
  // read again for it.
  std::shared_ptr<service_discovery::election::LeaderReady> leadership;
  std::shared_ptr<worker::WorkerClientFactory> workers;
  std::shared_ptr<grpc::reader::ReaderClientFactory> readers;
};

}  // namespace nusk::meta

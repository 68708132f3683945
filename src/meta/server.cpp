#include "src/meta/server.hpp"

#include "components/nusk_grpc/service/meta_grpc_server.hpp"
#include "platform/log/log.hpp"
#include "platform/base/co_try.hpp"
#include "platform/mysql/options.hpp"
#include "src/common/initial_metric.hpp"
#include "src/common/server_util.hpp"
#include "src/meta/store/bootstrap.hpp"

namespace nusk::meta {

namespace {
constexpr std::string_view kTarget = "nusk::meta::server";

// The gRPC serving task: serves until the shutdown signal, then drains.
rt::awaitable<Status> serve(std::unique_ptr<grpc::MetaGrpcServer> server, rt::OneshotReceiver<> shutdown) {
  co_await server->serve(std::move(shutdown));
  co_return Status{};
}
}  // namespace

rt::awaitable<Result<std::unique_ptr<MetaServiceServer>>> MetaServiceServer::create(
    config::MetaServiceConfig config) {
  std::string servers;
  for (const auto& url : config.zemra_servers) {
    if (!servers.empty()) servers += ',';
    servers += mysql::redact_url(url);  // never a password in the log
  }
  NUSK_INFO(kTarget, "connect to zemra={}", servers);
  auto pool = common::connection_pool::ZemraConnectionPool::create(config);
  if (!pool) co_return std::unexpected(std::move(pool).error());

  // g++ 12 destroys temporaries of a co_await expression (here the default
  // arguments) twice: each call is made in a statement of its own.
  auto bootstrapping = store::Bootstrap::ensure_bootstrapped(*pool, std::string(store::kDatabase));
  auto bootstrapped = co_await std::move(bootstrapping);
  if (!bootstrapped) co_return std::unexpected(std::move(bootstrapped).error().context("Failed to bootstrap"));

  LeadershipOptions options;
  auto building = build_leadership_and_discovery(config.advertise_addr, config.kx_addr, std::move(options));
  auto ld = co_await std::move(building);
  if (!ld)
    co_return std::unexpected(
        std::move(ld).error().context("Failed to build service discovery and leadership"));

  // The store holds its own copy of the leadership handle; copies share the
  // published term.
  auto leadership = std::make_shared<service_discovery::election::EtcdLeadership>(ld->leadership);
  auto meta_store = std::make_shared<store::MetaStoreImplZemra>(*pool, std::move(leadership));
  co_return std::unique_ptr<MetaServiceServer>(
      new MetaServiceServer(std::move(config), std::move(*pool), std::move(*ld), std::move(meta_store)));
}

rt::awaitable<Status> MetaServiceServer::start(rt::OneshotReceiver<> shutdown) {
  NUSK_INFO(kTarget, "Meta service is starting...");
  NUSK_INFO(kTarget, "Meta service started successfully");
  auto addr = common::server_util::grpc_listen_addr(config_.addr);
  if (!addr) co_return std::unexpected(std::move(addr).error());
  NUSK_INFO(kTarget, "Starting MetaServiceServer grpc server at {}", addr->to_string());
  common::server_util::initial_metric();
  // Bound here, not in the serving task, so that an address that cannot be
  // bound fails the start instead of passing for a running server. The
  // interface's default answers stand in until the handlers are in place.
  rt::Runtime* runtime = rt::Runtime::global();
  if (!runtime) co_return make_error("no runtime to serve the grpc service on");
  auto server = grpc::MetaGrpcServer::bind(*runtime, common::server_util::to_endpoint(*addr), std::make_shared<grpc::MetaService>());
  if (!server) co_return std::unexpected(std::move(server).error());
  serve_task_ = rt::spawn(serve(std::move(*server), std::move(shutdown)));
  co_return Status{};
}

rt::awaitable<Status> MetaServiceServer::stop() {
  NUSK_INFO(kTarget, "MetaServiceServer is stopping...");
  NUSK_INFO(kTarget, "Grpc server is stopping...");
  if (serve_task_) {
    auto done = co_await serve_task_->join();
    serve_task_.reset();
    if (!done)
      NUSK_WARN(kTarget, "Grpc server stopped with err={}", done.error().what);
    else if (!*done)
      NUSK_WARN(kTarget, "Grpc server stopped with err={}", done->error().chain());
    else
      NUSK_INFO(kTarget, "Grpc server stopped successfully");
  }
  NUSK_INFO(kTarget, "StatusService stopped successfully");
  NUSK_INFO(kTarget, "MetaService stopped successfully");

  NUSK_CO_AWAIT_CHECK(leadership_.stop_campaign());
  {
    auto discovery = co_await discovery_->write();
    NUSK_CO_AWAIT_CHECK((*discovery)->deregister(config_.advertise_addr));
  }
  NUSK_INFO(kTarget, "Service discovery deregistered successfully");

  co_await pool_.stop();
  NUSK_INFO(kTarget, "Zemra connection pools stopped successfully");
  NUSK_INFO(kTarget, "MetaServiceServer stopped successfully...");
  co_return Status{};
}

}  // namespace nusk::meta

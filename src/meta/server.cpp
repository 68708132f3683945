#include "src/meta/server.hpp"

#include <filesystem>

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
// ---- status port
// Listens on `addr` ("http://ip:port" or "ip:port"); heap dumps go under the
// executable's directory. The operator command gets the service core once
// the core exists; until then it answers that it needs one.
Result<std::unique_ptr<status_server::StatusServer>> start_status_server(std::string_view addr,
                                                                         rt::Runtime& runtime) {
  while (addr.starts_with("http://")) addr.remove_prefix(7);
  auto parsed = common::server_util::parse_socket_addr(addr);
  if (!parsed) return std::unexpected(std::move(parsed).error().context("invalid status_addr"));
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(parsed->ip_string(), ec);
  if (ec) return make_error("invalid status_addr: " + ec.message());
  std::error_code fec;
  auto dir = std::filesystem::read_symlink("/proc/self/exe", fec).parent_path().string();
  auto server = std::make_unique<status_server::StatusServer>(dir, nullptr, runtime, rt::TimeSource::system());
  auto started = server->start(boost::asio::ip::tcp::endpoint(ip, parsed->port));
  if (!started) return std::unexpected(std::move(started).error());
  return server;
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

  // The composition root: the process's real time, handed to all below.
  rt::TimeRef time = rt::TimeSource::system();
  LeadershipOptions options;
  options.time = time;
  auto building = build_leadership_and_discovery(config.advertise_addr, config.kx_addr, std::move(options));
  auto ld = co_await std::move(building);
  if (!ld)
    co_return std::unexpected(
        std::move(ld).error().context("Failed to build service discovery and leadership"));

  // The store holds its own copy of the leadership handle; copies share the
  // published term.
  auto leadership = std::make_shared<service_discovery::election::EtcdLeadership>(ld->leadership);
  auto meta_store = std::make_shared<store::MetaStoreImplZemra>(*pool, std::move(leadership), time);
  co_return std::unique_ptr<MetaServiceServer>(
      new MetaServiceServer(std::move(config), std::move(*pool), std::move(*ld), std::move(meta_store)));
}

rt::awaitable<Status> MetaServiceServer::start(rt::OneshotReceiver<> shutdown) {
  NUSK_INFO(kTarget, "Meta service is starting...");
  NUSK_INFO(kTarget, "Meta service started successfully");
  auto addr = grpc::grpc_listen_addr(config_.addr);
  if (!addr) co_return std::unexpected(std::move(addr).error());
  NUSK_INFO(kTarget, "Starting MetaServiceServer grpc server at {}", addr->to_string());
  common::server_util::initial_metric();
  // Bound here, not in the serving task, so that an address that cannot be
  // bound fails the start instead of passing for a running server. The
  // interface's default answers stand in until the handlers are in place.
  rt::Runtime* runtime = rt::Runtime::global();
  if (!runtime) co_return make_error("no runtime to serve the grpc service on");
  auto server = grpc::MetaGrpcServer::bind(*runtime, *addr, std::make_shared<grpc::MetaService>());
  if (!server) co_return std::unexpected(std::move(server).error());
  serve_task_ = rt::spawn(serve(std::move(*server), std::move(shutdown)));

  // ---- status port
  if (!config_.status_addr.empty()) {
    auto status = start_status_server(config_.status_addr, *runtime);
    if (!status) co_return std::unexpected(std::move(status).error());
    status_server_ = std::move(*status);
  }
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
  // ---- status port: signals the drain, does not wait for it
  if (status_server_) status_server_->stop();
  status_server_.reset();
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

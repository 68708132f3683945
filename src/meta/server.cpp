#include "src/meta/server.hpp"

#include <filesystem>

#include "components/nusk_grpc/service/meta_grpc_server.hpp"
#include "platform/base/co_try.hpp"
#include "platform/http2/server.hpp"
#include "platform/log/log.hpp"
#include "platform/mysql/options.hpp"
#include "platform/toml/toml.hpp"
#include "src/common/initial_metric.hpp"
#include "src/common/server_util.hpp"
#include "src/meta/service/grpc_impl.hpp"
#include "src/meta/store/bootstrap.hpp"

namespace nusk::meta {

namespace {
constexpr std::string_view kStatusDefault = "127.0.0.1:8501";

// The gRPC serving task: serves until the shutdown signal, then drains.
rt::awaitable<Status> serve(std::unique_ptr<grpc::MetaGrpcServer> server, rt::OneshotReceiver<> shutdown) {
  co_await server->serve(std::move(shutdown));
  co_return Status{};
}

// The directory of the running executable, where heap dumps go.
std::optional<std::string> executable_dir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path().string();
}
}  // namespace

Result<std::optional<common::server_util::SocketAddr>> status_listen_addr(std::string_view status_addr) {
  if (status_addr.empty()) return std::nullopt;
  std::string_view text = status_addr.starts_with("http://") ? status_addr.substr(7) : kStatusDefault;
  auto parsed = common::server_util::parse_socket_addr(text);
  if (!parsed)
    return std::unexpected(std::move(parsed).error().context(
        fmt::format("invalid status_addr \"{}\": the status port cannot listen there", status_addr)));
  return *parsed;
}

rt::awaitable<Result<std::unique_ptr<MetaServiceServer>>> MetaServiceServer::create(
    config::MetaServiceConfig config) {
  std::string servers;
  for (const auto& url : config.zemra_servers) {
    if (!servers.empty()) servers += ',';
    servers += mysql::redact_url(url);  // never a password in the log
  }
  NUSK_INFO(kServerTarget, "connect to zemra={}", servers);
  // Checked before anything is set up: a status port that can never listen
  // is a configuration error, not a service without its status port.
  auto status_addr = status_listen_addr(config.status_addr);
  if (!status_addr) co_return std::unexpected(std::move(status_addr).error());
  auto grpc_addr = common::server_util::grpc_listen_addr(config.addr);
  if (!grpc_addr)
    co_return make_error(
        fmt::format("{} (addr = {})", grpc_addr.error().message(), toml::quote(config.addr)));

  // Both ports are taken before this process campaigns or registers: a copy
  // started twice with one configuration fails here, and leaves the running
  // instance's registration and term alone.
  rt::Runtime* runtime = rt::Runtime::global();
  if (!runtime) co_return make_error("no runtime to run the service on");
  auto grpc_listener =
      platform::http2::listen_on(runtime->context(0), common::server_util::to_endpoint(*grpc_addr));
  if (!grpc_listener) co_return std::unexpected(std::move(grpc_listener).error());
  std::optional<boost::asio::ip::tcp::acceptor> status_listener;
  if (*status_addr) {
    auto listening =
        platform::http2::listen_on(runtime->context(0), common::server_util::to_endpoint(**status_addr));
    if (!listening)
      co_return std::unexpected(std::move(listening).error().context("Failed to start status server at " +
                                                                     (*status_addr)->to_string()));
    status_listener.emplace(std::move(*listening));
  }

  auto pool = common::connection_pool::ZemraConnectionPool::create(config);
  if (!pool) co_return std::unexpected(std::move(pool).error());

  // g++ 12 destroys temporaries of a co_await expression (here the default
  // arguments) twice: each call is made in a statement of its own.
  auto bootstrapping = store::Bootstrap::ensure_bootstrapped(*pool, std::string(store::kDatabase));
  auto bootstrapped = co_await std::move(bootstrapping);
  if (!bootstrapped)
    co_return std::unexpected(std::move(bootstrapped).error().context("Failed to bootstrap"));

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
  // The store and the service see the term through the "leader ready" gate:
  // a term won is withheld until the store has been read again for it.
  auto leadership = std::make_shared<service_discovery::election::LeaderReady>(
      std::make_shared<service_discovery::election::EtcdLeadership>(std::move(ld->leadership)));
  ServiceDeps deps;
  deps.runtime = runtime;
  deps.executor = deps.runtime->executor();
  deps.time = time;
  deps.config = std::make_shared<const config::MetaServiceConfig>(std::move(config));
  deps.store = std::make_shared<store::MetaStoreImplZemra>(*pool, leadership, time);
  deps.leadership = std::move(leadership);
  worker::NodeClientOptions worker_calls;
  worker_calls.call_timeout = worker::kWorkerCallTimeout;
  deps.workers =
      std::make_shared<worker::GrpcWorkerClientFactory>(grpc::round_robin(*deps.runtime), worker_calls);
  deps.readers = std::make_shared<grpc::reader::GrpcReaderClientFactory>(grpc::round_robin(*deps.runtime));

  service::MetaServiceCoreRef core = service::build_core(deps);
  std::unique_ptr<MetaServiceServer> server(
      new MetaServiceServer(std::move(deps), std::move(*pool), std::move(ld->discovery), std::move(core)));
  server->grpc_addr_ = *grpc_addr;
  server->grpc_listener_.emplace(std::move(*grpc_listener));

  if (Status st = server->build_status_server(*status_addr, std::move(status_listener)); !st) {
    co_await server->take_down();
    co_return std::unexpected(std::move(st).error());
  }
  co_return server;
}

Status MetaServiceServer::build_status_server(std::optional<common::server_util::SocketAddr> addr,
                                              std::optional<boost::asio::ip::tcp::acceptor> listener) {
  if (!addr || !listener) {
    NUSK_INFO(kServerTarget, "build_status_server: status server is not enabled");
    return Status{};
  }
  std::optional<std::string> dir = executable_dir();
  if (!dir) return Status{};
  auto server = std::make_unique<status_server::StatusServer>(*dir, core_, *deps_.runtime, deps_.time);
  Status started = server->start(std::move(*listener));
  if (!started)
    return std::unexpected(
        std::move(started).error().context("Failed to start status server at " + addr->to_string()));
  status_server_ = std::move(server);
  // The address as it listens: a status_addr written without "http://"
  // listens on the default, which the operator should not have to guess.
  std::string where = addr->to_string();
  if (std::optional<boost::asio::ip::tcp::endpoint> bound = status_server_->bound_address())
    where = bound->address().is_v6() ? fmt::format("[{}]:{}", bound->address().to_string(), bound->port())
                                     : fmt::format("{}:{}", bound->address().to_string(), bound->port());
  NUSK_INFO(kServerTarget, "build_status_server: status server listens on {}", where);
  return Status{};
}

std::optional<boost::asio::ip::tcp::endpoint> MetaServiceServer::status_endpoint() const {
  if (!status_server_) return std::nullopt;
  return status_server_->bound_address();
}

rt::awaitable<Status> MetaServiceServer::start(rt::OneshotReceiver<> shutdown) {
  NUSK_INFO(kServerTarget, "Meta service is starting...");
  Status core_started = co_await core_->start();
  if (!core_started) {
    NUSK_INFO(kServerTarget, "Meta service start err={}", core_started.error().message());
    co_await take_down();
    co_return core_started;
  }
  NUSK_INFO(kServerTarget, "Meta service started successfully");
  if (!grpc_listener_) {
    co_await take_down();
    co_return make_error("the gRPC port is not bound: the server was started already");
  }
  NUSK_INFO(kServerTarget, "Starting MetaServiceServer grpc server at {}", grpc_addr_.to_string());
  common::server_util::initial_metric();
  // The port was bound when the server was built, before the campaign and
  // the registration; serving starts on it here.
  auto impl = std::make_shared<service::MetaServiceGrpcImpl>(config(), core_);
  auto server =
      grpc::MetaGrpcServer::on_listener(*deps_.runtime, std::move(*grpc_listener_), std::move(impl));
  grpc_listener_.reset();
  grpc_endpoint_ = server->local_endpoint();
  serve_task_ = rt::spawn(deps_.executor, serve(std::move(server), std::move(shutdown)));
  co_return Status{};
}

rt::awaitable<void> MetaServiceServer::take_down() {
  Status st = co_await stop_service();
  if (!st)
    NUSK_ERROR(kServerTarget, "Failed start: taking the service down failed, err={}", st.error().chain());
  spent_ = true;
}

rt::awaitable<Status> MetaServiceServer::stop() {
  NUSK_INFO(kServerTarget, "MetaServiceServer is stopping...");
  if (spent_) co_return Status{};
  NUSK_INFO(kServerTarget, "Grpc server is stopping...");
  if (serve_task_) {
    auto done = co_await serve_task_->join();
    serve_task_.reset();
    if (!done)
      NUSK_WARN(kServerTarget, "Grpc server stopped with err={}", done.error().what);
    else if (!*done)
      NUSK_WARN(kServerTarget, "Grpc server stopped with err={}", done->error().chain());
    else
      NUSK_INFO(kServerTarget, "Grpc server stopped successfully");
  }
  Status st = co_await stop_service();
  spent_ = true;
  if (st) NUSK_INFO(kServerTarget, "MetaServiceServer stopped successfully...");
  co_return st;
}

rt::awaitable<Status> MetaServiceServer::stop_service() {
  if (status_server_) {
    status_server_->stop();
    co_await status_server_->wait();
    status_server_.reset();
  }
  NUSK_INFO(kServerTarget, "StatusService stopped successfully");
  co_await core_->stop();
  NUSK_INFO(kServerTarget, "MetaService stopped successfully");

  // A failed step does not keep the later ones from running: the
  // registration and the pools are released even when the campaign's stop
  // fails.
  Status first{};
  Status campaign = co_await deps_.leadership->stop_campaign();
  if (!campaign) {
    NUSK_ERROR(kServerTarget, "stop_campaign err={}", campaign.error().chain());
    first = std::move(campaign);
  }
  Status gone;
  {
    auto discovery = co_await discovery_->write();
    gone = co_await (*discovery)->deregister(config().advertise_addr);
  }
  if (gone) {
    NUSK_INFO(kServerTarget, "Service discovery deregistered successfully");
  } else {
    NUSK_ERROR(kServerTarget, "deregister {} err={}", config().advertise_addr, gone.error().chain());
    if (first) first = std::move(gone);
  }
  co_await pool_.stop();
  NUSK_INFO(kServerTarget, "Zemra connection pools stopped successfully");
  co_return first;
}

}  // namespace nusk::meta

#include "src/meta/server.hpp"

#include "components/nusk_grpc/service/meta_grpc_server.hpp"
#include "platform/log/log.hpp"
#include "src/common/initial_metric.hpp"

namespace nusk::meta {

namespace {
constexpr std::string_view kTarget = "nusk::meta::server";

// The gRPC serving task: serves until the shutdown signal, then drains.
rt::awaitable<Status> serve(std::unique_ptr<grpc::MetaGrpcServer> server, rt::OneshotReceiver<> shutdown) {
  co_await server->serve(std::move(shutdown));
  co_return Status{};
}
}  // namespace

std::unique_ptr<MetaServiceServer> MetaServiceServer::create(config::MetaServiceConfig config) {
  return std::unique_ptr<MetaServiceServer>(new MetaServiceServer(std::move(config)));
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
  co_return Status{};
}

rt::awaitable<Status> MetaServiceServer::stop() {
  if (serve_task_) {
    auto done = co_await serve_task_->join();
    serve_task_.reset();
    if (!done)
      NUSK_ERROR(kTarget, "grpc server task failed: {}", done.error().what);
    else if (!*done)
      NUSK_ERROR(kTarget, "grpc server error: {}", done->error().chain());
    else
      NUSK_INFO(kTarget, "grpc server stopped");
  }
  co_return Status{};
}

}  // namespace nusk::meta

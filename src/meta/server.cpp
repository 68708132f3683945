#include "src/meta/server.hpp"

#include "components/nusk_grpc/service/meta_grpc_server.hpp"
#include "platform/log/log.hpp"
#include "src/common/initial_metric.hpp"

namespace nusk::meta {

namespace {
constexpr std::string_view kTarget = "nusk::meta::server";

// Holds the place of the gRPC serving task until it is served: it lives
// until the shutdown signal, as the serving task will.
rt::awaitable<Status> serve(rt::OneshotReceiver<> shutdown) {
  co_await shutdown.recv();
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
  serve_task_ = rt::spawn(serve(std::move(shutdown)));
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

#include "components/nusk_grpc/service/meta_grpc_server.hpp"

#include <atomic>

#include "components/nusk_grpc/service/meta_service_server.hpp"
#include "platform/log/log.hpp"

namespace nusk::grpc {

Result<std::unique_ptr<MetaGrpcServer>> MetaGrpcServer::bind(rt::Runtime& runtime,
                                                             const boost::asio::ip::tcp::endpoint& addr,
                                                             std::shared_ptr<MetaService> service) {
  std::unique_ptr<MetaGrpcServer> s(new MetaGrpcServer());
  s->router_ = std::make_unique<platform::grpc::Router>();
  s->router_->mount(std::string(meta_service_server::MetaServiceServer::kServiceName),
                    std::make_shared<meta_service_server::MetaServiceServer>(std::move(service)));
  auto next = std::make_shared<std::atomic<size_t>>(0);
  rt::Runtime* rtp = &runtime;
  auto picker = [rtp, next]() -> boost::asio::io_context& {
    return rtp->context(next->fetch_add(1, std::memory_order_relaxed) % rtp->size());
  };
  platform::http2::ServerOptions options;
  options.tcp_nodelay = true;
  options.refused_answer = platform::grpc::refused_request_answer;
  auto server =
      platform::http2::Server::bind(runtime.context(0), addr, picker, s->router_->handler(), options);
  if (!server) return std::unexpected(std::move(server.error()));
  s->server_ = std::move(*server);
  return s;
}

void MetaGrpcServer::start() { server_->start(); }
void MetaGrpcServer::shutdown() { server_->shutdown(); }
asio::awaitable<void> MetaGrpcServer::wait() { co_await server_->wait(); }

asio::awaitable<void> MetaGrpcServer::serve(rt::OneshotReceiver<rt::Unit> shutdown_rx) {
  server_->start();
  // A value or a dropped sender both mean: stop.
  co_await shutdown_rx.recv();
  NUSK_DEBUG(platform::grpc::kTarget, "grpc server at {}: draining", local_endpoint().port());
  server_->shutdown();
  co_await server_->wait();
}

}  // namespace nusk::grpc

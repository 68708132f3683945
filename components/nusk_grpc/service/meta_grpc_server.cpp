/*
 * Wires a MetaService implementation to an HTTP/2 server through a gRPC router. Binding yields a
 * listener, the router is built around the service, and the server receives the router's handler.
 * After that, control is either serve(), which runs the whole life cycle, or separate start,
 * shutdown and wait calls in that order.
 */
#include "components/nusk_grpc/service/meta_grpc_server.hpp"

#include <atomic>

#include "components/nusk_grpc/service/meta_service_server.hpp"
#include "platform/log/log.hpp"

namespace nusk::grpc {

namespace {

// Picks contexts in turn: with three, calls get 0, 1, 2, 0. The counter is shared so copies of the
// picker continue one sequence, and relaxed order suffices because only the number matters. The
// runtime is held by plain pointer and must outlive the picker.
platform::http2::ContextPicker spread_over(rt::Runtime& runtime) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  rt::Runtime* rtp = &runtime;
  return [rtp, next]() -> boost::asio::io_context& {
    return rtp->context(next->fetch_add(1, std::memory_order_relaxed) % rtp->size());
  };
}

platform::http2::ServerOptions server_options() {
  platform::http2::ServerOptions options;
  options.tcp_nodelay = true;
  options.refused_answer = platform::grpc::refused_request_answer;
  return options;
}

std::unique_ptr<platform::grpc::Router> meta_router(std::shared_ptr<MetaService> service) {
  auto router = std::make_unique<platform::grpc::Router>();
  router->mount(std::string(meta_service_server::MetaServiceServer::kServiceName),
                std::make_shared<meta_service_server::MetaServiceServer>(std::move(service)));
  return router;
}
}  // namespace

Result<std::unique_ptr<MetaGrpcServer>> MetaGrpcServer::bind(rt::Runtime& runtime,
                                                             const boost::asio::ip::tcp::endpoint& addr,
                                                             std::shared_ptr<MetaService> service) {
  auto listener = platform::http2::listen_on(runtime.context(0), addr);
  if (!listener) return std::unexpected(std::move(listener).error());
  return on_listener(runtime, std::move(*listener), std::move(service));
}

std::unique_ptr<MetaGrpcServer> MetaGrpcServer::on_listener(rt::Runtime& runtime,
                                                            boost::asio::ip::tcp::acceptor listener,
                                                            std::shared_ptr<MetaService> service) {
  // Uses new because the private constructor is out of reach of make_unique.
  std::unique_ptr<MetaGrpcServer> s(new MetaGrpcServer());
  // Must precede the server, which takes its handler from this router.
  s->router_ = meta_router(std::move(service));
  s->server_ = platform::http2::Server::on_listener(
      runtime.context(0), std::move(listener), spread_over(runtime), s->router_->handler(), server_options());
  return s;
}

void MetaGrpcServer::start() { server_->start(); }
void MetaGrpcServer::shutdown() { server_->shutdown(); }
asio::awaitable<void> MetaGrpcServer::wait() { co_await server_->wait(); }

asio::awaitable<void> MetaGrpcServer::serve(rt::OneshotReceiver<rt::Unit> shutdown_rx) {
  server_->start();
  // A value or a dropped sender both mean: stop.
  co_await shutdown_rx.recv();
  // Logged before shutdown() begins the drain that wait() then sees through.
  NUSK_DEBUG(platform::grpc::kTarget, "grpc server at {}: draining", local_endpoint().port());
  server_->shutdown();
  co_await server_->wait();
}

}  // namespace nusk::grpc

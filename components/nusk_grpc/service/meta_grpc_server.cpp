#include "components/nusk_grpc/service/meta_grpc_server.hpp"

#include <atomic>

#include "components/nusk_grpc/service/meta_service_server.hpp"
#include "platform/log/log.hpp"

namespace nusk::grpc {

namespace {
constexpr std::string_view kLog = "nusk::platform::grpc";

boost::asio::ip::tcp::endpoint to_endpoint(const common::server_util::SocketAddr& a) {
  namespace ip = boost::asio::ip;
  if (a.is_v4()) {
    ip::address_v4::bytes_type b;
    std::copy_n(a.bytes.begin(), 4, b.begin());
    return {ip::address_v4(b), a.port};
  }
  ip::address_v6::bytes_type b;
  std::copy_n(a.bytes.begin(), 16, b.begin());
  return {ip::address_v6(b, a.zone), a.port};
}
}  // namespace

Result<common::server_util::SocketAddr> grpc_listen_addr(std::string_view addr) {
  std::string_view text = "127.0.0.1:8500";
  if (addr.starts_with("http://")) text = addr.substr(7);
  return common::server_util::parse_socket_addr(text);
}

Result<std::unique_ptr<MetaGrpcServer>> MetaGrpcServer::bind(rt::Runtime& runtime,
                                                             const common::server_util::SocketAddr& addr,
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
  auto server = platform::http2::Server::bind(runtime.context(0), to_endpoint(addr), picker,
                                              s->router_->handler(), options);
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
  NUSK_DEBUG(kLog, "grpc server at {}: draining", local_endpoint().port());
  server_->shutdown();
  co_await server_->wait();
}

}  // namespace nusk::grpc

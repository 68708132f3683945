#pragma once
// The gRPC server of the meta service: nusk.MetaService mounted on a router
// whose fallback answers every other path with the unimplemented status,
// served over cleartext HTTP/2 on the runtime's io contexts.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string_view>

#include "components/nusk_grpc/service/meta_service.hpp"
#include "platform/base/error.hpp"
#include "platform/grpc/server.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"

namespace nusk::grpc {

class MetaGrpcServer {
 public:
  // Binds the address (TCP no-delay on accepted connections); a failure to
  // bind is returned. Connections are spread over the runtime's contexts.
  static Result<std::unique_ptr<MetaGrpcServer>> bind(rt::Runtime& runtime,
                                                      const boost::asio::ip::tcp::endpoint& addr,
                                                      std::shared_ptr<MetaService> service);
  // The same on a socket already listening (platform::http2::listen_on on
  // the runtime's first context).
  static std::unique_ptr<MetaGrpcServer> on_listener(rt::Runtime& runtime,
                                                     boost::asio::ip::tcp::acceptor listener,
                                                     std::shared_ptr<MetaService> service);

  boost::asio::ip::tcp::endpoint local_endpoint() const { return server_->local_endpoint(); }

  // Serves until `shutdown` gets its value or its sender is destroyed, then
  // stops accepting, sends GOAWAY and waits for the open calls to finish.
  asio::awaitable<void> serve(rt::OneshotReceiver<rt::Unit> shutdown);

  // Starts accepting, stops, and waits for the drain: the pieces of serve()
  // for owners that signal shutdown themselves.
  void start();
  void shutdown();
  asio::awaitable<void> wait();

 private:
  MetaGrpcServer() = default;
  std::unique_ptr<platform::grpc::Router> router_;
  std::shared_ptr<platform::http2::Server> server_;
};

}  // namespace nusk::grpc

#pragma once
// The optional HTTP status port: HTTP/1.1 with keep-alive and cleartext
// HTTP/2 (prior knowledge) on one listening socket, told apart by the HTTP/2
// client preface. stop() (or destroying the object) starts a graceful drain
// and returns at once: the listener closes, HTTP/1.1 connections close after
// the request in progress, HTTP/2 connections take no new streams.
//
// The port has no authentication: it must stay on a trusted network.

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"
#include "src/status_server/core.hpp"

namespace nusk::status_server {

inline constexpr std::string_view kTarget = "nusk::status_server";

class StatusServer {
 public:
  // `profile_dir`: where periodic heap dumps get their directory (the
  // directory of the running executable). `core`: absent outside the meta
  // service, the operator command then answers 404.
  StatusServer(std::string profile_dir, StatusCoreHandle core, rt::Runtime& runtime, rt::TimeRef time);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  // Binds and starts serving; a bind failure is returned and nothing runs.
  // At most once per object.
  Status start(const boost::asio::ip::tcp::endpoint& addr);
  // The same on a socket already listening (platform::http2::listen_on on
  // the runtime's first context).
  Status start(boost::asio::ip::tcp::acceptor listener);
  std::optional<boost::asio::ip::tcp::endpoint> bound_address() const { return bound_; }

  // Signals the graceful shutdown and returns at once. Idempotent.
  void stop();

  // Completes once serving has ended (after the drain); at once when the
  // server never started.
  rt::awaitable<void> wait();

 private:
  struct Serving;
  std::string profile_dir_;
  StatusCoreHandle core_;
  rt::Runtime& runtime_;
  rt::TimeRef time_;
  std::optional<boost::asio::ip::tcp::endpoint> bound_;
  rt::OneshotSender<> shutdown_tx_;
  rt::OneshotReceiver<> shutdown_rx_;
  std::shared_ptr<Serving> serving_;
};

}  // namespace nusk::status_server

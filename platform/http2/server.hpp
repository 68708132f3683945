#pragma once
// Cleartext HTTP/2 server (prior knowledge). Every accepted connection lives
// on one io_context chosen by the picker and is driven only from its thread;
// request handlers run inline there. Answers may be handed in from any thread.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "platform/base/error.hpp"
#include "platform/http2/budget.hpp"
#include "platform/http2/types.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::platform::http2 {

class ServerConnection;

// Names one request stream of one connection. Cheap to copy, usable from any
// thread: calls made off the connection's thread are posted to it.
class StreamRef {
 public:
  StreamRef() = default;
  StreamRef(std::shared_ptr<ServerConnection> conn, int32_t id) : conn_(std::move(conn)), id_(id) {}

  // Sends the whole response. Ignored once the stream has been answered, has
  // been reset, or the connection is gone.
  void respond(Response response) const;
  // Resets the stream with the error code.
  void reset(uint32_t error_code) const;

  int32_t id() const { return id_; }
  asio::io_context::executor_type executor() const;
  // The server's budget for request memory in flight (never null).
  const std::shared_ptr<MemoryBudget>& budget() const;
  bool valid() const { return conn_ != nullptr; }

 private:
  std::shared_ptr<ServerConnection> conn_;
  int32_t id_ = 0;
};

// Receives the body of one request. Called on the connection's thread only.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual void on_data(std::string_view chunk) = 0;
  // The request body ended; the trailers the client sent, if any.
  virtual void on_end(Headers trailers) = 0;
  // The stream is gone: answered and closed, reset by the peer, or its
  // connection closed. No call follows.
  virtual void on_close(uint32_t /*error_code*/) {}
};

// Called once per request when its header block is complete. It may answer at
// once through the StreamRef; a null result discards the request body.
using RequestHandler = std::function<std::unique_ptr<StreamHandler>(StreamRef, Request&)>;

struct ServerOptions {
  bool tcp_nodelay = true;
  // Per-stream and per-connection receive windows.
  uint32_t initial_window_size = 1u << 20;
  uint32_t connection_window_size = 16u << 20;
  // SETTINGS_MAX_CONCURRENT_STREAMS announced on every connection.
  uint32_t max_concurrent_streams = 100;
  // Memory that the requests in flight on all connections may hold together
  // (their bytes and what decoding them allocates); handlers take from it
  // through StreamRef::budget().
  size_t request_memory_budget = size_t{512} << 20;
  // The clock of the bounds below (the system's when null).
  rt::TimeRef time;
  // A connection that has not sent its connection preface and SETTINGS
  // within this bound is closed: idle sockets must not hold descriptors.
  rt::Duration handshake_timeout = std::chrono::seconds(20);
  // After an accept error other than a connection that failed while being
  // accepted (out of descriptors, out of memory), accepting pauses so long.
  rt::Duration accept_pause = std::chrono::seconds(1);
  // After shutdown() the open streams get so long to finish; then the
  // connections still open are closed and their streams with them.
  rt::Duration drain_timeout = std::chrono::seconds(10);
  // The compressed bytes one header block (HEADERS and its CONTINUATION
  // frames) may carry. A larger one ends the connection with GOAWAY
  // ENHANCE_YOUR_CALM: the header compression state cannot be kept without
  // decoding the whole block. The request of a new stream whose block it
  // was is answered first (refused_answer), and the GOAWAY counts that
  // stream as processed: a client then reports the answer instead of
  // retrying the request on another connection, where it would be refused
  // again.
  size_t max_header_block = 32 * 1024;
  // What one header list (a request's header block, or its trailers) may
  // decode to, counted as it is decoded: each field's name and value and 32
  // bytes for its entry. A small block can decode to far more, fields
  // taken from the compression table again and again. Announced as
  // SETTINGS_MAX_HEADER_LIST_SIZE. A list over it is not kept: the rest of
  // its block is decoded and dropped (the compression state stays whole and
  // the connection with it) and the request is answered with
  // refused_answer, without reaching the handler.
  size_t max_header_list = 32 * 1024;
  // The answer to such a request, from the refusal's text (which names the
  // limit): its response header fields (":status" first), sent with the
  // end of the stream. Empty: no answer, the GOAWAY alone (a header list
  // over max_header_list: the stream reset). By default HTTP
  // status 431 (Request Header Fields Too Large).
  std::function<Headers(std::string_view why)> refused_answer = [](std::string_view) {
    return Headers{{":status", "431"}};
  };
  // After the GOAWAY to a peer over a limit, its bytes are read (and
  // dropped) for at most so long before the connection closes, so that the
  // close does not reset the connection before the peer has read the GOAWAY.
  rt::Duration refused_linger = std::chrono::seconds(1);
};

// A socket bound and listening on `endpoint` on `ctx` (address reuse on),
// for a server to accept on later: a process takes its ports before it
// announces itself anywhere. Errors name the step and the address.
Result<asio::ip::tcp::acceptor> listen_on(asio::io_context& ctx, const asio::ip::tcp::endpoint& endpoint);

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds and listens on `endpoint` (errors are returned, nothing is
  // started). `ctx` runs the acceptor; connections go where `picker` says.
  static Result<std::shared_ptr<Server>> bind(asio::io_context& ctx, const asio::ip::tcp::endpoint& endpoint,
                                              ContextPicker picker, RequestHandler handler,
                                              ServerOptions options = {});
  // The same on a socket from listen_on() (of `ctx`).
  static std::shared_ptr<Server> on_listener(asio::io_context& ctx, asio::ip::tcp::acceptor listener,
                                             ContextPicker picker, RequestHandler handler,
                                             ServerOptions options = {});
  // A server without a listener of its own: connections accepted elsewhere
  // are handed in with adopt(). shutdown() and wait() work as for bind().
  static std::shared_ptr<Server> without_listener(asio::io_context& ctx, RequestHandler handler,
                                                  ServerOptions options = {});
  ~Server();

  // Serves an accepted connection whose first bytes (`preread`, e.g. the
  // sniffed client preface) were already read. The socket stays on its own
  // io_context. Refused (closed) once shutdown() was called.
  void adopt(asio::ip::tcp::socket sock, std::string preread);

  asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // Starts accepting connections.
  void start();
  // Stops accepting, sends GOAWAY on every connection and lets the open
  // streams finish. Thread-safe and idempotent.
  void shutdown();
  // Completes once shutdown() was called and every connection has closed.
  // May be awaited from any executor.
  asio::awaitable<void> wait();

  // Internal: a connection has closed.
  void connection_closed(const std::shared_ptr<ServerConnection>& conn);

  Server(asio::io_context& ctx, ContextPicker picker, RequestHandler handler, ServerOptions options);

 private:
  void accept_next();
  void on_accepted(asio::ip::tcp::socket sock);
  asio::awaitable<void> wait_here();
  void maybe_done();
  // The drain's bound has passed: closes what is still open.
  void drain_expired();

  asio::io_context& ctx_;
  ContextPicker picker_;
  // Shared with the connections, which may outlive the server object.
  std::shared_ptr<const RequestHandler> handler_;
  ServerOptions options_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::endpoint local_;
  asio::steady_timer done_;  // cancelled once drained; lives on ctx_
  std::shared_ptr<MemoryBudget> budget_;

  std::mutex mu_;
  std::unordered_set<std::shared_ptr<ServerConnection>> conns_;
  bool shutting_down_ = false;
  bool done_flag_ = false;
};

}  // namespace nusk::platform::http2

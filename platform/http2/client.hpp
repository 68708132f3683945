#pragma once
// HTTP/2 client connection (cleartext, prior knowledge) with concurrent
// streams. A connection and its streams live on one io_context: every method
// here must be called on that context's thread.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "platform/base/error.hpp"
#include "platform/http2/session.hpp"
#include "platform/http2/types.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::platform::http2 {

class ClientConnection;

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  bool tcp_nodelay = true;
  uint32_t initial_window_size = 1u << 20;
  uint32_t connection_window_size = 16u << 20;
  // Liveness of an open connection: a PING goes out every ping_interval;
  // when its ack has not come within ping_timeout the connection counts as
  // lost and every stream on it ends with the connection error. A zero
  // interval sends no PINGs.
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds ping_timeout{10000};
  // Drives the PING schedule; null means the system time.
  rt::TimeRef time{};
};

// One request stream. What has arrived is kept in public fields; wait() wakes
// up after every change.
class ClientStream {
 public:
  explicit ClientStream(asio::io_context::executor_type ex);

  // Queues request body bytes; `end` closes the request side.
  void write(std::string_view data, bool end);
  // Resets the stream (RST_STREAM with the code) and marks it closed.
  void reset(uint32_t error_code);

  // Suspends until something changed since the last wait (or returns at once
  // when something did).
  asio::awaitable<void> wait();
  void notify();

  // Received so far.
  bool headers_received = false;
  int status = 0;
  Headers headers;
  std::string data;  // body bytes not yet taken by the reader
  bool trailers_received = false;
  Headers trailers;
  bool remote_ended = false;     // END_STREAM seen
  bool closed = false;           // stream gone (ended, reset or connection lost)
  uint32_t error_code = 0;       // RST_STREAM code, or CANCEL when the connection died
  std::string error;             // why the stream ended abnormally
  bool connection_lost = false;  // closed because the connection went away

  // Whether the request side has been ended by write(..., true).
  bool local_ended() const { return out_end_; }

 private:
  friend class ClientConnection;
  std::weak_ptr<ClientConnection> conn_;
  int32_t id_ = -1;
  std::string out_;
  size_t out_off_ = 0;
  bool out_end_ = false;
  bool deferred_ = false;
  bool pending_ = false;
  asio::steady_timer signal_;
};

// Opens a connection to host:port (name or numeric address) on `ctx`, within
// the connect time-out. Must be awaited on ctx's thread.
asio::awaitable<Result<std::shared_ptr<ClientConnection>>> connect(asio::io_context& ctx, std::string host,
                                                                   uint16_t port, ClientOptions options = {});

class ClientConnection : public detail::SessionIo {
 public:
  ClientConnection(asio::ip::tcp::socket sock, const ClientOptions& options);

  // Whether new streams can be opened (not closed, no GOAWAY received).
  bool usable() const { return !closed() && !goaway_received_; }
  // Why the connection is no longer usable.
  const std::string& failure() const { return failure_; }

  // Opens a stream; the body is written through ClientStream::write.
  Result<std::shared_ptr<ClientStream>> open(const std::string& method, const std::string& scheme,
                                             const std::string& authority, const std::string& path,
                                             const Headers& headers);
  // Closes the connection; open streams end with an error.
  void shutdown();

  // Internal.
  void start();
  void resume(ClientStream& s);
  void reset_stream(ClientStream& s, uint32_t code);

 private:
  static const nghttp2_session_callbacks* callbacks();
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t,
                       uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*,
                           void*);
  void on_closed() override;
  // The PING schedule: one wait in flight at a time, either for the next
  // PING or for the ack of the one sent.
  void arm_ping(rt::MonoTime at);
  void on_ping_timer();

  ClientOptions options_;
  std::shared_ptr<asio::cancellation_signal> ping_cancel_;
  bool ping_outstanding_ = false;
  rt::MonoTime ping_acked_at_{};
  std::unordered_map<int32_t, std::shared_ptr<ClientStream>> streams_;
  bool goaway_received_ = false;
  std::string failure_;
};

}  // namespace nusk::platform::http2

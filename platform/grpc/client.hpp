#pragma once
// gRPC client: a channel to one endpoint over one HTTP/2 connection with
// concurrent streams, made on first use and made again on the next call after
// it failed; unary calls and bidirectional streaming calls with deadlines and
// cancellation (RST_STREAM CANCEL).
//
// A channel lives on one io_context. Its methods may be awaited from any
// executor: the work hops to the channel's context and the caller resumes on
// its own executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/grpc/frame.hpp"
#include "platform/grpc/status.hpp"
#include "platform/http2/client.hpp"

namespace nusk::platform::grpc {

namespace asio = boost::asio;

struct ChannelOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // Longest reply message accepted.
  size_t max_message = kDefaultMaxMessage;
  // Liveness of the connection (see http2::ClientOptions): a PING every
  // interval, the connection lost and its calls UNAVAILABLE when the ack
  // does not come within the timeout. A zero interval sends none.
  std::chrono::milliseconds ping_interval{10000};
  std::chrono::milliseconds ping_timeout{10000};
  // Drives the PING schedule and the call deadlines. Null: the system time.
  rt::TimeRef time{};
};

struct CallOptions {
  // The call ends with DEADLINE_EXCEEDED when it runs longer, on the
  // channel's time; also sent to the server as grpc-timeout.
  std::optional<std::chrono::steady_clock::duration> timeout;
  Metadata metadata;
};

// A reply as bytes: the message and the reply headers.
struct RawResponse {
  std::string message;
  Metadata metadata;
};

class ClientCall;

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // `target` is "http://host:port" or "host:port" (host a name, an IPv4
  // address or a bracketed IPv6 address). Nothing is connected yet.
  static Result<std::shared_ptr<Channel>> create(asio::io_context& ctx, std::string_view target,
                                                 ChannelOptions options = {});

  // Connects when there is no usable connection. The error is the
  // transport's (connect refused, time-out, ...).
  asio::awaitable<nusk::Status> ready();

  // One unary call with an already encoded request message.
  asio::awaitable<RpcResult<RawResponse>> unary(std::string path, std::string request,
                                                CallOptions options = {});

  // Starts a streaming call: the request headers are sent; messages are
  // written and read through the returned call.
  asio::awaitable<RpcResult<std::shared_ptr<ClientCall>>> start_call(std::string path,
                                                                     CallOptions options = {});

  const std::string& authority() const { return authority_; }
  asio::io_context& context() { return ctx_; }
  // The time of the channel's deadlines and PINGs (never null).
  const rt::TimeRef& time() const { return options_.time; }

  Channel(asio::io_context& ctx, std::string host, uint16_t port, ChannelOptions options);
  // Closes the connection (on the channel's thread); calls still running keep
  // the channel alive, so this only happens once they are done.
  ~Channel();

 private:
  friend class ClientCall;
  asio::awaitable<Result<std::shared_ptr<http2::ClientConnection>>> connection();
  asio::awaitable<RpcResult<std::shared_ptr<ClientCall>>> start_here(std::string path, CallOptions options);
  asio::awaitable<RpcResult<RawResponse>> unary_here(std::string path, std::string request,
                                                     CallOptions options);

  asio::io_context& ctx_;
  std::string host_;
  uint16_t port_;
  std::string authority_;
  ChannelOptions options_;
  std::shared_ptr<http2::ClientConnection> conn_;
  bool connecting_ = false;
  std::optional<Error> connect_error_;
  asio::steady_timer connected_;
};

// One call's stream. Methods may be called from any executor.
class ClientCall : public std::enable_shared_from_this<ClientCall> {
 public:
  ~ClientCall();

  // Sends one message (already encoded); `last` also ends the request side.
  // False when the call is over (then finish() tells why).
  asio::awaitable<bool> write(std::string message, bool last = false);
  // Ends the request side (half-close).
  asio::awaitable<void> writes_done();
  // The next reply message, or nullopt when no more will come (then finish()
  // tells why).
  asio::awaitable<std::optional<std::string>> read();
  // Waits for the end of the call and returns its status.
  asio::awaitable<RpcStatus> finish();
  // For a call whose request is written: its one reply message with the
  // reply headers, or the status (13 "Missing response message." for an OK
  // without a message).
  asio::awaitable<RpcResult<RawResponse>> unary_result();
  // Ends the call at once with CANCELLED and resets the stream. Thread-safe.
  void cancel();

  // The reply headers (valid once read() returned a message or the call
  // ended).
  const Metadata& headers() const { return stream_->headers; }

  ClientCall(std::shared_ptr<Channel> channel, std::shared_ptr<http2::ClientStream> stream,
             size_t max_message);

 private:
  friend class Channel;
  void start_deadline(std::chrono::steady_clock::duration timeout);
  void end_with(RpcStatus status, bool reset);
  // Moves received bytes into messages and settles the final status.
  void absorb();
  asio::awaitable<std::optional<std::string>> read_here();
  asio::awaitable<RpcStatus> finish_here();
  asio::awaitable<RpcResult<RawResponse>> unary_result_here();

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<http2::ClientStream> stream_;
  FrameReader reader_;
  std::deque<std::string> messages_;
  std::optional<RpcStatus> final_;
  // Emitted to withdraw the deadline's wait; it lives with that wait.
  std::shared_ptr<asio::cancellation_signal> deadline_;
};

}  // namespace nusk::platform::grpc

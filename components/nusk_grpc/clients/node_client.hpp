#pragma once
// The client side shared by the worker and reader service clients: one gRPC
// channel to one node; every call first waits until the channel can take a
// request, then makes one unary call by method path.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/grpc/typed.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::grpc {

namespace asio = boost::asio;

struct NodeClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // A deadline for every call; none when unset.
  std::optional<std::chrono::steady_clock::duration> call_timeout;
  // The time of the deadlines and of the connection's PINGs. Null: the
  // system time.
  rt::TimeRef time{};
};

// Chooses the io_context a new channel lives on.
using ContextPicker = std::function<asio::io_context&()>;
// The io contexts of `runtime` in turn.
ContextPicker round_robin(rt::Runtime& runtime);

class NodeClient {
 public:
  // Opens a channel to the node at `addr` ("http://host:port" or
  // "host:port") on `ctx` and connects it. The error is the transport's.
  static asio::awaitable<Result<NodeClient>> connect(asio::io_context& ctx, std::string_view addr,
                                                     NodeClientOptions options = {});

  // One unary call: "Service was not ready: " and the transport's text (status
  // 2) when the channel cannot take it; otherwise the node's status, or 13 for
  // a reply that does not decode.
  template <class Resp, class Req>
  asio::awaitable<platform::grpc::UnaryResult<Resp>> call(std::string path, const Req& request) const {
    if (auto ready = co_await channel_->ready(); !ready) co_return std::unexpected(not_ready(ready.error()));
    platform::grpc::CallOptions o;
    o.timeout = options_.call_timeout;
    co_return co_await platform::grpc::unary_call<Resp>(*channel_, std::move(path), request, std::move(o));
  }

  platform::grpc::Channel& channel() const { return *channel_; }

  NodeClient(std::shared_ptr<platform::grpc::Channel> channel, NodeClientOptions options)
      : channel_(std::move(channel)), options_(options) {}

 private:
  static platform::grpc::RpcStatus not_ready(const Error& e);

  std::shared_ptr<platform::grpc::Channel> channel_;
  NodeClientOptions options_;
};

}  // namespace nusk::grpc

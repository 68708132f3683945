#include "components/nusk_grpc/clients/node_client.hpp"

#include <atomic>

#include "platform/runtime/runtime.hpp"

namespace nusk::grpc {

asio::awaitable<Result<NodeClient>> NodeClient::connect(asio::io_context& ctx, std::string_view addr,
                                                        NodeClientOptions options) {
  platform::grpc::ChannelOptions co;
  co.connect_timeout = options.connect_timeout;
  auto channel = platform::grpc::Channel::create(ctx, addr, co);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  if (auto ready = co_await (*channel)->ready(); !ready) co_return std::unexpected(ready.error());
  co_return NodeClient(std::move(*channel), options);
}

asio::awaitable<Result<NodeClient>> NodeClient::connect(std::string_view addr, NodeClientOptions options) {
  static std::atomic<size_t> next{0};
  rt::Runtime* runtime = rt::Runtime::global();
  if (!runtime) co_return make_error("no runtime to run the node client on");
  auto& ctx = runtime->context(next.fetch_add(1, std::memory_order_relaxed) % runtime->size());
  co_return co_await connect(ctx, addr, options);
}

platform::grpc::RpcStatus NodeClient::not_ready(const Error& e) {
  return {platform::grpc::Code::Unknown, "Service was not ready: " + e.message()};
}

}  // namespace nusk::grpc

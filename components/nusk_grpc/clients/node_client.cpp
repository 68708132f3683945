/*
 * Connects a client to one node, handing it back only after its channel reports ready, and
 * supplies the picker that spreads new channels over a runtime's contexts.
 */
#include "components/nusk_grpc/clients/node_client.hpp"

#include <atomic>

namespace nusk::grpc {

asio::awaitable<Result<NodeClient>> NodeClient::connect(asio::io_context& ctx, std::string_view addr,
                                                        NodeClientOptions options) {
  platform::grpc::ChannelOptions co;
  co.connect_timeout = options.connect_timeout;
  co.time = options.time;
  auto channel = platform::grpc::Channel::create(ctx, addr, co);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  if (auto ready = co_await (*channel)->ready(); !ready) co_return std::unexpected(ready.error());
  co_return NodeClient(std::move(*channel), options);
}

ContextPicker round_robin(rt::Runtime& runtime) {
  // Copies of a std::function copy the lambda, so the counter is shared to keep them all on one
  // rotation.
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [&runtime, next]() -> asio::io_context& {
    // fetch_add yields the old count: with 3 contexts, picks run 0, 1, 2, 0.
    return runtime.context(next->fetch_add(1, std::memory_order_relaxed) % runtime.size());
  };
}

platform::grpc::RpcStatus NodeClient::not_ready(const Error& e) {
  return {platform::grpc::Code::Unknown, "Service was not ready: " + e.message()};
}

}  // namespace nusk::grpc

/*
 * Wraps a connected NodeClient with the typed warm-up call; connection errors pass through
 * unchanged, and the call waits for channel readiness inside NodeClient::call.
 */
#include "components/nusk_grpc/clients/reader_client.hpp"

namespace nusk::grpc::reader {

asio::awaitable<Result<ReaderServiceClient>> ReaderServiceClient::connect(asio::io_context& ctx,
                                                                          std::string_view addr,
                                                                          NodeClientOptions options) {
  auto node = co_await NodeClient::connect(ctx, addr, options);
  if (!node) co_return std::unexpected(std::move(node.error()));
  co_return ReaderServiceClient(std::move(*node));
}

asio::awaitable<platform::grpc::UnaryResult<WarmupShardResponse>> ReaderServiceClient::warmup_shard(
    const WarmupShardRequest& request) const {
  // The request stays a reference across the suspension, so the caller must keep it alive until
  // this finishes.
  co_return co_await node_.call<WarmupShardResponse>(std::string(kWarmupShard), request);
}

}  // namespace nusk::grpc::reader

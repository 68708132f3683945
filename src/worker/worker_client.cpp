/*
 * Implements the worker client as a thin layer over a node client: connect() opens the node, and
 * each call pairs a method path with its reply type and returns the result untouched.
 */
#include "src/worker/worker_client.hpp"

namespace nusk::worker {

asio::awaitable<Result<WorkerServiceClient>> WorkerServiceClient::connect(asio::io_context& ctx,
                                                                          std::string_view addr,
                                                                          NodeClientOptions options) {
  auto node = co_await grpc::NodeClient::connect(ctx, addr, options);
  // A failed connect passes its error on unchanged, so a client is built only around a connected
  // node.
  if (!node) co_return std::unexpected(std::move(node.error()));
  co_return WorkerServiceClient(std::move(*node));
}

// The request is held by reference across the suspension, so it must stay alive until the awaited
// call has ended.
asio::awaitable<UnaryResult<grpc::AddShardResponse>> WorkerServiceClient::add_shard(
    const grpc::AddShardRequest& request) const {
  co_return co_await node_.call<grpc::AddShardResponse>(std::string(kAddShard), request);
}

asio::awaitable<UnaryResult<grpc::CompactFragResponse>> WorkerServiceClient::compact_fragments(
    const grpc::CompactFragRequest& request) const {
  co_return co_await node_.call<grpc::CompactFragResponse>(std::string(kCompactFragments), request);
}

asio::awaitable<UnaryResult<grpc::ImportWriteResponse>> WorkerServiceClient::import_write(
    const grpc::ImportWriteRequest& request) const {
  co_return co_await node_.call<grpc::ImportWriteResponse>(std::string(kImportWrite), request);
}

}  // namespace nusk::worker

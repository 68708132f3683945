/*
 * Puts the gRPC worker client behind the abstract interface: the factory connects, then hands out
 * a shared adapter whose methods forward request and result unchanged.
 */
#include "src/worker/worker_node_client.hpp"

namespace nusk::worker {

namespace {

class GrpcWorkerNodeClient final : public WorkerNodeClient {
 public:
  explicit GrpcWorkerNodeClient(WorkerServiceClient client) : client_(std::move(client)) {}

  asio::awaitable<UnaryResult<grpc::AddShardResponse>> add_shard(const grpc::AddShardRequest& request) override {
    co_return co_await client_.add_shard(request);
  }
  asio::awaitable<UnaryResult<grpc::CompactFragResponse>> compact_fragments(const grpc::CompactFragRequest& request) override {
    co_return co_await client_.compact_fragments(request);
  }
  asio::awaitable<UnaryResult<grpc::ImportWriteResponse>> import_write(const grpc::ImportWriteRequest& request) override {
    co_return co_await client_.import_write(request);
  }

 private:
  WorkerServiceClient client_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<WorkerNodeClient>>> GrpcWorkerClientFactory::connect(const std::string& addr) {
  // Picked anew for each connect, so connections of one factory may run on different contexts.
  asio::io_context& ctx = pick_();
  auto client = co_await WorkerServiceClient::connect(ctx, addr, options_);
  // No adapter is made when the connect fails; the caller gets the error and never a null pointer
  // in a successful result.
  if (!client) co_return std::unexpected(std::move(client).error());
  co_return std::make_shared<GrpcWorkerNodeClient>(std::move(*client));
}

}  // namespace nusk::worker

/*
 * Adapts the gRPC reader client to the abstract interface: each connect opens a new channel, wraps
 * the client and returns it as a shared pointer to the base type.
 */
#include "components/nusk_grpc/clients/reader_node_client.hpp"

namespace nusk::grpc::reader {

namespace {

class GrpcReaderNodeClient final : public ReaderNodeClient {
 public:
  explicit GrpcReaderNodeClient(ReaderServiceClient client) : client_(std::move(client)) {}
  asio::awaitable<platform::grpc::UnaryResult<WarmupShardResponse>> warmup_shard(const WarmupShardRequest& request) override {
    co_return co_await client_.warmup_shard(request);
  }

 private:
  ReaderServiceClient client_;
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<ReaderNodeClient>>> GrpcReaderClientFactory::connect(const std::string& url) {
  // Picked before the attempt, so a failed connect also uses up a turn of a round_robin picker.
  asio::io_context& ctx = pick_();
  auto client = co_await ReaderServiceClient::connect(ctx, url, options_);
  if (!client) co_return std::unexpected(std::move(client).error());
  co_return std::make_shared<GrpcReaderNodeClient>(std::move(*client));
}

}  // namespace nusk::grpc::reader

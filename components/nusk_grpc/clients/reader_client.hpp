#pragma once
// Client of reader.ReaderService on one reader node.

#include "components/nusk_grpc/clients/node_client.hpp"
#include "components/nusk_grpc/messages/reader.hpp"

namespace nusk::grpc::reader {

class ReaderServiceClient {
 public:
  static constexpr std::string_view kWarmupShard = "/reader.ReaderService/WarmupShard";

  static asio::awaitable<Result<ReaderServiceClient>> connect(asio::io_context& ctx, std::string_view addr,
                                                              NodeClientOptions options = {});

  // The reply is handed over as it came: its status field is the caller's.
  asio::awaitable<platform::grpc::UnaryResult<WarmupShardResponse>> warmup_shard(
      const WarmupShardRequest& request) const;

  explicit ReaderServiceClient(NodeClient node) : node_(std::move(node)) {}

 private:
  NodeClient node_;
};

}  // namespace nusk::grpc::reader

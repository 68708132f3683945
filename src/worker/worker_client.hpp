#pragma once
// Client of nusk.WorkerService on one worker node.

#include "components/nusk_grpc/clients/node_client.hpp"
#include "components/nusk_grpc/messages/worker.hpp"

namespace nusk::worker {

namespace asio = boost::asio;
using grpc::NodeClientOptions;
template <class M>
using UnaryResult = platform::grpc::UnaryResult<M>;

class WorkerServiceClient {
 public:
  static constexpr std::string_view kAddShard = "/nusk.WorkerService/AddShard";
  static constexpr std::string_view kCompactFragments = "/nusk.WorkerService/CompactFragments";
  static constexpr std::string_view kImportWrite = "/nusk.WorkerService/ImportWrite";

  // Opens a channel to the worker at `addr` (a URI text) and connects it.
  static asio::awaitable<Result<WorkerServiceClient>> connect(asio::io_context& ctx, std::string_view addr,
                                                              NodeClientOptions options = {});

  // Each reply is handed over as it came: its status field is the caller's.
  asio::awaitable<UnaryResult<grpc::AddShardResponse>> add_shard(const grpc::AddShardRequest& request) const;
  asio::awaitable<UnaryResult<grpc::CompactFragResponse>> compact_fragments(
      const grpc::CompactFragRequest& request) const;
  asio::awaitable<UnaryResult<grpc::ImportWriteResponse>> import_write(
      const grpc::ImportWriteRequest& request) const;

  explicit WorkerServiceClient(grpc::NodeClient node) : node_(std::move(node)) {}

 private:
  grpc::NodeClient node_;
};

}  // namespace nusk::worker

#pragma once
// What the scheduler needs of a worker node: the three calls it makes, and a
// factory that opens a connection to a worker by its address. The service
// uses the gRPC forms; tests hand in scripted fakes (src/testing).

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "src/worker/worker_client.hpp"

namespace nusk::worker {

namespace worker_node_service {
// The target of the lines about the connection to a worker node's service.
inline constexpr std::string_view kTarget = "nusk::worker::worker_node_service";
}  // namespace worker_node_service

// One connection to one worker; copies of the shared pointer share it.
class WorkerNodeClient {
 public:
  virtual ~WorkerNodeClient() = default;
  // Each reply is handed over as it came: its status field is the caller's.
  virtual asio::awaitable<UnaryResult<grpc::AddShardResponse>> add_shard(
      const grpc::AddShardRequest& request) = 0;
  virtual asio::awaitable<UnaryResult<grpc::CompactFragResponse>> compact_fragments(
      const grpc::CompactFragRequest& request) = 0;
  virtual asio::awaitable<UnaryResult<grpc::ImportWriteResponse>> import_write(
      const grpc::ImportWriteRequest& request) = 0;
};

class WorkerClientFactory {
 public:
  virtual ~WorkerClientFactory() = default;
  // One connection attempt to the worker at `addr`, used as the endpoint
  // unchanged; retrying is the caller's.
  virtual asio::awaitable<Result<std::shared_ptr<WorkerNodeClient>>> connect(const std::string& addr) = 0;
};

// The deadline of every call the service makes to a worker. The three calls
// are answered once the worker has taken the work, which is quick; without a
// deadline a worker that takes a request and never answers would hold its
// proxy's call loop, or the import dispatch, until the connection's liveness
// check gives up on it.
inline constexpr std::chrono::seconds kWorkerCallTimeout{10};

// Connections over WorkerServiceClient, each channel on the context `pick`
// chooses.
class GrpcWorkerClientFactory final : public WorkerClientFactory {
 public:
  explicit GrpcWorkerClientFactory(grpc::ContextPicker pick, NodeClientOptions options = {})
      : pick_(std::move(pick)), options_(options) {}
  asio::awaitable<Result<std::shared_ptr<WorkerNodeClient>>> connect(const std::string& addr) override;

 private:
  grpc::ContextPicker pick_;
  NodeClientOptions options_;
};

}  // namespace nusk::worker

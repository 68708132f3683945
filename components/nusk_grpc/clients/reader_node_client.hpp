#pragma once
// What the reader pool needs of a reader node: its one call, and a factory
// that opens a connection to a reader by URL. The service uses the gRPC
// forms; tests hand in scripted fakes (src/testing).

#include <memory>
#include <string>

#include "components/nusk_grpc/clients/reader_client.hpp"

namespace nusk::grpc::reader {

class ReaderNodeClient {
 public:
  virtual ~ReaderNodeClient() = default;
  // The reply is handed over as it came: its status field is the caller's.
  virtual asio::awaitable<platform::grpc::UnaryResult<WarmupShardResponse>> warmup_shard(const WarmupShardRequest& request) = 0;
};

class ReaderClientFactory {
 public:
  virtual ~ReaderClientFactory() = default;
  // One connection attempt to the reader at `url`; retrying is the caller's.
  virtual asio::awaitable<Result<std::shared_ptr<ReaderNodeClient>>> connect(const std::string& url) = 0;
};

// Connections over ReaderServiceClient, each channel on the context `pick`
// chooses.
class GrpcReaderClientFactory final : public ReaderClientFactory {
 public:
  explicit GrpcReaderClientFactory(ContextPicker pick, NodeClientOptions options = {})
      : pick_(std::move(pick)), options_(options) {}
  asio::awaitable<Result<std::shared_ptr<ReaderNodeClient>>> connect(const std::string& url) override;

 private:
  ContextPicker pick_;
  NodeClientOptions options_;
};

}  // namespace nusk::grpc::reader

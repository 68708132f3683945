#pragma once
// The handlers of nusk.MetaService: each takes the message out of the call,
// does its work through the core and its managers, and answers with the
// method's reply, the outcome in its status field (never a call status, the
// unimplemented GetIndexProgress aside). Caught errors are logged with the
// method's label; refusals are answered without that line.

#include <memory>

#include "components/nusk_grpc/service/meta_service.hpp"
#include "src/config/config.hpp"
#include "src/meta/service/core.hpp"

namespace nusk::meta::service {

// Reply status values that are not ErrorCode members.
inline constexpr int32_t kIndexOpFailed = -1;  // CreateIndex, DropIndex: failed, with the error text

// An answer with the reply message (gRPC status OK).
template <class M>
grpc::UnaryResult<M> reply(M message) {
  return grpc::Response<M>{std::move(message), {}};
}

class MetaServiceGrpcImpl final : public grpc::MetaService {
 public:
  MetaServiceGrpcImpl(config::MetaServiceConfig config, MetaServiceCoreRef core)
      : config_(std::move(config)), core_(std::move(core)) {}

  awaitable<grpc::UnaryResult<grpc::WorkerNodeHeartbeatResponse>> worker_node_heartbeat(
      grpc::Request<grpc::WorkerNodeHeartbeatRequest> request) override;
  awaitable<grpc::UnaryResult<grpc::ReaderNodeHeartbeatResponse>> reader_node_heartbeat(
      grpc::Request<grpc::ReaderNodeHeartbeatRequest> request) override;
  awaitable<grpc::UnaryResult<grpc::CreateIndexResponse>> create_index(
      grpc::Request<grpc::CreateIndexRequest> request) override;
  awaitable<grpc::UnaryResult<grpc::DropIndexResponse>> drop_index(
      grpc::Request<grpc::DropIndexRequest> request) override;
  awaitable<grpc::UnaryResult<grpc::GetIndexProgressResponse>> get_index_progress(
      grpc::Request<grpc::GetIndexProgressRequest> request) override;
  awaitable<grpc::UnaryResult<grpc::GetShardLocalCacheResponse>> get_shard_local_cache_info(
      grpc::Request<grpc::GetShardLocalCacheRequest> request) override;
  awaitable<grpc::UnaryResult<grpc::DebugGetShardManifestResponse>> debug_get_shard_manifest(
      grpc::Request<grpc::DebugGetShardManifestRequest> request) override;

  // The fragment reports.
  awaitable<grpc::UnaryResult<grpc::AppendFragMetaResponse>> append_delta_frag_meta(
      grpc::Request<grpc::AppendDeltaFragMetaRequest> request) override;
  awaitable<grpc::UnaryResult<grpc::AppendFragMetaResponse>> append_base_frag_meta(
      grpc::Request<grpc::AppendBaseFragMetaRequest> request) override;
  awaitable<grpc::UnaryResult<grpc::FinishCompactFragResponse>> finish_compact_fragments(
      grpc::Request<grpc::FinishCompactFragRequest> request) override;

  // The bulk import.
  awaitable<grpc::UnaryResult<grpc::GetImportStoragePrefixResponse>> get_import_storage_prefix(
      grpc::Request<grpc::GetImportStoragePrefixRequest> request) override;
  awaitable<grpc::UnaryResult<grpc::FinishImportResponse>> finish_import_partition_upload(
      grpc::Request<grpc::FinishImportPartitionUploadRequest> request) override;
  awaitable<grpc::UnaryResult<grpc::FinishImportResponse>> finish_import_partition_build(
      grpc::Request<grpc::FinishImportPartitionBuildRequest> request) override;
  awaitable<grpc::UnaryResult<grpc::FinishImportResponse>> finish_import_index_upload(
      grpc::Request<grpc::FinishImportIndexUploadRequest> request) override;

  const MetaServiceCoreRef& core() const { return core_; }

 private:
  config::MetaServiceConfig config_;
  MetaServiceCoreRef core_;
};

}  // namespace nusk::meta::service

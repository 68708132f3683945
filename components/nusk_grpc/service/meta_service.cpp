#include "components/nusk_grpc/service/meta_service.hpp"

namespace nusk::grpc {

namespace {
platform::grpc::RpcStatus not_implemented(std::string_view method) {
  return {platform::grpc::Code::Unimplemented, std::string(method) + " is not implemented yet"};
}
}  // namespace

#define NUSK_META_DEFAULT(Resp, op, Req, Method)                     \
  asio::awaitable<UnaryResult<Resp>> MetaService::op(Request<Req>) { \
    co_return std::unexpected(not_implemented(Method));              \
  }

NUSK_META_DEFAULT(WorkerNodeHeartbeatResponse, worker_node_heartbeat, WorkerNodeHeartbeatRequest,
                  "WorkerNodeHeartbeat")
NUSK_META_DEFAULT(ReaderNodeHeartbeatResponse, reader_node_heartbeat, ReaderNodeHeartbeatRequest,
                  "ReaderNodeHeartbeat")
NUSK_META_DEFAULT(CreateIndexResponse, create_index, CreateIndexRequest, "CreateIndex")
NUSK_META_DEFAULT(DropIndexResponse, drop_index, DropIndexRequest, "DropIndex")
NUSK_META_DEFAULT(AppendFragMetaResponse, append_delta_frag_meta, AppendDeltaFragMetaRequest,
                  "AppendDeltaFragMeta")
NUSK_META_DEFAULT(AppendFragMetaResponse, append_base_frag_meta, AppendBaseFragMetaRequest,
                  "AppendBaseFragMeta")
NUSK_META_DEFAULT(GetShardLocalCacheResponse, get_shard_local_cache_info, GetShardLocalCacheRequest,
                  "GetShardLocalCacheInfo")
NUSK_META_DEFAULT(DebugGetShardManifestResponse, debug_get_shard_manifest, DebugGetShardManifestRequest,
                  "DebugGetShardManifest")
NUSK_META_DEFAULT(FinishCompactFragResponse, finish_compact_fragments, FinishCompactFragRequest,
                  "FinishCompactFragments")
NUSK_META_DEFAULT(GetImportStoragePrefixResponse, get_import_storage_prefix, GetImportStoragePrefixRequest,
                  "GetImportStoragePrefix")
NUSK_META_DEFAULT(FinishImportResponse, finish_import_partition_upload, FinishImportPartitionUploadRequest,
                  "FinishImportPartitionUpload")
NUSK_META_DEFAULT(FinishImportResponse, finish_import_partition_build, FinishImportPartitionBuildRequest,
                  "FinishImportPartitionBuild")
NUSK_META_DEFAULT(FinishImportResponse, finish_import_index_upload, FinishImportIndexUploadRequest,
                  "FinishImportIndexUpload")

#undef NUSK_META_DEFAULT

// The one method without an implementation in this service: it ends every
// call with a status so that the call and its connection go on in order.
asio::awaitable<UnaryResult<GetIndexProgressResponse>> MetaService::get_index_progress(
    Request<GetIndexProgressRequest>) {
  co_return std::unexpected(
      platform::grpc::RpcStatus(platform::grpc::Code::Unimplemented, "not yet implemented"));
}

}  // namespace nusk::grpc

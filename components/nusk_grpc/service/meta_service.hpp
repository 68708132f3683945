#pragma once
// The MetaService interface: one asynchronous operation per method of
// nusk.MetaService. Each receives the decoded request with the call's
// metadata and completes once, with a reply or a status. Implementations are
// shared by concurrent calls and synchronise their own state.
//
// Every operation has a default body: status 12 with "<Method> is not
// implemented yet" (GetIndexProgress: "not yet implemented"); an
// implementation overrides the methods it serves.

#include <boost/asio/awaitable.hpp>

#include "components/nusk_grpc/messages/messages.hpp"
#include "platform/grpc/server.hpp"

// The methods of nusk.MetaService, in the order of the service definition:
// X(method name, request message, reply message, operation). The interface,
// its default bodies, the method paths and the dispatch are all derived from
// this one list, so a method is added or changed here alone.
#define NUSK_META_SERVICE_METHODS(X)                                                                       \
  X(WorkerNodeHeartbeat, WorkerNodeHeartbeatRequest, WorkerNodeHeartbeatResponse, worker_node_heartbeat)   \
  X(ReaderNodeHeartbeat, ReaderNodeHeartbeatRequest, ReaderNodeHeartbeatResponse, reader_node_heartbeat)   \
  X(CreateIndex, CreateIndexRequest, CreateIndexResponse, create_index)                                    \
  X(DropIndex, DropIndexRequest, DropIndexResponse, drop_index)                                            \
  X(GetIndexProgress, GetIndexProgressRequest, GetIndexProgressResponse, get_index_progress)               \
  X(AppendDeltaFragMeta, AppendDeltaFragMetaRequest, AppendFragMetaResponse, append_delta_frag_meta)       \
  X(AppendBaseFragMeta, AppendBaseFragMetaRequest, AppendFragMetaResponse, append_base_frag_meta)          \
  X(GetShardLocalCacheInfo, GetShardLocalCacheRequest, GetShardLocalCacheResponse,                         \
    get_shard_local_cache_info)                                                                            \
  X(DebugGetShardManifest, DebugGetShardManifestRequest, DebugGetShardManifestResponse,                    \
    debug_get_shard_manifest)                                                                              \
  X(FinishCompactFragments, FinishCompactFragRequest, FinishCompactFragResponse, finish_compact_fragments) \
  X(GetImportStoragePrefix, GetImportStoragePrefixRequest, GetImportStoragePrefixResponse,                 \
    get_import_storage_prefix)                                                                             \
  X(FinishImportPartitionUpload, FinishImportPartitionUploadRequest, FinishImportResponse,                 \
    finish_import_partition_upload)                                                                        \
  X(FinishImportPartitionBuild, FinishImportPartitionBuildRequest, FinishImportResponse,                   \
    finish_import_partition_build)                                                                         \
  X(FinishImportIndexUpload, FinishImportIndexUploadRequest, FinishImportResponse, finish_import_index_upload)

namespace nusk::grpc {

namespace asio = boost::asio;
template <class M>
using Request = platform::grpc::Request<M>;
template <class M>
using Response = platform::grpc::Response<M>;
template <class M>
using UnaryResult = platform::grpc::UnaryResult<M>;

class MetaService {
 public:
  virtual ~MetaService() = default;

#define NUSK_META_OPERATION(Method, Req, Resp, op) \
  virtual asio::awaitable<UnaryResult<Resp>> op(Request<Req> request);
  NUSK_META_SERVICE_METHODS(NUSK_META_OPERATION)
#undef NUSK_META_OPERATION
};

}  // namespace nusk::grpc

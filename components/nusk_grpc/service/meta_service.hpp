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

  virtual asio::awaitable<UnaryResult<WorkerNodeHeartbeatResponse>> worker_node_heartbeat(
      Request<WorkerNodeHeartbeatRequest> request);
  virtual asio::awaitable<UnaryResult<ReaderNodeHeartbeatResponse>> reader_node_heartbeat(
      Request<ReaderNodeHeartbeatRequest> request);
  virtual asio::awaitable<UnaryResult<CreateIndexResponse>> create_index(Request<CreateIndexRequest> request);
  virtual asio::awaitable<UnaryResult<DropIndexResponse>> drop_index(Request<DropIndexRequest> request);
  virtual asio::awaitable<UnaryResult<GetIndexProgressResponse>> get_index_progress(
      Request<GetIndexProgressRequest> request);
  virtual asio::awaitable<UnaryResult<AppendFragMetaResponse>> append_delta_frag_meta(
      Request<AppendDeltaFragMetaRequest> request);
  virtual asio::awaitable<UnaryResult<AppendFragMetaResponse>> append_base_frag_meta(
      Request<AppendBaseFragMetaRequest> request);
  virtual asio::awaitable<UnaryResult<GetShardLocalCacheResponse>> get_shard_local_cache_info(
      Request<GetShardLocalCacheRequest> request);
  virtual asio::awaitable<UnaryResult<DebugGetShardManifestResponse>> debug_get_shard_manifest(
      Request<DebugGetShardManifestRequest> request);
  virtual asio::awaitable<UnaryResult<FinishCompactFragResponse>> finish_compact_fragments(
      Request<FinishCompactFragRequest> request);
  virtual asio::awaitable<UnaryResult<GetImportStoragePrefixResponse>> get_import_storage_prefix(
      Request<GetImportStoragePrefixRequest> request);
  virtual asio::awaitable<UnaryResult<FinishImportResponse>> finish_import_partition_upload(
      Request<FinishImportPartitionUploadRequest> request);
  virtual asio::awaitable<UnaryResult<FinishImportResponse>> finish_import_partition_build(
      Request<FinishImportPartitionBuildRequest> request);
  virtual asio::awaitable<UnaryResult<FinishImportResponse>> finish_import_index_upload(
      Request<FinishImportIndexUploadRequest> request);
};

}  // namespace nusk::grpc

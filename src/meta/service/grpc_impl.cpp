// The index, node and query methods.

#include "src/meta/service/grpc_impl.hpp"

#include "components/nusk_grpc/json/log_forms.hpp"
#include "platform/log/log.hpp"

namespace nusk::meta::service {

// The core's error text goes to the log alone: the failed reply carries just a status, unlike the
// reader heartbeat's, which also returns the text.
awaitable<grpc::UnaryResult<grpc::WorkerNodeHeartbeatResponse>> MetaServiceGrpcImpl::worker_node_heartbeat(
    grpc::Request<grpc::WorkerNodeHeartbeatRequest> request) {
  Result<grpc::WorkerNodeHeartbeatResponse> r =
      co_await core_->report_worker_node_status(std::move(request.message));
  // A held value is not necessarily a success. A refused address also arrives here, with its
  // nonzero status already set, and is passed on without the caught-error line.
  if (r) co_return reply(std::move(*r));
  NUSK_ERROR(kServerTarget, "worker_node_heartbeat: caught err={}", r.error().message());
  grpc::WorkerNodeHeartbeatResponse failed;
  failed.status = int32_t(grpc::ErrorCode::UnknownError);
  co_return reply(std::move(failed));
}

awaitable<grpc::UnaryResult<grpc::ReaderNodeHeartbeatResponse>> MetaServiceGrpcImpl::reader_node_heartbeat(
    grpc::Request<grpc::ReaderNodeHeartbeatRequest> request) {
  Result<grpc::ReaderNodeHeartbeatResponse> r =
      co_await core_->report_reader_node_status(std::move(request.message));
  if (r) co_return reply(std::move(*r));
  NUSK_ERROR(kServerTarget, "reader_node_heartbeat: caught err={}", r.error().message());
  grpc::ReaderNodeHeartbeatResponse failed;
  failed.status = int32_t(grpc::ErrorCode::UnknownError);
  // The caller sees the same text as the log, for example "Missing reader node status" with status
  // 1 when the request has no status.
  failed.error_message = r.error().message();
  co_return reply(std::move(failed));
}

awaitable<grpc::UnaryResult<grpc::CreateIndexResponse>> MetaServiceGrpcImpl::create_index(
    grpc::Request<grpc::CreateIndexRequest> request) {
  Result<grpc::CreateIndexResponse> r =
      co_await core_->shard_task_mgr().on_msg_create_index(std::move(request.message));
  if (r) co_return reply(std::move(*r));
  NUSK_ERROR(kServerTarget, "create_index: caught err={}", r.error().message());
  grpc::CreateIndexResponse failed;
  // -1 stands apart from the codes in a reply the manager returns itself, such as 2 for an invalid
  // request, so a caller can tell a caught error from a refusal.
  failed.status = kIndexOpFailed;
  failed.error_message = r.error().message();
  co_return reply(std::move(failed));
}

awaitable<grpc::UnaryResult<grpc::DropIndexResponse>> MetaServiceGrpcImpl::drop_index(
    grpc::Request<grpc::DropIndexRequest> request) {
  Status st =
      co_await core_->shard_task_mgr().remove_index(request.message.table_id, request.message.index_id);
  // remove_index yields no reply of its own, so the default status 0 and empty text stand for
  // success. An unknown index ends this way too, so repeating a finished drop is also answered
  // with 0.
  grpc::DropIndexResponse resp;
  if (!st) {
    NUSK_ERROR(kServerTarget, "drop_index: caught err={}", st.error().message());
    resp.status = kIndexOpFailed;
    resp.error_message = st.error().message();
  }
  co_return reply(std::move(resp));
}

awaitable<grpc::UnaryResult<grpc::GetIndexProgressResponse>> MetaServiceGrpcImpl::get_index_progress(
    grpc::Request<grpc::GetIndexProgressRequest> request) {
  NUSK_WARN(kTarget, "GetIndexProgress called, request={:?}", debug_fmt::dbg(request.message));
  co_return platform::grpc::rpc_error(platform::grpc::Code::Unimplemented, "not yet implemented");
}

awaitable<grpc::UnaryResult<grpc::GetShardLocalCacheResponse>>
MetaServiceGrpcImpl::get_shard_local_cache_info(grpc::Request<grpc::GetShardLocalCacheRequest> request) {
  std::optional<std::vector<grpc::ShardLocalCacheInfo>> infos =
      co_await core_->shard_cache_mgr().get_shard_local_cache(request.message, core_->reader_pool());
  grpc::GetShardLocalCacheResponse resp;
  // Tests whether a list is present, not whether it has entries: an empty list keeps the default
  // status, while nullopt, as for table 0 or an unknown index, becomes status 1.
  if (infos)
    resp.cache_infos = std::move(*infos);
  else
    resp.status = int32_t(grpc::ErrorCode::UnknownError);
  co_return reply(std::move(resp));
}

awaitable<grpc::UnaryResult<grpc::DebugGetShardManifestResponse>>
MetaServiceGrpcImpl::debug_get_shard_manifest(grpc::Request<grpc::DebugGetShardManifestRequest> request) {
  Result<grpc::DebugGetShardManifestResponse> r =
      co_await core_->shard_task_mgr().debug_get_shard_manifest(std::move(request.message));
  // Lookups that find nothing are values and leave here: 12 for an unknown index, 11 when no shard
  // starts at the requested key. A request without a key range is an error and falls through to
  // status 1.
  if (r) co_return reply(std::move(*r));
  NUSK_ERROR(kServerTarget, "debug_get_shard_manifest: caught err={}", r.error().message());
  grpc::DebugGetShardManifestResponse failed;
  failed.status = int32_t(grpc::ErrorCode::UnknownError);
  co_return reply(std::move(failed));
}

}  // namespace nusk::meta::service

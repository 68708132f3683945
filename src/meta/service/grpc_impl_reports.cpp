// The fragment reports and the bulk-import methods.

#include "components/nusk_grpc/json/log_forms.hpp"
#include "platform/log/log.hpp"
#include "src/meta/service/grpc_impl.hpp"

namespace nusk::meta::service {

namespace {

// A report's answer: the status reached, or 1 after logging the caught error
// with the report (its message only: call metadata is never logged).
template <class Resp, class Req>
grpc::UnaryResult<Resp> report_reply(std::string_view label, const Result<grpc::ErrorCode>& r,
                                     const Req& req) {
  Resp resp;
  // A refusal is a code held by the result, so 13 for an unknown worker or 16 for handles outside
  // the shard's range is returned without a log line here.
  if (r) {
    resp.status = int32_t(*r);
  } else {
    // The request is printed after the manager has finished with it, so callers must pass a
    // message that has not been moved from.
    NUSK_ERROR(kServerTarget, "{}: caught error: err={}, req={:?}", label, r.error().message(),
               debug_fmt::dbg(req));
    resp.status = int32_t(grpc::ErrorCode::UnknownError);
  }
  return reply(std::move(resp));
}
}  // namespace

awaitable<grpc::UnaryResult<grpc::AppendFragMetaResponse>> MetaServiceGrpcImpl::append_delta_frag_meta(
    grpc::Request<grpc::AppendDeltaFragMetaRequest> request) {
  // Passed without std::move because report_reply may still need the message for its log line; the
  // other two reports do the same.
  Result<grpc::ErrorCode> r =
      co_await core_->worker_node_mgr().on_msg_append_delta_frag_meta(request.message);
  co_return report_reply<grpc::AppendFragMetaResponse>("append_delta_frag_meta", r, request.message);
}

awaitable<grpc::UnaryResult<grpc::AppendFragMetaResponse>> MetaServiceGrpcImpl::append_base_frag_meta(
    grpc::Request<grpc::AppendBaseFragMetaRequest> request) {
  // Base fragments go to the shard task manager, not to the worker node manager that takes deltas.
  // An index that is not bootstrapped is an error, hence status 1; a report with no fragments is
  // answered with 0.
  Result<grpc::ErrorCode> r = co_await core_->shard_task_mgr().on_msg_append_base_frag_meta(request.message);
  co_return report_reply<grpc::AppendFragMetaResponse>("append_base_frag_meta", r, request.message);
}

awaitable<grpc::UnaryResult<grpc::FinishCompactFragResponse>> MetaServiceGrpcImpl::finish_compact_fragments(
    grpc::Request<grpc::FinishCompactFragRequest> request) {
  // An unknown worker yields 13 and an untracked compaction 15, both as codes in the result rather
  // than as errors.
  Result<grpc::ErrorCode> r = co_await core_->worker_node_mgr().on_compaction_finish(request.message);
  co_return report_reply<grpc::FinishCompactFragResponse>("finish_compact_fragments", r, request.message);
}

awaitable<grpc::UnaryResult<grpc::GetImportStoragePrefixResponse>>
MetaServiceGrpcImpl::get_import_storage_prefix(grpc::Request<grpc::GetImportStoragePrefixRequest> request) {
  // The core returns a finished response instead of a Result, so there is no error branch:
  // failures already sit in its status. Nothing reads the request afterwards, so it can be moved.
  // The three import methods below work the same way.
  grpc::GetImportStoragePrefixResponse r =
      co_await core_->get_import_storage_prefix(std::move(request.message));
  co_return reply(std::move(r));
}

awaitable<grpc::UnaryResult<grpc::FinishImportResponse>> MetaServiceGrpcImpl::finish_import_partition_upload(
    grpc::Request<grpc::FinishImportPartitionUploadRequest> request) {
  grpc::FinishImportResponse r = co_await core_->finish_partition_upload(std::move(request.message));
  co_return reply(std::move(r));
}

awaitable<grpc::UnaryResult<grpc::FinishImportResponse>> MetaServiceGrpcImpl::finish_import_partition_build(
    grpc::Request<grpc::FinishImportPartitionBuildRequest> request) {
  // A store failure has already become status 1 in the core, which logs it under
  // "finish_partition_build", a shorter label than this method's name.
  grpc::FinishImportResponse r = co_await core_->finish_partition_build(std::move(request.message));
  co_return reply(std::move(r));
}

awaitable<grpc::UnaryResult<grpc::FinishImportResponse>> MetaServiceGrpcImpl::finish_import_index_upload(
    grpc::Request<grpc::FinishImportIndexUploadRequest> request) {
  grpc::FinishImportResponse r = co_await core_->finish_index_upload(std::move(request.message));
  co_return reply(std::move(r));
}

}  // namespace nusk::meta::service

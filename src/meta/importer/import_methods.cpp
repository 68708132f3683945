/*
 * Serves the bulk-import calls of the meta service: each checks what it needs of the request,
 * makes one store call and turns the result into a reply. Bad arguments are answered before the
 * store is reached, so a refusal changes nothing and logs nothing. A store error goes through
 * failed(), which both logs it and builds the reply. Nothing is kept here between calls; the steps
 * of one import meet only in the store, by zemra_task_id or, for a built task, by task_id.
 */
#include "src/meta/importer/import_methods.hpp"

#include <fmt/format.h>

#include "components/nusk_import/types.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/log/log.hpp"

namespace nusk::meta::importer {

namespace {

constexpr int32_t kSuccess = int32_t(grpc::ErrorCode::Success);
constexpr int32_t kUnknownError = int32_t(grpc::ErrorCode::UnknownError);
constexpr int32_t kInvalidArguments = int32_t(grpc::ErrorCode::InvalidArguments);

// Spelled out as ASCII ranges because isalnum depends on the locale and could let other bytes
// through unencoded.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

grpc::FinishImportResponse refused(std::string text) { return {kInvalidArguments, std::move(text)}; }

// The warning line of a failed store call and its reply.
grpc::FinishImportResponse failed(std::string_view label, const Error& e) {
  // message() gives the outermost text only: "db down" with the context "outer" is logged and
  // answered as "outer".
  NUSK_WARN(kServerTarget, "{}: caught err={}", label, e.message());
  return {kUnknownError, e.message()};
}

grpc::FinishImportResponse answer(std::string_view label, const Status& st) {
  if (!st) return failed(label, st.error());
  return {kSuccess, {}};
}

}  // namespace

std::string percent_encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  // The bytes must be unsigned: a negative char would index kHex out of range below. For example
  // '+' is 0x2B, so its halves 2 and 11 give "%2B".
  for (unsigned char c : value) {
    if (unreserved(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string import_storage_location(const config::S3ConfigWithBucket& s3, int64_t table_id,
                                    const std::vector<int64_t>& index_ids, uint64_t job_id) {
  // An empty list would also end up as i_all; get_import_storage_prefix refuses it beforehand.
  std::string path = index_ids.size() == 1
                         ? fmt::format("t_{}/i_{}/import/{}", table_id, index_ids.front(), job_id)
                         : fmt::format("t_{}/i_all/import/{}", table_id, job_id);
  std::string query =
      fmt::format("access-key={}&secret-access-key={}&endpoint={}", percent_encode_query_value(s3.access_key),
                  percent_encode_query_value(s3.secret_key), s3.endpoint);
  // A separate form, since an empty prefix in the other one would leave a double slash after the
  // bucket.
  if (s3.prefix.empty()) return fmt::format("s3://{}/{}?{}", s3.bucket, path, query);
  return fmt::format("s3://{}/{}/{}?{}", s3.bucket, s3.prefix, path, query);
}

rt::awaitable<grpc::GetImportStoragePrefixResponse> get_import_storage_prefix(
    const config::MetaServiceConfig& config, store::MetaStore& store,
    grpc::GetImportStoragePrefixRequest req) {
  grpc::GetImportStoragePrefixResponse resp;
  if (req.table_id == 0 || req.index_ids.empty()) {
    resp.status = kInvalidArguments;
    resp.error_message = "failed to start import index, table_id is 0 or index_ids is empty";
    co_return resp;
  }
  import::JobMeta job{std::move(req.zemra_task_id), req.table_id, std::move(req.index_ids), 0};
  Result<uint64_t> job_id = co_await store.create_or_get_import_job(job);
  if (!job_id) {
    grpc::FinishImportResponse f = failed("start_import_index", job_id.error());
    resp.status = f.status;
    resp.error_message = std::move(f.error_message);
    co_return resp;
  }
  resp.status = kSuccess;
  resp.job_id = *job_id;
  // Uses the ids in `job`, because req.index_ids was moved into it and must not be read any more.
  resp.storage_prefix = import_storage_location(config.s3, job.table_id, job.index_ids, *job_id);
  co_return resp;
}

rt::awaitable<grpc::FinishImportResponse> finish_partition_upload(
    store::MetaStore& store, grpc::FinishImportPartitionUploadRequest req) {
  if (!req.key_range) co_return refused("failed to mark partition upload finished, key_range is None");
  // Only a range with both keys empty is refused; one with a single empty key, such as {"",
  // "\x10"}, goes through.
  if (req.key_range->start_key.empty() && req.key_range->end_key.empty())
    co_return refused("failed to mark partition upload finished, key_range is empty");
  if (req.storage_uri.empty())
    co_return refused("failed to mark partition upload finished, storage_uri is empty");
  import::TaskParams params;
  // Keys are raw bytes and may hold zeros, so they are stored as hex: the bytes 00 ab become
  // "00ab" and an empty key stays "". Table, index and job are not set here; the store fills them
  // in for each index of the job.
  params.start_key = debug_fmt::to_hex(req.key_range->start_key);
  params.end_key = debug_fmt::to_hex(req.key_range->end_key);
  params.location = std::move(req.storage_uri);
  Status st = co_await store.add_import_task(req.zemra_task_id, std::move(params));
  co_return answer("finish_partition_upload", st);
}

rt::awaitable<grpc::FinishImportResponse> finish_partition_build(
    store::MetaStore& store, grpc::FinishImportPartitionBuildRequest req) {
  Status st;
  if (req.status == 0) {
    st = co_await store.import_task_build_success(req.task_id);
  } else {
    st = co_await store.import_task_build_fail(req.task_id, std::move(req.error_message));
  }
  co_return answer("finish_partition_build", st);
}

rt::awaitable<grpc::FinishImportResponse> finish_index_upload(store::MetaStore& store,
                                                              grpc::FinishImportIndexUploadRequest req) {
  Status st;
  if (req.status == 0) {
    st = co_await store.finish_import_job_upload(req.zemra_task_id);
  } else {
    // A failed job keeps a reason even when the report has none: status 1 with no text is stored
    // as "import upload failed, status=1".
    std::string text = req.error_message.empty() ? fmt::format("import upload failed, status={}", req.status)
                                                 : std::move(req.error_message);
    st = co_await store.fail_import_job_upload(req.zemra_task_id, std::move(text));
  }
  // Status 0 here means the report was recorded, even if it reported a failure. The label differs
  // from the function's name and is part of the tested warning text.
  co_return answer("mark_table_upload_finished", st);
}

}  // namespace nusk::meta::importer

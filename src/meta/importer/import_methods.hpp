#pragma once
// The four bulk-import methods of the meta service, as the service core
// forwards them: each returns the finished reply (outcome in `status`), never
// a transport error. A store failure is logged at warning level under
// "nusk::meta::server" and answered with status 1 and the error's message.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "components/nusk_grpc/messages/messages.hpp"
#include "platform/runtime/time.hpp"
#include "src/config/config.hpp"
#include "src/meta/service_deps.hpp"
#include "src/meta/store/metastore.hpp"

namespace nusk::meta::importer {

// Percent-encodes every byte outside the unreserved set of URIs (letters,
// digits, "-", ".", "_", "~"), so that a value keeps its meaning inside a
// query ("&", "+", "/", "#", "=" and the rest become %XX, upper-case hex).
std::string percent_encode_query_value(std::string_view value);

// The upload location handed to the import client: "s3://" bucket, the
// prefix when set, "t_<table>/i_<index>/import/<job>" (one index) or
// "t_<table>/i_all/import/<job>" (several), then the query with the access
// key, the secret key and the endpoint, the two keys percent-encoded.
std::string import_storage_location(const config::S3ConfigWithBucket& s3, int64_t table_id,
                                    const std::vector<int64_t>& index_ids, uint64_t job_id);

// GetImportStoragePrefix: opens (or finds) the job of the request's import and
// answers its id and upload location. The location is never logged.
rt::awaitable<grpc::GetImportStoragePrefixResponse> get_import_storage_prefix(
    const config::MetaServiceConfig& config, store::MetaStore& store,
    grpc::GetImportStoragePrefixRequest req);

// FinishImportPartitionUpload: records one task per index of the import's
// job for the uploaded partition.
rt::awaitable<grpc::FinishImportResponse> finish_partition_upload(
    store::MetaStore& store, grpc::FinishImportPartitionUploadRequest req);

// FinishImportPartitionBuild: settles the task a worker node built (status 0)
// or failed to build (any other status, with its error message).
rt::awaitable<grpc::FinishImportResponse> finish_partition_build(store::MetaStore& store,
                                                                 grpc::FinishImportPartitionBuildRequest req);

// FinishImportIndexUpload: closes the upload of the import's job. A report
// with a non-zero status fails the job instead, keeping the report's error
// message: a failed upload is never finished as a success.
rt::awaitable<grpc::FinishImportResponse> finish_index_upload(store::MetaStore& store,
                                                              grpc::FinishImportIndexUploadRequest req);

}  // namespace nusk::meta::importer

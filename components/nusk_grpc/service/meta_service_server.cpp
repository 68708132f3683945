#include "components/nusk_grpc/service/meta_service_server.hpp"

#include <array>
#include <cstring>

namespace nusk::grpc::meta_service_server {

namespace pg = platform::grpc;
namespace h2 = platform::http2;

namespace {

constexpr std::array<std::string_view, 14> kPaths = {
    "/nusk.MetaService/WorkerNodeHeartbeat",
    "/nusk.MetaService/ReaderNodeHeartbeat",
    "/nusk.MetaService/CreateIndex",
    "/nusk.MetaService/DropIndex",
    "/nusk.MetaService/GetIndexProgress",
    "/nusk.MetaService/AppendDeltaFragMeta",
    "/nusk.MetaService/AppendBaseFragMeta",
    "/nusk.MetaService/GetShardLocalCacheInfo",
    "/nusk.MetaService/DebugGetShardManifest",
    "/nusk.MetaService/FinishCompactFragments",
    "/nusk.MetaService/GetImportStoragePrefix",
    "/nusk.MetaService/FinishImportPartitionUpload",
    "/nusk.MetaService/FinishImportPartitionBuild",
    "/nusk.MetaService/FinishImportIndexUpload",
};

// The adapter of one method: holds a reference to the implementation for as
// long as its call runs, and starts the method's operation.
template <class Req, class Resp, asio::awaitable<UnaryResult<Resp>> (MetaService::*Method)(Request<Req>)>
struct Svc {
  std::shared_ptr<MetaService> inner;
  asio::awaitable<UnaryResult<Resp>> operator()(Request<Req>&& request) const {
    return ((*inner).*Method)(std::move(request));
  }
};

template <class Req, class Resp, asio::awaitable<UnaryResult<Resp>> (MetaService::*Method)(Request<Req>)>
std::unique_ptr<h2::StreamHandler> start(h2::StreamRef ref, h2::Request& request,
                                         const std::shared_ptr<MetaService>& inner, size_t limit) {
  using Adapter = Svc<Req, Resp, Method>;
  auto call = std::make_unique<pg::UnaryCall<Req, Resp, Adapter>>(std::move(ref), limit, Adapter{inner});
  if (!call->accept_headers(request)) return nullptr;
  return call;
}

}  // namespace

int MetaServiceServer::method_index(std::string_view path) {
  // By length first, then by content.
  for (size_t i = 0; i < kPaths.size(); ++i)
    if (kPaths[i].size() == path.size() && std::memcmp(kPaths[i].data(), path.data(), path.size()) == 0)
      return static_cast<int>(i);
  return -1;
}

std::unique_ptr<h2::StreamHandler> MetaServiceServer::call(h2::StreamRef ref, h2::Request& request) {
  const size_t limit = max_decoding_message_size_.value_or(pg::kDefaultMaxMessage);
  const auto& in = inner_;
  switch (method_index(pg::request_path(request.path))) {
    case 0:
      return start<WorkerNodeHeartbeatRequest, WorkerNodeHeartbeatResponse,
                   &MetaService::worker_node_heartbeat>(std::move(ref), request, in, limit);
    case 1:
      return start<ReaderNodeHeartbeatRequest, ReaderNodeHeartbeatResponse,
                   &MetaService::reader_node_heartbeat>(std::move(ref), request, in, limit);
    case 2:
      return start<CreateIndexRequest, CreateIndexResponse, &MetaService::create_index>(std::move(ref),
                                                                                        request, in, limit);
    case 3:
      return start<DropIndexRequest, DropIndexResponse, &MetaService::drop_index>(std::move(ref), request, in,
                                                                                  limit);
    case 4:
      return start<GetIndexProgressRequest, GetIndexProgressResponse, &MetaService::get_index_progress>(
          std::move(ref), request, in, limit);
    case 5:
      return start<AppendDeltaFragMetaRequest, AppendFragMetaResponse, &MetaService::append_delta_frag_meta>(
          std::move(ref), request, in, limit);
    case 6:
      return start<AppendBaseFragMetaRequest, AppendFragMetaResponse, &MetaService::append_base_frag_meta>(
          std::move(ref), request, in, limit);
    case 7:
      return start<GetShardLocalCacheRequest, GetShardLocalCacheResponse,
                   &MetaService::get_shard_local_cache_info>(std::move(ref), request, in, limit);
    case 8:
      return start<DebugGetShardManifestRequest, DebugGetShardManifestResponse,
                   &MetaService::debug_get_shard_manifest>(std::move(ref), request, in, limit);
    case 9:
      return start<FinishCompactFragRequest, FinishCompactFragResponse,
                   &MetaService::finish_compact_fragments>(std::move(ref), request, in, limit);
    case 10:
      return start<GetImportStoragePrefixRequest, GetImportStoragePrefixResponse,
                   &MetaService::get_import_storage_prefix>(std::move(ref), request, in, limit);
    case 11:
      return start<FinishImportPartitionUploadRequest, FinishImportResponse,
                   &MetaService::finish_import_partition_upload>(std::move(ref), request, in, limit);
    case 12:
      return start<FinishImportPartitionBuildRequest, FinishImportResponse,
                   &MetaService::finish_import_partition_build>(std::move(ref), request, in, limit);
    case 13:
      return start<FinishImportIndexUploadRequest, FinishImportResponse,
                   &MetaService::finish_import_index_upload>(std::move(ref), request, in, limit);
    default:
      pg::respond_unimplemented(ref);
      return nullptr;
  }
}

}  // namespace nusk::grpc::meta_service_server

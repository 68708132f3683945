#include "components/nusk_grpc/service/meta_service.hpp"

namespace nusk::grpc {

namespace {
platform::grpc::RpcStatus not_implemented(std::string_view method) {
  // GetIndexProgress has no implementation in this service at all, and its
  // answer has always said so in words of its own.
  if (method == "GetIndexProgress") return {platform::grpc::Code::Unimplemented, "not yet implemented"};
  return {platform::grpc::Code::Unimplemented, std::string(method) + " is not implemented yet"};
}
}  // namespace

#define NUSK_META_DEFAULT(Method, Req, Resp, op)                     \
  asio::awaitable<UnaryResult<Resp>> MetaService::op(Request<Req>) { \
    co_return std::unexpected(not_implemented(#Method));             \
  }
NUSK_META_SERVICE_METHODS(NUSK_META_DEFAULT)
#undef NUSK_META_DEFAULT

}  // namespace nusk::grpc

#include "components/nusk_grpc/service/meta_service_server.hpp"

#include <cstring>
#include <iterator>

namespace nusk::grpc::meta_service_server {

namespace pg = platform::grpc;
namespace h2 = platform::http2;

namespace {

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

// One entry per method, in service order: its path and the start of its
// call path.
struct Method {
  std::string_view path;
  std::unique_ptr<h2::StreamHandler> (*start)(h2::StreamRef, h2::Request&,
                                              const std::shared_ptr<MetaService>&, size_t);
};

#define NUSK_META_METHOD(Name, Req, Resp, op) \
  {"/nusk.MetaService/" #Name, &start<Req, Resp, &MetaService::op>},
constexpr Method kMethods[] = {NUSK_META_SERVICE_METHODS(NUSK_META_METHOD)};
#undef NUSK_META_METHOD

}  // namespace

int MetaServiceServer::method_index(std::string_view path) {
  // By length first, then by content.
  for (size_t i = 0; i < std::size(kMethods); ++i) {
    std::string_view p = kMethods[i].path;
    if (p.size() == path.size() && std::memcmp(p.data(), path.data(), path.size()) == 0)
      return static_cast<int>(i);
  }
  return -1;
}

std::unique_ptr<h2::StreamHandler> MetaServiceServer::call(h2::StreamRef ref, h2::Request& request) {
  const size_t limit = max_decoding_message_size_.value_or(pg::kDefaultMaxMessage);
  const int i = method_index(pg::request_path(request.path));
  if (i < 0) {
    pg::respond_unimplemented(ref);
    return nullptr;
  }
  return kMethods[i].start(std::move(ref), request, inner_, limit);
}

}  // namespace nusk::grpc::meta_service_server

#pragma once
// The gRPC service object of nusk.MetaService: picks the method by the exact
// request path and runs the unary call path of that method against one
// shared MetaService implementation.

#include <memory>
#include <optional>
#include <string_view>

#include "components/nusk_grpc/service/meta_service.hpp"
#include "platform/grpc/server.hpp"

namespace nusk::grpc::meta_service_server {

class MetaServiceServer : public platform::grpc::Service {
 public:
  static constexpr std::string_view kServiceName = "nusk.MetaService";

  explicit MetaServiceServer(std::shared_ptr<MetaService> inner) : inner_(std::move(inner)) {}

  // Dispatches one request. A path that names none of the 14 methods gets
  // the unimplemented answer at once; its body is not read.
  std::unique_ptr<platform::http2::StreamHandler> call(platform::http2::StreamRef ref,
                                                       platform::http2::Request& request) override;

  // The method index (0.., in service order) of a request path, or -1.
  static int method_index(std::string_view path);

 private:
  std::shared_ptr<MetaService> inner_;
  // Unset: 4194304 bytes for requests, no limit for replies.
  std::optional<size_t> max_decoding_message_size_;
  std::optional<size_t> max_encoding_message_size_;
};

}  // namespace nusk::grpc::meta_service_server

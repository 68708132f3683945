// A grpc++ server (callback API) answering nusk.MetaService/DropIndex at once
// with an empty reply: prints its port and serves until standard input closes.

#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "meta.grpc.pb.h"

namespace {
class Immediate final : public nusk::MetaService::CallbackService {
  grpc::ServerUnaryReactor* DropIndex(grpc::CallbackServerContext* ctx, const nusk::DropIndexRequest*,
                                      nusk::DropIndexResponse*) override {
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};
}  // namespace

int main() {
  Immediate service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown();
  return 0;
}

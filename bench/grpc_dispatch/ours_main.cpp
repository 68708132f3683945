// The meta gRPC server answering DropIndex at once with an empty reply:
// prints its port and serves until standard input closes. Argument: number
// of io threads (default: one per processor).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "components/nusk_grpc/service/meta_grpc_server.hpp"

namespace {
using namespace nusk::grpc;

class Immediate : public MetaService {
 public:
  asio::awaitable<UnaryResult<DropIndexResponse>> drop_index(Request<DropIndexRequest>) override {
    co_return Response<DropIndexResponse>{};
  }
};
}  // namespace

int main(int argc, char** argv) {
  nusk::rt::Runtime runtime(argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0);
  auto addr = grpc_listen_addr("http://127.0.0.1:0");
  auto server = MetaGrpcServer::bind(runtime, *addr, std::make_shared<Immediate>());
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("%u\n", (*server)->local_endpoint().port());
  std::fflush(stdout);
  auto [tx, rx] = nusk::rt::oneshot<nusk::rt::Unit>();
  auto* s = server->get();
  auto serving = [s, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
    co_await s->serve(std::move(rx));
  };
  std::thread waiter([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    tx.send();
  });
  runtime.block_on(serving());
  waiter.join();
  return 0;
}

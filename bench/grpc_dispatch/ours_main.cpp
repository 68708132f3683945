// The meta gRPC server answering DropIndex at once with an empty reply:
// prints its port and serves until standard input closes. Argument: number
// of io threads (default: one per processor).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "components/nusk_grpc/service/stdin_server.hpp"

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
  return serve_until_stdin_closes(std::make_shared<Immediate>(),
                                  argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0);
}

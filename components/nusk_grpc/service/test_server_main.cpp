// A meta gRPC server with a test implementation, for the wire tests: prints
// its port on standard output and serves until standard input closes.
//
// Overridden operations (all others keep their defaults):
//   CreateIndex: status 0, error_message "<table_name>|<metadata names, comma
//     separated>", so a test sees which message and which metadata arrived.
//   DropIndex: waits index_id milliseconds, then counts one finished drop.
//   DebugGetShardManifest: shard_id = number of finished drops.
//   FinishCompactFragments: status 9 with the request's addr as text and the
//     status metadata "x-detail: yes".

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <iostream>

#include "components/nusk_grpc/service/meta_grpc_server.hpp"

namespace {

using namespace nusk::grpc;
namespace pg = nusk::platform::grpc;

class TestService : public MetaService {
 public:
  asio::awaitable<UnaryResult<CreateIndexResponse>> create_index(
      Request<CreateIndexRequest> request) override {
    CreateIndexResponse r;
    r.error_message = request.message.table_info ? request.message.table_info->table_name : "-";
    r.error_message += "|";
    for (size_t i = 0; i < request.metadata.size(); ++i)
      r.error_message += (i ? "," : "") + request.metadata[i].name;
    co_return Response<CreateIndexResponse>{std::move(r), {}};
  }

  asio::awaitable<UnaryResult<DropIndexResponse>> drop_index(Request<DropIndexRequest> request) override {
    asio::steady_timer t(co_await asio::this_coro::executor,
                         std::chrono::milliseconds(request.message.index_id));
    co_await t.async_wait(asio::use_awaitable);
    ++drops_;
    co_return Response<DropIndexResponse>{};
  }

  asio::awaitable<UnaryResult<DebugGetShardManifestResponse>> debug_get_shard_manifest(
      Request<DebugGetShardManifestRequest>) override {
    DebugGetShardManifestResponse r;
    r.shard_id = drops_.load();
    co_return Response<DebugGetShardManifestResponse>{std::move(r), {}};
  }

  asio::awaitable<UnaryResult<FinishCompactFragResponse>> finish_compact_fragments(
      Request<FinishCompactFragRequest> request) override {
    co_return std::unexpected(
        pg::RpcStatus(pg::Code::FailedPrecondition, request.message.addr, {{"x-detail", "yes"}}));
  }

 private:
  std::atomic<uint64_t> drops_{0};
};

}  // namespace

int main() {
  nusk::rt::Runtime runtime(2);
  auto addr = grpc_listen_addr("http://127.0.0.1:0");
  auto server = MetaGrpcServer::bind(runtime, *addr, std::make_shared<TestService>());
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

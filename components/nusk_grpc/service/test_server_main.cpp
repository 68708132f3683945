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

#include "components/nusk_grpc/service/stdin_server.hpp"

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

int main() { return serve_until_stdin_closes(std::make_shared<TestService>(), 2); }

#pragma once
// A fake worker node served as a real gRPC server (nusk.WorkerService over the
// project's HTTP/2 and gRPC server layers), for tests of the meta service's
// worker client path end to end. Each method answers from its script, one
// entry per call in order, then from its default: a reply status, a gRPC
// error status, a delay on the given time source, or no answer at all until
// the server is released or shut down. Every call is recorded as it arrives.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "components/nusk_grpc/messages/worker.hpp"
#include "platform/base/error.hpp"
#include "platform/grpc/server.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::testing {

// One scripted answer.
struct FakeWorkerReply {
  // The reply's own status field (0: the worker accepted).
  int32_t status = 0;
  // A failed call with this gRPC status instead of a reply.
  std::optional<platform::grpc::RpcStatus> error;
  // Waited on the server's time source before answering.
  rt::Duration delay{};
  // Never answers (until release_hung() or shutdown()).
  bool hang = false;
};

// One call as the server received it: the method path and the request.
struct FakeWorkerCall {
  std::string path;
  std::optional<grpc::AddShardRequest> add_shard;
  std::optional<grpc::CompactFragRequest> compact;
  std::optional<grpc::ImportWriteRequest> import_write;
};

class FakeWorkerServer {
 public:
  static constexpr std::string_view kServiceName = "nusk.WorkerService";

  // Binds 127.0.0.1 on a free port and starts serving on `runtime`'s
  // contexts; delays run on `time`.
  static Result<std::unique_ptr<FakeWorkerServer>> start(rt::Runtime& runtime, rt::TimeRef time);
  ~FakeWorkerServer();

  // "http://127.0.0.1:<port>", the address a worker would report.
  std::string addr() const;

  // Appends one answer to the script of `path` (one of the three method paths).
  void script(std::string_view path, FakeWorkerReply reply);
  // The answer of `path` once its script is used up.
  void set_default(std::string_view path, FakeWorkerReply reply);

  std::vector<FakeWorkerCall> calls() const;
  size_t calls(std::string_view path) const;
  // Calls received but not answered yet (delayed or hung).
  size_t pending() const;

  // Ends every call still waiting (hung or delayed) with UNAVAILABLE.
  void release_hung();
  // Releases waiting calls, stops accepting and waits for the open calls
  // (blocks on the runtime: not to be called from its threads).
  void shutdown();

  struct State;

 private:
  FakeWorkerServer() = default;
  rt::Runtime* runtime_ = nullptr;
  std::shared_ptr<State> state_;
  std::unique_ptr<platform::grpc::Router> router_;
  std::shared_ptr<platform::http2::Server> server_;
  bool stopped_ = false;
};

}  // namespace nusk::testing

#pragma once
// Scripted fakes of the worker and reader nodes, the peers the service calls
// but does not run. Each method of a fake client answers from its script:
// queued replies or gRPC failures, each after an optional delay on the time
// source the fake was given (a ManualTime in tests), then a default reply
// once the script is used up. Every request is recorded as it arrives. The
// factories hand out one fake per address and can refuse connections.
//
//   FakeWorkerClientFactory workers(time);
//   auto w = workers.node("10.0.0.1:3000");
//   w->add_shard_calls.fail(RpcStatus(14, "down"));            // first call
//   w->add_shard_calls.reply({.status = 1}, std::chrono::seconds(2));  // second
//   ... run the code under test ...
//   EXPECT_EQ(w->add_shard_calls.requests().size(), 2u);

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "components/nusk_grpc/clients/reader_node_client.hpp"
#include "platform/runtime/time.hpp"
#include "src/worker/worker_node_client.hpp"

namespace nusk::testing {

namespace asio = boost::asio;
using platform::grpc::RpcStatus;
using platform::grpc::UnaryResult;

// One unary method of a fake node.
template <class Req, class Resp>
class ScriptedCall {
 public:
  explicit ScriptedCall(rt::TimeRef time) : time_(std::move(time)) {}

  // Queues the outcome of the next unscripted call.
  void reply(Resp r, rt::Duration delay = {}) {
    push({platform::grpc::Response<Resp>{std::move(r), {}}, delay});
  }
  void fail(RpcStatus status, rt::Duration delay = {}) { push({std::unexpected(std::move(status)), delay}); }
  // The reply once the script is used up (a default message at first), and
  // the delay of those calls.
  void set_default(Resp r, rt::Duration delay = {}) {
    std::lock_guard lock(mu_);
    default_ = std::move(r);
    default_delay_ = delay;
  }

  // Every request so far, in arrival order; and how many calls have
  // answered (a delayed call is recorded before it answers).
  std::vector<Req> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }
  // Takes out the requests recorded so far: a long run that reads them as
  // they come keeps its memory flat.
  std::vector<Req> take_requests() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }

  asio::awaitable<UnaryResult<Resp>> operator()(const Req& request) {
    Step step = take(request);
    if (step.delay > rt::Duration::zero()) co_await time_->sleep_for(step.delay);
    {
      std::lock_guard lock(mu_);
      ++answered_;
    }
    co_return std::move(step.outcome);
  }

 private:
  struct Step {
    UnaryResult<Resp> outcome;
    rt::Duration delay{};
  };
  void push(Step s) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(s));
  }
  Step take(const Req& request) {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (script_.empty()) return {platform::grpc::Response<Resp>{default_, {}}, default_delay_};
    Step s = std::move(script_.front());
    script_.pop_front();
    return s;
  }

  rt::TimeRef time_;
  mutable std::mutex mu_;
  std::deque<Step> script_;
  Resp default_{};
  rt::Duration default_delay_{};
  std::vector<Req> requests_;
  size_t answered_ = 0;
};

class FakeWorkerClient final : public worker::WorkerNodeClient {
 public:
  explicit FakeWorkerClient(rt::TimeRef time)
      : add_shard_calls(time), compact_fragments_calls(time), import_write_calls(time) {}

  ScriptedCall<grpc::AddShardRequest, grpc::AddShardResponse> add_shard_calls;
  ScriptedCall<grpc::CompactFragRequest, grpc::CompactFragResponse> compact_fragments_calls;
  ScriptedCall<grpc::ImportWriteRequest, grpc::ImportWriteResponse> import_write_calls;

  asio::awaitable<UnaryResult<grpc::AddShardResponse>> add_shard(const grpc::AddShardRequest& r) override {
    co_return co_await add_shard_calls(r);
  }
  asio::awaitable<UnaryResult<grpc::CompactFragResponse>> compact_fragments(
      const grpc::CompactFragRequest& r) override {
    co_return co_await compact_fragments_calls(r);
  }
  asio::awaitable<UnaryResult<grpc::ImportWriteResponse>> import_write(
      const grpc::ImportWriteRequest& r) override {
    co_return co_await import_write_calls(r);
  }
};

class FakeReaderClient final : public grpc::reader::ReaderNodeClient {
 public:
  explicit FakeReaderClient(rt::TimeRef time) : warmup_shard_calls(std::move(time)) {}

  ScriptedCall<grpc::reader::WarmupShardRequest, grpc::reader::WarmupShardResponse> warmup_shard_calls;

  asio::awaitable<UnaryResult<grpc::reader::WarmupShardResponse>> warmup_shard(
      const grpc::reader::WarmupShardRequest& r) override {
    co_return co_await warmup_shard_calls(r);
  }
};

// The connection side shared by both factories: one fake per address,
// refusals queued per address, every attempt recorded.
template <class Fake>
class FakeNodes {
 public:
  explicit FakeNodes(rt::TimeRef time) : time_(std::move(time)) {}

  // The fake of `addr`, created on first use; connect hands out the same one.
  std::shared_ptr<Fake> node(const std::string& addr) {
    std::lock_guard lock(mu_);
    return node_locked(addr);
  }
  // The next `times` connection attempts to `addr` fail with `error`, each
  // after `delay`.
  void refuse(const std::string& addr, int times, Error error, rt::Duration delay = {}) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < times; ++i) refusals_[addr].push_back({error, delay});
  }
  // Every connection attempt, in order.
  std::vector<std::string> attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 protected:
  asio::awaitable<Result<std::shared_ptr<Fake>>> attempt(const std::string& addr) {
    std::optional<Refusal> refusal;
    std::shared_ptr<Fake> fake;
    {
      std::lock_guard lock(mu_);
      attempts_.push_back(addr);
      auto& queue = refusals_[addr];
      if (!queue.empty()) {
        refusal = std::move(queue.front());
        queue.pop_front();
      } else {
        fake = node_locked(addr);
      }
    }
    if (refusal) {
      if (refusal->delay > rt::Duration::zero()) co_await time_->sleep_for(refusal->delay);
      co_return std::unexpected(std::move(refusal->error));
    }
    co_return fake;
  }

 private:
  struct Refusal {
    Error error;
    rt::Duration delay{};
  };
  std::shared_ptr<Fake> node_locked(const std::string& addr) {
    auto& f = nodes_[addr];
    if (!f) f = std::make_shared<Fake>(time_);
    return f;
  }

  rt::TimeRef time_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Fake>> nodes_;
  std::map<std::string, std::deque<Refusal>> refusals_;
  std::vector<std::string> attempts_;
};

class FakeWorkerClientFactory final : public worker::WorkerClientFactory, public FakeNodes<FakeWorkerClient> {
 public:
  using FakeNodes::FakeNodes;
  asio::awaitable<Result<std::shared_ptr<worker::WorkerNodeClient>>> connect(
      const std::string& addr) override {
    auto r = co_await attempt(addr);
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return std::shared_ptr<worker::WorkerNodeClient>(std::move(*r));
  }
};

class FakeReaderClientFactory final : public grpc::reader::ReaderClientFactory,
                                      public FakeNodes<FakeReaderClient> {
 public:
  using FakeNodes::FakeNodes;
  asio::awaitable<Result<std::shared_ptr<grpc::reader::ReaderNodeClient>>> connect(
      const std::string& url) override {
    auto r = co_await attempt(url);
    if (!r) co_return std::unexpected(std::move(r).error());
    co_return std::shared_ptr<grpc::reader::ReaderNodeClient>(std::move(*r));
  }
};

}  // namespace nusk::testing

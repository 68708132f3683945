/*
 * Lets a test run asynchronous reader code without real waiting, against in-memory readers whose
 * answers are set beforehand. World ties the parts to the one ManualTime held by its Loop:
 * heartbeats go into the pool, connections come from ScriptedReaders, and a ScriptedReader plays
 * back its queue while recording what it received. A node has to be scripted before the call that
 * should see it, because a call takes its step when it starts. Coroutines spawned here move only
 * while the Loop settles, runs or advances.
 */
#pragma once
// Test helpers of the reader side: a loop that drives coroutines on a manual
// time, and scripted reader nodes (replies, failures and delays per call,
// refused connections per address, every request recorded).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "components/nusk_grpc/clients/reader_node_client.hpp"
#include "platform/runtime/time.hpp"
#include "src/meta/reader/reader_pool/reader_pool.hpp"
#include "src/meta/reader/shard_cache/manager.hpp"

namespace nusk::meta::reader::testing {

namespace asio = boost::asio;
using grpc::reader::WarmupShardRequest;
using grpc::reader::WarmupShardResponse;
using platform::grpc::RpcStatus;
using platform::grpc::UnaryResult;

class Loop {
 public:
  Loop() : time(std::make_shared<rt::ManualTime>()) {}
  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    // The future also carries an exception thrown by the coroutine, which get() rethrows in the
    // test. Nothing of the coroutine runs until the loop is polled.
    return asio::co_spawn(io, std::move(aw), asio::use_future);
  }
  // Runs handlers until a poll finds none. An io_context that ran out of work counts as stopped,
  // and poll() would then return 0 at once, so restart() has to come before each poll.
  void settle() {
    for (;;) {
      io.restart();
      if (io.poll() == 0) return;
    }
  }
  // To completion, the manual time jumping to each parked wait.
  template <class T>
  T run(asio::awaitable<T> aw) {
    auto fut = spawn(std::move(aw));
    for (;;) {
      settle();
      // The zero wait only asks whether the result is there. Example: a coroutine sleeping 2 s is
      // parked by the first settle(), the time then jumps by 2 s, and the second settle() finishes
      // it. If it is unfinished and no timed wait is left, the throw replaces an endless loop.
      if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return fut.get();
      if (!time->advance_to_next()) throw std::logic_error("the coroutine waits on nothing");
    }
  }
  // The first settle() lets spawned coroutines reach their sleeps, so these are measured from the
  // time before the step. The second runs whatever the step made due.
  void advance(rt::Duration d) {
    settle();
    time->advance(d);
    settle();
  }

  std::shared_ptr<rt::ManualTime> time;
  // Declared after `time`, so it is destroyed first, along with handlers it still holds.
  asio::io_context io;
};

class ScriptedReader final : public grpc::reader::ReaderNodeClient {
 public:
  explicit ScriptedReader(rt::TimeRef time) : time_(std::move(time)) {}
  void reply(WarmupShardResponse r, rt::Duration delay = {}) {
    std::lock_guard l(mu_);
    script_.push_back({platform::grpc::Response<WarmupShardResponse>{std::move(r), {}}, delay});
  }
  // Queues a failure of the call itself. A reader that answers but refuses is scripted with
  // reply() and a non-zero status instead.
  void fail(RpcStatus s, rt::Duration delay = {}) {
    std::lock_guard l(mu_);
    script_.push_back({std::unexpected(std::move(s)), delay});
  }
  // Serves the calls that find the script empty, however many there are. Calls already started
  // keep the step they took.
  void set_default(WarmupShardResponse r, rt::Duration delay = {}) {
    std::lock_guard l(mu_);
    default_ = std::move(r);
    default_delay_ = delay;
  }
  std::vector<WarmupShardRequest> requests() const {
    std::lock_guard l(mu_);
    return requests_;
  }
  size_t answered() const {
    std::lock_guard l(mu_);
    return answered_;
  }
  // Records the request and picks the step under the lock, then sleeps and answers without it.
  // Keeping the mutex across co_await would block other users of this node while the call is
  // parked. A call still in its delay shows up in requests() but not yet in answered().
  asio::awaitable<UnaryResult<WarmupShardResponse>> warmup_shard(WarmupShardRequest request) override {
    Step step;
    {
      std::lock_guard l(mu_);
      requests_.push_back(std::move(request));
      if (script_.empty()) {
        // The default is copied, not moved, so that it stays usable for the next call.
        step = {platform::grpc::Response<WarmupShardResponse>{default_, {}}, default_delay_};
      } else {
        step = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (step.delay > rt::Duration::zero()) co_await time_->sleep_for(step.delay);
    {
      std::lock_guard l(mu_);
      ++answered_;
    }
    co_return std::move(step.outcome);
  }

 private:
  struct Step {
    // Starts as an error, so a step that was not filled in cannot pass for a reply.
    UnaryResult<WarmupShardResponse> outcome = std::unexpected(RpcStatus(2, "unset"));
    rt::Duration delay{};
  };
  rt::TimeRef time_;
  mutable std::mutex mu_;
  std::deque<Step> script_;
  WarmupShardResponse default_{};
  rt::Duration default_delay_{};
  std::vector<WarmupShardRequest> requests_;
  size_t answered_ = 0;
};

// One scripted reader per URL.
class ScriptedReaders final : public grpc::reader::ReaderClientFactory {
 public:
  explicit ScriptedReaders(rt::TimeRef time) : time_(std::move(time)) {}
  // Creates the node on first use and returns the same one afterwards, so a test can script a URL
  // before anything connects to it.
  std::shared_ptr<ScriptedReader> node(const std::string& url) {
    std::lock_guard l(mu_);
    auto& n = nodes_[url];
    if (!n) n = std::make_shared<ScriptedReader>(time_);
    return n;
  }
  // Adds to refusals already queued for the URL. With `times` 2, the next two connects fail with
  // `error` and the third gets the node; zero or less adds nothing.
  void refuse(const std::string& url, int times, Error error) {
    std::lock_guard l(mu_);
    for (int i = 0; i < times; ++i) refusals_[url].push_back(error);
  }
  std::vector<std::string> attempts() const {
    std::lock_guard l(mu_);
    return attempts_;
  }
  asio::awaitable<Result<std::shared_ptr<grpc::reader::ReaderNodeClient>>> connect(std::string url) override {
    {
      std::lock_guard l(mu_);
      // Recorded before the refusal check, so attempts() counts refused connections too.
      attempts_.push_back(url);
      auto& q = refusals_[url];
      if (!q.empty()) {
        Error e = q.front();
        q.pop_front();
        co_return std::unexpected(std::move(e));
      }
    }
    // The lock's scope has ended here because node() takes the same non-recursive mutex; calling
    // it with the lock held would deadlock.
    co_return std::shared_ptr<grpc::reader::ReaderNodeClient>(node(url));
  }

 private:
  rt::TimeRef time_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ScriptedReader>> nodes_;
  std::map<std::string, std::deque<Error>> refusals_;
  std::vector<std::string> attempts_;
};

using shard_cache::manager::ShardEventIndexInfo;
using shard_cache::manager::ShardInfo;

inline ShardInfo shard(int64_t t, int64_t i, uint64_t id, std::string start, std::string end, uint64_t epoch = 1,
                       uint64_t seq = 1) {
  ShardInfo s;
  s.table_id = t;
  s.index_id = i;
  s.shard_id = id;
  s.range = common::shard::HandleRange::from_bytes(start, end);
  s.epoch = epoch;
  s.seq = seq;
  return s;
}
inline ShardEventIndexInfo index_info(int64_t t, int64_t i) {
  ShardEventIndexInfo x;
  x.table_info.table_id = t;
  x.table_info.table_name = "t" + std::to_string(t);
  x.index_info.table_id = t;
  x.index_info.index_id = i;
  x.index_info.index_name = "i" + std::to_string(i);
  return x;
}
inline grpc::ReaderNodeHeartbeatRequest beat(std::string addr, std::vector<uint64_t> ids = {},
                                             std::string engine = "") {
  grpc::ReaderNodeHeartbeatRequest r;
  // Must be built before `addr` is moved out below. beat("r") gives the engine address "engine-r".
  if (engine.empty()) engine = "engine-" + addr;
  r.addr = std::move(addr);
  r.status = grpc::ReaderNodeStatus{};
  r.sorvel_server_addr = std::move(engine);
  r.cached_shard_ids = std::move(ids);
  return r;
}

// A manager and a pool on scripted readers and a manual time.
struct World {
  // The pool is given the manager and the readers, so both are made first. All of them get the
  // same loop.time, so one jump of the clock is seen by all.
  explicit World(config::MetaServiceConfig c = {}) : cfg(std::move(c)) {
    readers = std::make_shared<ScriptedReaders>(loop.time);
    manager = shard_cache::manager::ShardCacheManager::create(cfg, loop.time);
    pool = reader_pool::ReaderPool::create(cfg, manager, loop.time, readers);
  }
  // The scripted node behind a reader address.
  std::shared_ptr<ScriptedReader> node(const std::string& addr) {
    // Nodes are keyed by URL, so the bare address is converted first.
    return readers->node(reader_pool::ReaderNodeMeta::url_of(addr));
  }
  grpc::ReaderNodeHeartbeatResponse heartbeat(grpc::ReaderNodeHeartbeatRequest r) {
    // A rejected heartbeat throws, so a broken setup ends the test here and not in a later, less
    // clear check.
    auto out = loop.run(pool->handle_heartbeat(r));
    if (!out) throw std::runtime_error(out.error().message());
    return *out;
  }
  shard_cache::metadata::Delta recount() { return loop.run(manager->mirror().recount()); }
  // The allocation of the shard at `start` of index (t, i): reader addresses.
  std::vector<std::string> readers_of(int64_t t, int64_t i, const std::string& start) {
    // The markers "<no index>" and "<no shard>" keep a missing entry apart from a shard without an
    // allocation, which gives an empty list. The coroutine reads its captures through `body`,
    // which therefore has to live until run() returns.
    auto body = [&]() -> asio::awaitable<std::vector<std::string>> {
      auto map = co_await manager->mirror().read_index_metadata();
      auto it = map->find({t, i});
      if (it == map->end()) co_return std::vector<std::string>{"<no index>"};
      auto* s = it->second.find(common::shard::RangeBound::from_start_bytes(start));
      if (!s) co_return std::vector<std::string>{"<no shard>"};
      if (!s->cache_allocation) co_return std::vector<std::string>{};
      co_return s->cache_allocation->reader_addrs;
    };
    return loop.run(body());
  }

  // Declared first and so destroyed last: the pool, manager and readers go while the loop and its
  // time still exist.
  Loop loop;
  config::MetaServiceConfig cfg;
  std::shared_ptr<ScriptedReaders> readers;
  std::shared_ptr<shard_cache::manager::ShardCacheManager> manager;
  std::shared_ptr<reader_pool::ReaderPool> pool;
};

}  // namespace nusk::meta::reader::testing

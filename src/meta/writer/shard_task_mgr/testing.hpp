#pragma once
// Fixtures of the scheduling tests: shard records, indexes over the in-memory
// store, a recording worker node manager and the manager driven on a test
// loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "components/nusk_service_discovery/election/fake_leadership_testing.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/store/mem_store.hpp"
#include "src/meta/writer/fts_index/fts_index.hpp"
#include "src/meta/writer/fts_index/fts_index_testing.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr_api.hpp"

namespace nusk::meta::writer::testing {

// FTSIndex, FTSIndexRef, ShardRef and HandleRange come with the index helpers.
using ::nusk::common::shard::RangeBound;

inline std::shared_ptr<store::MemMetaStore> mem_store() {
  return std::make_shared<store::MemMetaStore>(
      std::make_shared<service_discovery::election::FakeLeadership>(), std::make_shared<rt::ManualTime>());
}

// Adds shards cut at `cuts` (ascending keys): ids 1, 2, ... from the left.
inline boost::asio::awaitable<void> fill_index(FTSIndex& index, std::vector<std::string> cuts) {
  std::string start;
  uint64_t id = 1;
  cuts.push_back("");
  for (const std::string& end : cuts) {
    HandleRange r = range(start, end);
    co_await index.add_shard(r.start, make_shard(id++, r, "w1", index.table_id(), index.index_id()));
    start = end;
  }
}

class FakeWorkerNodeMgr : public worker_node_mgr::WorkerNodeMgrApi {
 public:
  struct Call {
    std::string addr;
    std::vector<uint64_t> adds;
    std::vector<uint64_t> removes;
  };
  boost::asio::awaitable<Status> send_modify_shard(
      std::string addr, std::vector<worker_node_task::ModifyShardTaskAdd> adds,
      std::vector<worker_node_task::ModifyShardTaskRemove> removes) override {
    std::lock_guard lock(mu);
    Call c{addr, {}, {}};
    for (auto& a : adds) c.adds.push_back(a.header.shard_id);
    for (auto& r : removes) c.removes.push_back(r.shard_id);
    if (addr == failing_addr) {
      calls.push_back(std::move(c));
      co_return make_error("worker is down");
    }
    // Removals first, as the proxy applies them.
    for (uint64_t id : c.removes) scheduled[addr].erase(id);
    for (uint64_t id : c.adds) scheduled[addr].insert(id);
    calls.push_back(std::move(c));
    co_return Status{};
  }
  // Rotates over `registered`, like the real manager.
  boost::asio::awaitable<std::optional<std::string>> select_worker_node_addr() override {
    std::lock_guard lock(mu);
    if (registered.empty()) co_return std::nullopt;
    co_return registered[round_robin++ % registered.size()];
  }
  boost::asio::awaitable<bool> is_worker_registered(std::string addr) override {
    std::lock_guard lock(mu);
    co_return std::find(registered.begin(), registered.end(), addr) != registered.end();
  }
  boost::asio::awaitable<bool> holds_shard(std::string addr, uint64_t shard_id) override {
    std::lock_guard lock(mu);
    if (std::find(registered.begin(), registered.end(), addr) == registered.end()) co_return false;
    auto it = scheduled.find(addr);
    co_return it != scheduled.end() && it->second.contains(shard_id);
  }
  boost::asio::awaitable<Status> send_create_worker_node(std::string addr) override {
    std::lock_guard lock(mu);
    created.push_back(addr);
    if (addr == failing_addr) co_return make_error("worker is down");
    co_return Status{};
  }
  boost::asio::awaitable<Status> send_add_compaction(
      const shard_info::ShardInfo& shard, const worker_node_task::CompactionState& compaction) override {
    std::lock_guard lock(mu);
    compactions.push_back(compaction);
    if (shard.writer == failing_addr) co_return make_error("worker is down");
    co_return Status{};
  }
  std::mutex mu;
  std::vector<Call> calls;
  std::vector<worker_node_task::CompactionState> compactions;
  std::string failing_addr;
  std::vector<std::string> registered;
  // The shards on each worker's schedule, as the modifications sent leave
  // them (a test may place some itself).
  std::map<std::string, std::set<uint64_t>> scheduled;
  size_t round_robin = 0;
  std::vector<std::string> created;  // every send_create_worker_node, in order
};

// A CreateIndex request of a clustered table with one integer key and one
// text column indexed.
inline grpc::CreateIndexRequest create_index_request(int64_t table_id, int64_t index_id = 1) {
  auto col = [](int32_t type, bool primary) {
    grpc::ColumnInfo c;
    c.type = type;
    c.flag = 1u;
    c.is_primary_key = primary;
    return c;
  };
  grpc::TableInfo t;
  t.table_id = table_id;
  t.database_name = "db";
  t.table_name = "t";
  t.is_clustered = true;
  t.columns = {col(8, true)};
  grpc::IndexInfo i;
  i.table_id = table_id;
  i.index_id = index_id;
  i.columns = {col(15, false)};
  grpc::CreateIndexRequest req;
  req.table_info = t;
  req.index_info = i;
  return req;
}

// A fragment over the handles [min, max] with its middle handle.
inline grpc::FragMeta frag_over(std::string path, std::string min, std::string mid, std::string max,
                                uint64_t size = 100) {
  grpc::FragMeta f;
  f.frag_path = std::move(path);
  f.segs.resize(1);
  f.property = grpc::FragProperty{size, 10, std::move(min), std::move(mid), std::move(max)};
  return f;
}

// A shard task manager over the in-memory store and the manual time source,
// driven by the test on a TestLoop: nothing runs until the test settles the
// loop, and no time passes unless the test advances it, so that what has not
// happened after settling does not happen at all. The concurrency tests run
// it on a threaded runtime instead (`threads` > 0); there, and with a store
// that does real I/O (`outside_wait`), the waits are bounded in real time.
// The teardown stops the manager, lets it go and wakes what still waits on
// the manual time, so that no background task (runners, patrol) outlives the
// test.
struct MgrFixture {
  explicit MgrFixture(size_t threads = 0) {
    if (threads == 0) return;
    threaded.emplace(threads);
    outside_wait = std::chrono::seconds(10);
  }
  ~MgrFixture() { stop_all(); }
  MgrFixture(const MgrFixture&) = delete;

  // Builds the manager over the global queue `chan`; the worker node manager
  // is the recording fake unless one is given.
  // The store is the in-memory one unless one is given.
  void start(config::MetaServiceConfig cfg,
             std::shared_ptr<worker_node_mgr::WorkerNodeMgrApi> worker_mgr = nullptr,
             std::shared_ptr<store::MetaStore> other_store = nullptr) {
    if (!worker_mgr) worker_mgr = workers;
    std::shared_ptr<store::MetaStore> st = other_store ? std::move(other_store) : store;
    mgr = shard_task_mgr::ShardTaskManager::create(executor(), std::move(st), std::move(worker_mgr),
                                                   std::move(cfg), chan.first, std::move(chan.second), time);
    events.emplace(mgr->event_publisher().subscribe());
  }
  void stop_all() {
    if (!mgr) return;
    mgr->stop();
    EXPECT_TRUE(settle_until([&] { return mgr->stopped(); })) << "the manager did not stop";
    events.reset();
    std::weak_ptr<shard_task_mgr::ShardTaskManager> weak = mgr;
    mgr.reset();
    EXPECT_TRUE(settle_until([&] { return weak.expired(); })) << "the manager outlives its stop";
    // What still sleeps on the manual time (a worker's connection retries)
    // is woken until nothing is left.
    auto woken = [&] {
      if (time->waiters() == 0) return true;
      time->advance_to_next();
      return false;
    };
    if (threaded) {
      settle_until(woken);
      return;
    }
    for (int i = 0; i < 10'000 && !woken(); ++i) settle();
    // With a store that does real I/O, what is still under way on the loop
    // (a connection going back to its pool) ends before the loop goes.
    if (outside_wait > rt::Duration::zero()) {
      EXPECT_TRUE(loop.drain(outside_wait))
          << "the loop still has work after " << outside_wait.count() << " ns";
    }
  }

  rt::Executor executor() { return threaded ? threaded->executor() : loop.executor(); }
  // Runs every ready handler of the loop (nothing on a threaded runtime).
  void settle() {
    if (!threaded) loop.settle();
  }
  // Settles until `pred` holds (TestLoop::run_until within `outside_wait`):
  // exact on the loop with the in-memory store; otherwise a wait of at most
  // `outside_wait` for the database or for the runtime's threads.
  template <class Pred>
  bool settle_until(Pred pred) {
    if (!threaded) return loop.run_until(pred, outside_wait);
    return rt::testing::eventually(pred, std::chrono::duration_cast<std::chrono::milliseconds>(outside_wait));
  }
  // Starts `aw` on the manager's executor; on the loop it runs while the
  // test settles.
  template <class T>
  std::future<T> spawn(boost::asio::awaitable<T> aw) {
    return boost::asio::co_spawn(executor(), std::move(aw), boost::asio::use_future);
  }
  // The value of a spawned coroutine that must have ended by now (after
  // settling, or within `outside_wait`); throws when it has not.
  template <class T>
  T get(std::future<T>& fut) {
    if (!threaded) return loop.settled_value(fut, outside_wait);
    if (!settle_until([&] { return ready(fut); }))
      throw std::logic_error("MgrFixture: the coroutine has not ended after settling");
    return fut.get();
  }
  // Runs `aw` to its end without moving the manual time.
  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    std::future<T> fut = spawn(std::move(aw));
    return get(fut);
  }
  template <class T>
  static bool ready(const std::future<T>& fut) {
    return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // A copy of the record, read under its lock.
  shard_info::ShardInfo read(const ShardRef& s) {
    auto body = [](ShardRef r) -> boost::asio::awaitable<shard_info::ShardInfo> {
      co_return *co_await r->read();
    };
    return run(body(s));
  }
  // Names of the events published since the last call; the events are kept in `last`.
  std::vector<std::string> drained() {
    std::vector<std::string> out;
    for (;;) {
      auto got = events->receiver().try_recv();
      if (!got) return out;
      out.emplace_back(got->name());
      last.push_back(std::move(*got));
    }
  }

  log::CaptureSink sink;
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop{time};
  std::optional<rt::Runtime> threaded;
  // Zero: every completion comes from the loop itself.
  rt::Duration outside_wait = rt::Duration::zero();
  std::shared_ptr<store::MemMetaStore> store = mem_store();
  std::shared_ptr<FakeWorkerNodeMgr> workers = std::make_shared<FakeWorkerNodeMgr>();
  std::pair<rt::Sender<shard_task::ShardTask>, rt::Receiver<shard_task::ShardTask>> chan =
      rt::unbounded_channel<shard_task::ShardTask>();
  std::shared_ptr<shard_task_mgr::ShardTaskManager> mgr;
  std::optional<shard_event::ShardEventSubscription> events;
  std::vector<shard_event::ShardEvent> last;
};

}  // namespace nusk::meta::writer::testing

// ASSERT_TRUE for coroutine bodies (gtest's ASSERT_* use a plain return).
#define NUSK_CO_ASSERT(cond)                     \
  if (!(cond)) {                                 \
    ADD_FAILURE() << "assertion failed: " #cond; \
    co_return;                                   \
  }

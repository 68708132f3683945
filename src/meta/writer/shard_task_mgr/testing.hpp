#pragma once
// Fixtures of the scheduling tests: shard records, indexes over the in-memory
// store, a recording worker node manager and a way to wait on replies.

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "components/nusk_service_discovery/election/fake_leadership.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/meta/store/mem_store.hpp"
#include "src/meta/writer/fts_index/fts_index.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr_api.hpp"

namespace nusk::meta::writer::testing {

using fts_index::FTSIndex;
using fts_index::FTSIndexRef;
using fts_index::ShardRef;
using ::nusk::common::shard::HandleRange;
using ::nusk::common::shard::RangeBound;

// Runs `aw` on a private io_context until it ends.
template <class T>
T run_sync(boost::asio::awaitable<T> aw) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, std::move(aw), boost::asio::use_future);
  io.run();
  return fut.get();
}

inline std::shared_ptr<store::MemMetaStore> mem_store() {
  return std::make_shared<store::MemMetaStore>(
      std::make_shared<service_discovery::election::FakeLeadership>(), std::make_shared<rt::ManualTime>());
}

inline FTSIndexRef make_index(std::shared_ptr<store::MetaStore> store, int64_t table_id = 1,
                              int64_t index_id = 2) {
  grpc::TableInfo t;
  t.table_id = table_id;
  t.database_name = "db";
  t.table_name = "t";
  grpc::IndexInfo i;
  i.table_id = table_id;
  i.index_id = index_id;
  return std::make_shared<FTSIndex>(std::move(store), std::make_shared<rt::ManualTime>(), t, i, "bucket",
                                    "prefix/cdc/db/t");
}

// "" stands for the unbounded end of its side.
inline HandleRange range(std::string start, std::string end) { return HandleRange::from_bytes(start, end); }

inline ShardRef make_shard(uint64_t id, HandleRange r, std::string writer = "w1", int64_t table_id = 1,
                           int64_t index_id = 2) {
  shard_info::ShardInfo s;
  s.table_id = table_id;
  s.index_id = index_id;
  s.shard_id = id;
  s.range = std::move(r);
  s.writer = std::move(writer);
  return std::make_shared<fts_index::ShardRecord>(std::move(s));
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
    calls.push_back(std::move(c));
    if (addr == failing_addr) co_return make_error("worker is down");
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

// Polls `pred` every millisecond for up to five seconds.
inline bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// A shard task manager on a runtime of its own, over the in-memory store and
// the manual time source. The teardown stops the manager, lets it go and
// waits until nothing waits on the manual time any more, so that no
// background task (runners, patrol) outlives the test.
struct MgrFixture {
  MgrFixture() : rt(2) {}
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
    mgr = shard_task_mgr::ShardTaskManager::create(rt.executor(), std::move(st), std::move(worker_mgr),
                                                   std::move(cfg), chan.first, std::move(chan.second), time);
    events.emplace(mgr->event_publisher().subscribe());
  }
  void stop_all() {
    if (!mgr) return;
    mgr->stop();
    eventually([&] { return mgr->stopped(); });
    events.reset();
    std::weak_ptr<shard_task_mgr::ShardTaskManager> weak = mgr;
    mgr.reset();
    eventually([&] { return weak.expired(); });
    // What still sleeps on the manual time (a worker's connection retries)
    // is woken until nothing is left.
    eventually([&] {
      if (time->waiters() == 0) return true;
      time->advance_to_next();
      return false;
    });
  }

  template <class T>
  T run(boost::asio::awaitable<T> aw) {
    return rt.block_on(std::move(aw));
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
  rt::Runtime rt;
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>();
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

// Worker nodes: the reconciliation of one heartbeat against a worker's
// schedule, a heartbeat's whole trip through the manager and the proxy's
// runner, and the memory of a registered worker. Run with 2>/dev/null: the
// "Logged" variants write the per-heartbeat info line to stderr.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"
#include "src/meta/writer/worker_node_mgr/worker_node_mgr.hpp"
#include "src/testing/fake_nodes.hpp"

namespace nusk::meta::writer {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using worker_node_meta::WorkerNodeMeta;
using worker_node_mgr::WorkerNodeMgr;
using worker_node_task::ModifyShardTaskAdd;

struct Env {
  rt::Runtime rt{1};
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>();
  std::shared_ptr<nusk::testing::FakeWorkerClientFactory> workers =
      std::make_shared<nusk::testing::FakeWorkerClientFactory>(time);
  fts_index::FTSIndexRef index = testing::make_index(testing::mem_store());
  rt::Sender<shard_task::ShardTask> shard_tx;
  rt::Receiver<shard_task::ShardTask> shard_rx;
  std::shared_ptr<WorkerNodeMgr> mgr;

  Env() {
    auto [stx, srx] = rt::unbounded_channel<shard_task::ShardTask>();
    shard_tx = stx;
    shard_rx = std::move(srx);
    auto [tx, rx] = rt::unbounded_channel<worker_node_task::WorkerNodeTask>();
    mgr = WorkerNodeMgr::create(stx, tx, std::move(rx), config::MetaServiceConfig{},
                                worker_node_meta::WorkerNodeDeps{rt.executor(), time, workers, {}});
  }
  ~Env() {
    mgr->stop();
    while (!mgr->stopped()) std::this_thread::sleep_for(1ms);
  }

  std::vector<ModifyShardTaskAdd> adds(uint64_t first, size_t n) {
    std::vector<ModifyShardTaskAdd> out;
    for (size_t i = 0; i < n; ++i) {
      grpc::ShardManifestHeader h{first + i, fmt::format("{:09}", first + i),
                                  fmt::format("{:09}", first + i + 1), 1, 1};
      out.push_back(
          {h, {"cdc-000001", {}}, {"bucket", "prefix/frags"}, common::ShardStats(time), index, false});
    }
    return out;
  }

  // Registers `addr` and places `n` shards on it.
  void worker(const std::string& addr, uint64_t first, size_t n) {
    grpc::WorkerNodeHeartbeatRequest req;
    req.addr = addr;
    req.status = grpc::WorkerNodeStatus{0.1, 1};
    rt.block_on(mgr->report_worker_node_status(req));
    Status st = rt.block_on(mgr->send_modify_shard(addr, adds(first, n), {}));
    if (!st) std::abort();
  }

  static grpc::WorkerNodeHeartbeatRequest report(const std::string& addr, uint64_t first, size_t n) {
    grpc::WorkerNodeHeartbeatRequest req;
    req.addr = addr;
    req.status = grpc::WorkerNodeStatus{0.1, 1};
    for (size_t i = 0; i < n; ++i) req.shards.push_back({"", "", first + i, 1, 1});
    return req;
  }
};

// The proxy's reconciliation alone (the worker reports every scheduled shard).
void reconcile(benchmark::State& state, bool logged) {
  log::set_filter(logged ? "info" : "warn");
  Env env;
  size_t n = size_t(state.range(0));
  env.worker("w", 1, n);
  std::shared_ptr<WorkerNodeMeta> node = env.rt.block_on(env.mgr->get_worker_node("w"));
  grpc::WorkerNodeHeartbeatRequest req = Env::report("w", 1, n);
  worker_node_meta::CompactionAborterRef aborter =
      worker_node_meta::compaction_aborter(env.shard_tx, env.time);
  boost::asio::io_context io;
  for (auto _ : state) {
    auto fut = boost::asio::co_spawn(io, node->handle_heartbeat(req, *aborter), boost::asio::use_future);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(fut.get());
  }
  state.SetComplexityN(int64_t(n));
  log::set_filter("warn");
}
void BM_HeartbeatReconcile(benchmark::State& state) { reconcile(state, false); }
void BM_HeartbeatReconcileLogged(benchmark::State& state) { reconcile(state, true); }
BENCHMARK(BM_HeartbeatReconcile)
    ->RangeMultiplier(10)
    ->Range(10, 10'000)
    ->Complexity(benchmark::oN)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_HeartbeatReconcileLogged)->Arg(100)->Arg(1000)->MeasureProcessCPUTime();

// One heartbeat through the manager's entry, the proxy's queue and runner
// and back, for a worker of 100 shards: the cost of one of the 1,000
// heartbeats a second of 1,000 such workers (process CPU, both threads).
void BM_HeartbeatTrip(benchmark::State& state) {
  log::set_filter(state.range(1) ? "info" : "warn");
  Env env;
  size_t n = size_t(state.range(0));
  env.worker("w", 1, n);
  grpc::WorkerNodeHeartbeatRequest req = Env::report("w", 1, n);
  for (auto _ : state) {
    auto r = env.rt.block_on(env.mgr->report_worker_node_status(req));
    benchmark::DoNotOptimize(r);
  }
  log::set_filter("warn");
}
BENCHMARK(BM_HeartbeatTrip)->Args({100, 0})->Args({100, 1})->MeasureProcessCPUTime()->UseRealTime();

// Heap bytes per registered worker with `range(0)` shards: proxy, runners,
// queues, schedule and the shards' statistic cells, over 1,000 workers.
void BM_WorkerMemory(benchmark::State& state) {
  log::set_filter("warn");
  size_t shards = size_t(state.range(0));
  constexpr size_t kWorkers = 1000;
  for (auto _ : state) {
    Env env;
    malloc_trim(0);
    size_t before = mallinfo2().uordblks;
    for (size_t w = 0; w < kWorkers; ++w)
      env.worker(fmt::format("http://10.0.{}.{}:3000", w / 256, w % 256), w * shards + 1, shards);
    size_t after = mallinfo2().uordblks;
    state.counters["bytes_per_worker"] = double(after - before) / double(kWorkers);
  }
}
BENCHMARK(BM_WorkerMemory)->Arg(0)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nusk::meta::writer

BENCHMARK_MAIN();

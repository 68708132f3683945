// Memory of the service core at its rated size: 100,000 shards, 1,000 worker
// nodes and 200 reader nodes. The core is the one the server builds
// (build_core), on the in-memory store, the manual time and worker and
// reader clients that answer every call with success and keep nothing, so
// the figures are the core's own.
//
// The store is seeded first as a running service leaves it (indexes of 10,000
// shards, each shard with a writer, a manifest of six fragments, a change
// file and an upload location); the shards then come in through the restore
// and the workers through the heartbeat handler, each reporting the shards
// it holds; 256 appends through the append handler then bring the service
// to the state it keeps while it runs. The rows the in-memory store keeps
// are not counted: in the service they live in the database.
//
// Each point reports the resident set (/proc/self/statm) and the bytes
// allocated (the allocator's own count) added by the step, and both per
// shard or per worker; `rss_mib` is the whole process at the end. The
// allocator's unused pages are returned before each reading, so freed
// memory of an earlier step does not hide what the next one takes.
//
//   bench_memory                       every point
//   bench_memory --benchmark_filter=Service   the rated size only
//   MALLOC_CONF=prof_active:true,prof_prefix:/tmp/heap bench_memory ...
//                                      a heap profile at every reading
// run_binary.sh measures the running binary the same way.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <jemalloc/jemalloc.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "components/nusk_service_discovery/election/fake_leadership_testing.hpp"
#include "components/nusk_service_discovery/election/leader_ready.hpp"
#include "components/quarn_alloc/imp.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/service/core.hpp"
#include "src/meta/service/grpc_impl.hpp"
#include "src/meta/store/mem_store.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::service {
namespace {

using shard_info::ShardInfo;

constexpr size_t kShardsPerIndex = 10'000;
constexpr size_t kFragsPerShard = 6;
constexpr size_t kSteadyAppends = 256;
constexpr uint64_t kStep = 1'000'000;  // handles per shard

// Workers and readers that take every call and answer success.
class NullWorker final : public worker::WorkerNodeClient {
 public:
  awaitable<platform::grpc::UnaryResult<grpc::AddShardResponse>> add_shard(
      const grpc::AddShardRequest&) override {
    co_return platform::grpc::Response<grpc::AddShardResponse>{};
  }
  awaitable<platform::grpc::UnaryResult<grpc::CompactFragResponse>> compact_fragments(
      const grpc::CompactFragRequest&) override {
    co_return platform::grpc::Response<grpc::CompactFragResponse>{};
  }
  awaitable<platform::grpc::UnaryResult<grpc::ImportWriteResponse>> import_write(
      const grpc::ImportWriteRequest&) override {
    co_return platform::grpc::Response<grpc::ImportWriteResponse>{};
  }
};
class NullWorkers final : public worker::WorkerClientFactory {
 public:
  awaitable<Result<std::shared_ptr<worker::WorkerNodeClient>>> connect(const std::string&) override {
    co_return std::make_shared<NullWorker>();
  }
};
class NullReader final : public grpc::reader::ReaderNodeClient {
 public:
  awaitable<platform::grpc::UnaryResult<grpc::reader::WarmupShardResponse>> warmup_shard(
      const grpc::reader::WarmupShardRequest&) override {
    co_return platform::grpc::Response<grpc::reader::WarmupShardResponse>{};
  }
};
class NullReaders final : public grpc::reader::ReaderClientFactory {
 public:
  awaitable<Result<std::shared_ptr<grpc::reader::ReaderNodeClient>>> connect(const std::string&) override {
    co_return std::make_shared<NullReader>();
  }
};

// --- readings ---------------------------------------------------------------

struct Reading {
  double rss = 0;        // bytes resident
  double allocated = 0;  // bytes the allocator has handed out
};

Reading read_memory() {
  // Unused dirty pages of every arena go back to the system first.
  static const std::string purge = fmt::format("arena.{}.purge", MALLCTL_ARENAS_ALL);
  mallctl(purge.c_str(), nullptr, nullptr, nullptr, 0);
  Reading r;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    unsigned long size = 0, resident = 0;
    if (std::fscanf(f, "%lu %lu", &size, &resident) == 2)
      r.rss = double(resident) * double(sysconf(_SC_PAGESIZE));
    std::fclose(f);
  }
  if (auto stats = quarn_alloc::imp::fetch_stats()) {
    for (auto& [name, bytes] : *stats)
      if (name == "allocated") r.allocated = double(bytes);
  }
  // With the heap profiler on (MALLOC_CONF=prof_active:true), a profile per
  // reading: `jeprof --base=<before> bench_memory <after>` shows what a step
  // added.
  bool active = false;
  size_t len = sizeof active;
  if (mallctl("prof.active", &active, &len, nullptr, 0) == 0 && active)
    mallctl("prof.dump", nullptr, nullptr, nullptr, 0);
  return r;
}

// --- the service ---------------------------------------------------------------

std::string worker_addr(size_t w) { return fmt::format("http://10.1.{}.{}:3000", w / 250, w % 250); }
std::string reader_addr(size_t r) { return fmt::format("http://10.2.{}.{}:3100", r / 250, r % 250); }

// The key of handle `h` inside table `t`'s key space.
std::string handle_key(int64_t t, uint64_t h) {
  std::string k = writer::shard_task_mgr::table_range(t).start.to_bytes() + "_r";
  for (int i = 7; i >= 0; --i) k.push_back(char(uint8_t(h >> (8 * i))));
  return k;
}

struct Service {
  Service() {
    log::set_filter("warn");
    config::MetaServiceConfig cfg;
    cfg.s3.bucket = "nusk-data";
    cfg.s3.prefix = "cluster-1";
    deps.executor = loop.executor();
    deps.time = time;
    deps.config = std::make_shared<const config::MetaServiceConfig>(std::move(cfg));
    deps.leadership = std::make_shared<service_discovery::election::LeaderReady>(leadership);
    deps.store = store;
    deps.workers = std::make_shared<NullWorkers>();
    deps.readers = std::make_shared<NullReaders>();
    core = build_core(deps);
    impl = std::make_shared<MetaServiceGrpcImpl>(*deps.config, core);
  }
  ~Service() {
    loop.run(core->stop());
    impl.reset();
    core.reset();
    loop.settle();
  }

  // Index rows and shard rows, the shards' writers taken in turn from the
  // first `workers` addresses. Each index's shards come in as the split of
  // one shard over the whole table: the store copies its rows on every
  // change, so a row at a time would take the square of the count.
  void seed(size_t shards, size_t workers) {
    for (size_t first = 0; first < shards; first += kShardsPerIndex) {
      const int64_t table_id = int64_t(100 + first / kShardsPerIndex);
      grpc::CreateIndexRequest req = writer::testing::create_index_request(table_id, 1);
      std::string prefix = fmt::format("cluster-1/cdc/db/t_{}", table_id);
      if (!loop.run(store->init_index(*req.table_info, *req.index_info, "nusk-data", prefix))) std::abort();
      const size_t n = std::min(kShardsPerIndex, shards - first);
      const writer::testing::HandleRange table = writer::shard_task_mgr::table_range(table_id);
      ShardInfo parent;
      parent.table_id = table_id;
      parent.index_id = 1;
      parent.range = table;
      parent.writer = worker_addr(0);
      Result<uint64_t> id = loop.run(store->init_shard(parent));
      if (!id) std::abort();
      parent.shard_id = *id;
      std::vector<ShardInfo> children;
      for (size_t j = 0; j < n; ++j)
        children.push_back(shard_row(table_id, j, n, table, worker_addr((first + j) % workers)));
      Result<std::vector<ShardInfo>> added = loop.run(store->split_shards(parent, std::move(children), 0));
      if (!added) std::abort();
      for (size_t j = 0; j < n; ++j) {
        placed[(first + j) % workers].push_back((*added)[j].shard_id);
        rows.push_back({table_id, j, (*added)[j].shard_id, (first + j) % workers});
      }
    }
  }

  ShardInfo shard_row(int64_t table_id, size_t j, size_t n, const writer::testing::HandleRange& table,
                      std::string writer) {
    ShardInfo s;
    s.table_id = table_id;
    s.index_id = 1;
    s.range = writer::testing::HandleRange::from_bytes(
        j == 0 ? table.start.to_bytes() : handle_key(table_id, j * kStep),
        j + 1 == n ? table.end.to_bytes() : handle_key(table_id, (j + 1) * kStep));
    s.epoch = 3;
    s.seq = 40;
    s.writer = std::move(writer);
    s.progress.cdc_s3_last_file = fmt::format("cdc-{:020}.log", 1'000'000 + j);
    s.frag_upload_location = {"nusk-data", fmt::format("cluster-1/t_{}/i_1/frags", table_id)};
    // One base fragment, two of level 1 and three of level 0, each over its
    // own stretch of the shard's handles.
    for (size_t f = 0; f < kFragsPerShard; ++f) {
      uint64_t lo = j * kStep + f * (kStep / kFragsPerShard);
      grpc::FragMeta m = writer::testing::frag_over(
          fmt::format("cluster-1/t_{}/i_1/frags/{:016x}-{:08x}.frag", table_id, j * 97 + f, f * 7919),
          handle_key(table_id, lo), handle_key(table_id, lo + 500), handle_key(table_id, lo + 1000),
          64u << 20);
      m.format_version = 2;
      m.segs[0].seg_id = fmt::format("seg-{:016x}", j * 131 + f);
      s.manifest.fragments.push_back({std::move(m), {j + 1, f}, 1.0});
    }
    s.manifest.first_l1 = 1;
    s.manifest.first_l0 = 3;
    return s;
  }

  // `n` appends of one fragment each, through the handler, spread over the
  // shards. A running service appends all the time; the readings after them
  // are its steady state (the restore's full-sync event, a copy of every
  // shard, stays in the event ring until 128 later events have pushed it out).
  void appends(size_t n) {
    for (size_t i = 0; i < n && !rows.empty(); ++i) {
      const Row& r = rows[(i * 7919) % rows.size()];
      const uint64_t lo = r.j * kStep + 900'000 + i;
      grpc::AppendDeltaFragMetaRequest req;
      req.table_id = r.table_id;
      req.index_id = 1;
      req.shard_id = r.shard_id;
      req.worker_node_addr = worker_addr(r.worker);
      req.frag_metas = {writer::testing::frag_over(
          fmt::format("cluster-1/t_{}/i_1/frags/d-{:08}.frag", r.table_id, i), handle_key(r.table_id, lo),
          handle_key(r.table_id, lo + 1), handle_key(r.table_id, lo + 2), 1u << 20)};
      req.last_cdc_file = fmt::format("cdc-{:020}.log", 2'000'000 + i);
      auto resp = loop.run(
          impl->append_delta_frag_meta(grpc::Request<grpc::AppendDeltaFragMetaRequest>{std::move(req), {}}));
      if (!resp || resp->message.status != 0) std::abort();
    }
    loop.settle();
  }

  void start() {
    Status st = loop.run(core->start());
    if (!st) std::abort();
    loop.settle();
  }

  // One heartbeat of worker `w`, reporting the shards placed on it.
  void worker_heartbeat(size_t w) {
    grpc::WorkerNodeHeartbeatRequest req;
    req.addr = worker_addr(w);
    req.status = grpc::WorkerNodeStatus{0.4, 8ull << 30};
    for (uint64_t id : placed[w]) req.shards.push_back({"", "", id, 3, 40});
    auto r = loop.run(
        impl->worker_node_heartbeat(grpc::Request<grpc::WorkerNodeHeartbeatRequest>{std::move(req), {}}));
    if (!r) std::abort();
  }
  void reader_heartbeat(size_t r) {
    grpc::ReaderNodeHeartbeatRequest req;
    req.addr = reader_addr(r);
    req.status = grpc::ReaderNodeStatus{0.3, 16ull << 30, 100, 0.9};
    req.sorvel_server_addr = fmt::format("10.2.{}.{}:3200", r / 250, r % 250);
    auto resp = loop.run(
        impl->reader_node_heartbeat(grpc::Request<grpc::ReaderNodeHeartbeatRequest>{std::move(req), {}}));
    if (!resp) std::abort();
  }
  // The readers' cache placement of every shard: one lookup per index over
  // its whole key space.
  void place_on_readers(size_t shards) {
    for (size_t first = 0; first < shards; first += kShardsPerIndex) {
      const int64_t table_id = int64_t(100 + first / kShardsPerIndex);
      const writer::testing::HandleRange table = writer::shard_task_mgr::table_range(table_id);
      grpc::GetShardLocalCacheRequest req;
      req.table_id = table_id;
      req.index_id = 1;
      req.key_ranges = {grpc::KeyRange{table.start.to_bytes(), table.end.to_bytes()}};
      auto r = loop.run(impl->get_shard_local_cache_info(
          grpc::Request<grpc::GetShardLocalCacheRequest>{std::move(req), {}}));
      if (!r || r->message.status != 0) std::abort();
    }
    loop.settle();
  }

  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop{time};
  std::shared_ptr<service_discovery::election::FakeLeadership> leadership =
      std::make_shared<service_discovery::election::FakeLeadership>();
  std::shared_ptr<store::MemMetaStore> store = std::make_shared<store::MemMetaStore>(leadership, time);
  ServiceDeps deps;
  MetaServiceCoreRef core;
  std::shared_ptr<MetaServiceGrpcImpl> impl;
  std::map<size_t, std::vector<uint64_t>> placed;  // shard ids by worker
  struct Row {
    int64_t table_id;
    size_t j;  // place in its index
    uint64_t shard_id;
    size_t worker;
  };
  std::vector<Row> rows;
};

void report(benchmark::State& state, const Reading& before, const Reading& after, double per,
            const char* unit) {
  const double rss = after.rss - before.rss;
  const double allocated = after.allocated - before.allocated;
  state.counters["rss_mib"] = after.rss / double(1 << 20);
  state.counters["added_rss_mib"] = rss / double(1 << 20);
  state.counters["added_alloc_mib"] = allocated / double(1 << 20);
  if (per > 0) {
    state.counters[fmt::format("rss_per_{}", unit)] = rss / per;
    state.counters[fmt::format("alloc_per_{}", unit)] = allocated / per;
  }
}

// Shards restored onto 1,000 workers (the workers' proxies, which the
// restore makes, are counted with the shards; see BM_Workers for their part).
void BM_Shards(benchmark::State& state) {
  const size_t shards = size_t(state.range(0));
  for (auto _ : state) {
    Service s;
    s.seed(shards, 1000);
    Reading before = read_memory();
    s.start();
    Reading restored = read_memory();
    s.appends(kSteadyAppends);
    Reading after = read_memory();
    report(state, before, after, double(shards), "shard");
    state.counters["restore_peak_mib"] = (restored.rss - before.rss) / double(1 << 20);
  }
}
BENCHMARK(BM_Shards)->Arg(0)->Arg(25'000)->Arg(50'000)->Arg(100'000)->Iterations(1)->Unit(
    benchmark::kMillisecond);

// Workers registered by their first heartbeat, no shards.
void BM_Workers(benchmark::State& state) {
  const size_t workers = size_t(state.range(0));
  for (auto _ : state) {
    Service s;
    s.start();
    Reading before = read_memory();
    for (size_t w = 0; w < workers; ++w) s.worker_heartbeat(w);
    s.loop.settle();
    Reading after = read_memory();
    report(state, before, after, double(workers), "worker");
  }
}
BENCHMARK(BM_Workers)->Arg(0)->Arg(500)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The rated size: 100,000 shards restored onto 1,000 workers, a heartbeat of
// every worker with its 100 shards, 200 readers and the readers' placement
// of every shard. `restore_peak` is the restore before any append, `restore`
// after the appends that end the full-sync event's stay in the event ring. `added` is everything after the
// seeding; `rss_mib` the whole process, the in-memory store's rows included.
void BM_Service(benchmark::State& state) {
  constexpr size_t kShards = 100'000, kWorkers = 1000, kReaders = 200;
  for (auto _ : state) {
    Service s;
    s.seed(kShards, kWorkers);
    Reading before = read_memory();
    s.start();
    Reading restored = read_memory();
    s.appends(kSteadyAppends);
    Reading appended = read_memory();
    for (size_t w = 0; w < kWorkers; ++w) s.worker_heartbeat(w);
    s.loop.settle();
    Reading beaten = read_memory();
    for (size_t r = 0; r < kReaders; ++r) s.reader_heartbeat(r);
    s.place_on_readers(kShards);
    Reading after = read_memory();
    report(state, before, after, 0, "");
    state.counters["restore_peak_mib"] = (restored.rss - before.rss) / double(1 << 20);
    state.counters["restore_mib"] = (appended.rss - before.rss) / double(1 << 20);
    state.counters["heartbeats_mib"] = (beaten.rss - appended.rss) / double(1 << 20);
    state.counters["readers_mib"] = (after.rss - beaten.rss) / double(1 << 20);
  }
}
BENCHMARK(BM_Service)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nusk::meta::service

BENCHMARK_MAIN();

// The split of one shard with N base fragments: the check (size, split
// point), the children's trimmed manifests, the one-step swap in the shard
// map, the patrol, the Split event and the worker notices. The store is a
// stand-in that only numbers the children, so the CPU measured is the
// writer side's own. The split runs on the benchmark's thread.

#include <benchmark/benchmark.h>

#include "platform/runtime/runtime.hpp"
#include "src/meta/writer/shard_task_mgr/shard_task_mgr.hpp"
#include "src/meta/writer/shard_task_mgr/testing.hpp"

namespace nusk::meta::writer {
namespace {

using namespace testing;
using boost::asio::awaitable;
using shard_info::ShardInfo;

// Numbers the children of a split; nothing else is called by the bench.
class SplitOnlyStore final : public store::MetaStore {
 public:
  awaitable<Result<std::vector<ShardInfo>>> split_shards(const ShardInfo&, std::vector<ShardInfo> children,
                                                         size_t) override {
    for (ShardInfo& c : children) c.shard_id = next_++;
    co_return children;
  }
  awaitable<Result<std::vector<store::RestoredIndex>>> restore_indexes() override { co_return none(); }
  awaitable<Status> init_index(const grpc::TableInfo&, const grpc::IndexInfo&, std::string, std::string) override {
    co_return none();
  }
  awaitable<Status> drop_index(int64_t, int64_t) override { co_return none(); }
  awaitable<Result<std::vector<ShardInfo>>> restore_shards() override { co_return none(); }
  awaitable<Result<uint64_t>> init_shard(const ShardInfo&) override { co_return none(); }
  awaitable<Status> remove_shard(const ShardInfo&) override { co_return none(); }
  awaitable<Result<ShardInfo>> merge_shards(std::vector<const ShardInfo*>, ShardInfo) override { co_return none(); }
  awaitable<Status> update_shard(std::string, const ShardInfo&, shard_info::ShardInfoUpdate) override { co_return none(); }
  awaitable<Result<uint64_t>> create_or_get_import_job(const import::JobMeta&) override { co_return none(); }
  awaitable<Status> finish_import_job_upload(const std::string&) override { co_return none(); }
  awaitable<Status> finish_import_job(const std::vector<uint64_t>&) override { co_return none(); }
  awaitable<Result<std::vector<store::ImportJobStat>>> get_jobs_should_finish() override { co_return none(); }
  awaitable<Status> add_import_task(const std::string&, import::TaskParams) override { co_return none(); }
  awaitable<Result<std::optional<import::Task>>> next_import_task() override { co_return none(); }
  awaitable<Status> import_task_build_success(uint64_t) override { co_return none(); }
  awaitable<Status> import_task_build_fail(uint64_t, std::string) override { co_return none(); }
  awaitable<Status> return_import_task(uint64_t) override { co_return none(); }
  awaitable<Status> fail_import_job(const std::vector<uint64_t>&, std::string) override { co_return none(); }
  awaitable<Status> fail_import_job_upload(const std::string&, std::string) override { co_return none(); }

 private:
  static std::unexpected<Error> none() { return std::unexpected(Error("not used by the bench")); }
  uint64_t next_ = 1000;
};

std::string key_of(uint64_t k) { return fmt::format("{:09}", k); }

// A shard over every key with `n` base fragments of 4 MiB, each over its own
// stretch of keys, so the cut falls inside one and every child keeps about
// half of them.
ShardInfo big_shard(size_t n, const rt::TimeRef& time) {
  ShardInfo s;
  s.table_id = 1;
  s.index_id = 2;
  s.shard_id = 1;
  s.range = HandleRange::whole();
  s.writer = "w1";
  s.stats = common::ShardStats::create(0, time);
  for (size_t i = 0; i < n; ++i) {
    size_t j = (i * 7919 + n / 2) % n;  // the first entry's stretch is in the middle
    grpc::FragMeta f = frag_over(fmt::format("t_1/i_2/frags/{:08}.frag", i), key_of(j * 10), key_of(j * 10 + 5),
                                 key_of(j * 10 + 9), 4 << 20);
    f.segs.resize(4);
    s.manifest.fragments.push_back({std::move(f), {1, 0}, 1.0});
  }
  s.manifest.first_l1 = s.manifest.first_l0 = n;
  return s;
}

void BM_SplitShard(benchmark::State& state) {
  log::CaptureSink quiet;  // the split's log lines are formatted, not printed
  rt::Runtime runtime(1);
  auto time = std::make_shared<rt::ManualTime>();
  auto workers = std::make_shared<FakeWorkerNodeMgr>();
  workers->registered = {"w1", "w2"};
  auto store = std::make_shared<SplitOnlyStore>();
  config::MetaServiceConfig cfg;
  cfg.shard.shard_scheduler_runner_cnt = 0;
  auto [tx, rx] = rt::unbounded_channel<shard_task::ShardTask>();
  auto mgr = shard_task_mgr::ShardTaskManager::create(runtime.executor(), store, workers, cfg, tx, std::move(rx), time);
  FTSIndexRef index = make_index(store);
  run_sync(mgr->insert_index(index));
  const ShardInfo parent = big_shard(size_t(state.range(0)), time);

  auto put_parent_back = [&](const std::vector<ShardInfo>& children) {
    std::vector<RangeBound> starts;
    for (const ShardInfo& c : children) starts.push_back(c.range.start);
    (void)run_sync(index->replace_shards(std::move(starts), {}));
    run_sync(index->add_shard(parent.range.start, std::make_shared<fts_index::ShardRecord>(parent)));
    std::lock_guard lock(workers->mu);
    workers->calls.clear();
  };
  put_parent_back({});
  // One split before the measured ones: the heap grows to its working size
  // once, as in a service that has been running.
  shard_task_mgr::ShardSplitResult warm = run_sync(mgr->maybe_split_shards(parent, false));
  auto* warmed = std::get_if<shard_task_mgr::ShardSplitResult::Splitted>(&warm.v);
  if (!warmed) {
    state.SkipWithError("the shard was not split");
    return;
  }
  put_parent_back(warmed->children);

  size_t children = 0;
  for (auto _ : state) {
    shard_task_mgr::ShardSplitResult r = run_sync(mgr->maybe_split_shards(parent, false));
    auto& done = std::get<shard_task_mgr::ShardSplitResult::Splitted>(r.v);
    children = done.children.size();
    state.PauseTiming();
    put_parent_back(done.children);
    state.ResumeTiming();
  }
  state.counters["children"] = double(children);
  state.counters["fragments"] = double(state.range(0));
  mgr->stop();
  while (!mgr->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
BENCHMARK(BM_SplitShard)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nusk::meta::writer

BENCHMARK_MAIN();

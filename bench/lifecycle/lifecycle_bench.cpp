// The split of one shard with N base fragments: the check (size, split
// point), the children's trimmed manifests, the one-step swap in the shard
// map, the patrol, the Split event and the worker notices. The store is a
// stand-in that only numbers the children, so the CPU measured is the
// writer side's own. The split runs on the benchmark's thread.
//
// With NUSK_TEST_MYSQL_URL set, also the restore at start-up of 100,000
// shards from the MariaDB store into the running maps (rows read, records
// built, shards in their index maps and the patrol, workers told) against a
// raw SELECT of the same rows, paired in rounds: the ratio's mean and spread,
// and the process CPU of each.

#include <benchmark/benchmark.h>

#include "bench/store/restore_rows.hpp"
#include "components/nusk_service_discovery/election/fake_leadership_testing.hpp"
#include "platform/mysql/options.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/store/variant_schema.hpp"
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
  awaitable<Status> init_index(const grpc::TableInfo&, const grpc::IndexInfo&, std::string,
                               std::string) override {
    co_return none();
  }
  awaitable<Result<std::optional<store::RestoredIndex>>> read_index(int64_t, int64_t) override {
    co_return none();
  }
  awaitable<Result<uint64_t>> drop_index(int64_t, int64_t) override { co_return none(); }
  awaitable<Result<std::vector<ShardInfo>>> restore_shards() override { co_return none(); }
  awaitable<Result<uint64_t>> init_shard(const ShardInfo&) override { co_return none(); }
  awaitable<Result<uint64_t>> init_first_shard(const ShardInfo&) override { co_return none(); }
  awaitable<Result<uint64_t>> remove_shard(const ShardInfo&) override { co_return none(); }
  awaitable<Result<ShardInfo>> merge_shards(std::vector<const ShardInfo*>, ShardInfo) override {
    co_return none();
  }
  awaitable<Status> update_shard(std::string, const ShardInfo&, shard_info::ShardInfoUpdate,
                                 mysql::Deadline) override {
    co_return none();
  }
  awaitable<Result<std::optional<ShardInfo>>> read_shard(int64_t, int64_t, std::string,
                                                         mysql::Deadline) override {
    co_return none();
  }
  awaitable<Result<std::vector<ShardInfo>>> read_index_shards(int64_t, int64_t, mysql::Deadline) override {
    co_return none();
  }
  awaitable<Result<uint64_t>> create_or_get_import_job(const import::JobMeta&) override { co_return none(); }
  awaitable<Status> finish_import_job_upload(const std::string&) override { co_return none(); }
  awaitable<Status> finish_import_job(const std::vector<uint64_t>&) override { co_return none(); }
  awaitable<Result<std::vector<store::ImportJobStat>>> get_jobs_should_finish() override { co_return none(); }
  awaitable<Status> add_import_task(const std::string&, import::TaskParams) override { co_return none(); }
  awaitable<Result<std::optional<import::Task>>> next_import_task(std::string, std::string) override {
    co_return none();
  }
  awaitable<Status> set_import_task_worker(uint64_t, std::string, std::string, std::string) override {
    co_return none();
  }
  awaitable<Result<bool>> set_import_task_accepted(uint64_t, std::string, std::string, std::string) override {
    co_return none();
  }
  awaitable<Result<std::vector<store::RunningImportTask>>> running_import_tasks(std::string) override {
    co_return none();
  }
  awaitable<Result<std::vector<store::RunningImportTask>>> every_running_import_task() override {
    co_return none();
  }
  awaitable<Status> import_task_build_success(uint64_t) override { co_return none(); }
  awaitable<Status> import_task_build_fail(uint64_t, std::string) override { co_return none(); }
  awaitable<Status> return_import_task(uint64_t, std::string) override { co_return none(); }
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
    grpc::FragMeta f = frag_over(fmt::format("t_1/i_2/frags/{:08}.frag", i), key_of(j * 10),
                                 key_of(j * 10 + 5), key_of(j * 10 + 9), 4 << 20);
    f.segs.resize(4);
    s.manifest.fragments.push_back({std::move(f), {1, 0}, 1.0});
  }
  s.manifest.first_l1 = s.manifest.first_l0 = n;
  return s;
}

void BM_SplitShard(benchmark::State& state) {
  log::CaptureSink quiet;  // the split's log lines are formatted, not printed
  // The bench's calls run on this loop, on the benchmark's thread; the
  // manager on the runtime.
  rt::testing::TestLoop loop;
  rt::Runtime runtime(1);
  auto time = std::make_shared<rt::ManualTime>();
  auto workers = std::make_shared<FakeWorkerNodeMgr>();
  workers->registered = {"w1", "w2"};
  auto store = std::make_shared<SplitOnlyStore>();
  config::MetaServiceConfig cfg;
  cfg.shard.shard_scheduler_runner_cnt = 0;
  auto [tx, rx] = rt::unbounded_channel<shard_task::ShardTask>();
  auto mgr = shard_task_mgr::ShardTaskManager::create(runtime.executor(), store, workers, cfg, tx,
                                                      std::move(rx), time);
  FTSIndexRef index = make_index(store);
  loop.run(mgr->insert_index(index));
  const ShardInfo parent = big_shard(size_t(state.range(0)), time);

  auto put_parent_back = [&](const std::vector<ShardInfo>& children) {
    std::vector<RangeBound> starts;
    for (const ShardInfo& c : children) starts.push_back(c.range.start);
    (void)loop.run(index->replace_shards(std::move(starts), {}));
    loop.run(index->add_shard(parent.range.start, std::make_shared<fts_index::ShardRecord>(parent)));
    std::lock_guard lock(workers->mu);
    workers->calls.clear();
  };
  put_parent_back({});
  // One split before the measured ones: the heap grows to its working size
  // once, as in a service that has been running.
  shard_task_runner::ShardSplitResult warm = loop.run(mgr->maybe_split_shards(parent, false));
  auto* warmed = std::get_if<shard_task_runner::ShardSplitResult::Splitted>(&warm.v);
  if (!warmed) {
    state.SkipWithError("the shard was not split");
    return;
  }
  put_parent_back(warmed->children);

  size_t children = 0;
  for (auto _ : state) {
    shard_task_runner::ShardSplitResult r = loop.run(mgr->maybe_split_shards(parent, false));
    auto& done = std::get<shard_task_runner::ShardSplitResult::Splitted>(r.v);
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

constexpr const char* kRestoreDb = "nusk_bench_restore";
constexpr size_t kRestoreRows = 100'000;
std::optional<mysql::Options> g_mysql;
std::optional<bench::RestoreRounds> g_restore;

// The database as a service leaves it: the index of table 1, index 1 and
// its shard rows. The store's calls here run on `loop`, which outlives the
// pool.
std::shared_ptr<store::MetaStore> seed_restore(rt::testing::TestLoop& loop,
                                               std::optional<store::ZemraConnectionPool>& pool) {
  MYSQL* m = bench::restore_connect(*g_mysql, nullptr, CLIENT_MULTI_STATEMENTS);
  bench::restore_sql(m, fmt::format("DROP DATABASE IF EXISTS {0};{1}", kRestoreDb,
                                    store::testing::mariadb_schema(kRestoreDb)));
  mysql_close(m);
  const mysql::Options& o = *g_mysql;
  std::string url =
      fmt::format("mysql://{}{}@{}:{}/", o.user, o.password.empty() ? "" : ":" + o.password, o.host, o.port);
  Result<store::ZemraConnectionPool> p = store::ZemraConnectionPool::create({url}, "");
  if (!p) {
    std::fprintf(stderr, "pool: %s\n", p.error().message().c_str());
    std::exit(1);
  }
  pool.emplace(*p);
  auto st = std::make_shared<store::MetaStoreImplZemra>(
      *pool, std::make_shared<service_discovery::election::FakeLeadership>(), rt::TimeSource::system(),
      kRestoreDb);
  FTSIndexRef index = make_index(st, 1, 1);
  if (Status s = loop.run(st->init_index(index->table_info(), index->index_info(), "bucket", "prefix")); !s) {
    std::fprintf(stderr, "init_index: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  if (!loop.drain(std::chrono::seconds(30))) {
    std::fprintf(stderr, "init_index: the pool's work on the loop has not ended\n");
    std::exit(1);
  }
  bench::seed_restore_rows(*g_mysql, kRestoreDb, kRestoreRows);
  return st;
}

// ShardTaskManager::restore on a fresh manager per round against the raw
// SELECT, state.range(0) rounds after one that warms the server and the heap.
// The manager's teardown is not timed.
void BM_Restore(benchmark::State& state) {
  if (!g_mysql) {
    state.SkipWithError("NUSK_TEST_MYSQL_URL is not set");
    return;
  }
  rt::testing::TestLoop loop;  // declared before the pool, so it goes after it
  std::optional<store::ZemraConnectionPool> pool;
  std::shared_ptr<store::MetaStore> st = seed_restore(loop, pool);
  bench::RestoreRounds rounds;
  for (auto _ : state) {
    for (int round = -1; round < state.range(0); ++round) {
      size_t raw_rows = 0;
      double cpu0 = bench::process_cpu_seconds();
      double raw = bench::raw_select_seconds(*g_mysql, kRestoreDb, raw_rows);
      double raw_cpu = bench::process_cpu_seconds() - cpu0;
      MgrFixture f;
      f.outside_wait = std::chrono::seconds(120);  // the database answers from outside the loop
      config::MetaServiceConfig cfg;
      cfg.shard.shard_scheduler_runner_cnt = 0;
      f.start(cfg, nullptr, st);
      f.workers->registered = {"127.0.0.1:9100"};
      auto t0 = bench::RestoreClock::now();
      double cpu1 = bench::process_cpu_seconds();
      Status done = f.run(f.mgr->restore());
      double secs = std::chrono::duration<double>(bench::RestoreClock::now() - t0).count();
      double restore_cpu = bench::process_cpu_seconds() - cpu1;
      if (!done || f.mgr->shard_count() != kRestoreRows || raw_rows != kRestoreRows) {
        std::fprintf(stderr, "restore: %s\n", done ? "wrong count" : done.error().message().c_str());
        std::exit(1);
      }
      if (round >= 0) {
        rounds.add(raw, secs);
        rounds.add_cpu(raw_cpu, restore_cpu);
      }
      f.stop_all();
    }
  }
  std::vector<double> ratios = rounds.ratios();
  state.counters["raw_s"] = bench::RestoreRounds::mean(rounds.raw);
  state.counters["restore_s"] = bench::RestoreRounds::mean(rounds.restore);
  state.counters["ratio"] = bench::RestoreRounds::mean(ratios);
  state.counters["ratio_sd"] = bench::RestoreRounds::sd(ratios);
  state.counters["restore_cpu_s"] = bench::RestoreRounds::mean(rounds.restore_cpu);
  g_restore = std::move(rounds);
}
BENCHMARK(BM_Restore)->Arg(7)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nusk::meta::writer

int main(int argc, char** argv) {
  using namespace nusk::meta::writer;
  auto o = nusk::bench::mysql_from_env();
  if (!o) {
    std::fprintf(stderr, "%s\n", o.error().message().c_str());
    return 2;
  }
  g_mysql = *o;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_restore)
    std::printf("\nrestore into the running maps (goal: ratio <= 1.1)\n  %s\n",
                g_restore->summary("restore", kRestoreRows).c_str());
  return 0;
}

// Delta appends through the whole in-process path: the task on the global
// queue, the runners, the store's commit on the local MariaDB
// (NUSK_TEST_MYSQL_URL) and the reply, on 1 shard and on 64 shards with 256
// appends in flight, as the gRPC entry sends them. Prints the rate and the
// CPU per append of the process apart from the database client's threads
// ("nusk-mysql"). Compare the rate with bench_store's raw single-row UPDATE
// rate of the same minute (1 connection for 1 shard, 16 for 64 shards).
//   NUSK_TEST_MYSQL_URL=mysql://root@127.0.0.1:PORT bench_lifecycle_append
// Log lines follow NUSK_LOG (default: the service's "info").

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <mysql.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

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
using Clock = std::chrono::steady_clock;

constexpr const char* kDb = "nusk_bench_append";
// One append per client: 256 clients share the single shard, or four work on each of 64.
constexpr size_t kInFlight = 256;
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kRunFor = std::chrono::seconds(5);

// A leadership that holds term 1 from the start, so the store finds a leader without an election
// running.
class Term : public service_discovery::election::Leadership {
 public:
  awaitable<Status> start_campaign(int64_t) override { co_return Status{}; }
  awaitable<Status> stop_campaign() override { co_return Status{}; }
  awaitable<Result<int64_t>> leader_term() override { co_return 1; }
};

// CPU seconds of this process, and of the database client's threads alone.
std::pair<double, double> cpu_seconds() {
  double all = 0, client = 0;
  const double tick = double(sysconf(_SC_CLK_TCK));
  // The directory has one entry per live thread. A thread that ends between two readings takes its
  // time out of their difference.
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A thread name may itself hold spaces or parentheses, so it is cut at the first opening and
    // the last closing one. A thread that has gone since the listing gives no text and is skipped.
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::string name = text.substr(open + 1, close - open - 1);
    unsigned long ut = 0, st = 0;
    // Fields after the name: state, then 10 numbers, then utime and stime.
    if (std::sscanf(text.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &ut,
                    &st) != 2)
      continue;
    // The kernel counts in clock ticks: 250 ticks at 100 per second are 2.5 s.
    double s = double(ut + st) / tick;
    all += s;
    if (name == "nusk-mysql") client += s;
  }
  if (d) closedir(d);
  return {all, client};
}

// Drops and recreates the database, so the run on 64 shards does not start with the rows of the
// run on one. Any failure to connect or to send the schema ends the process.
void reset_db(const mysql::Options& o) {
  MYSQL* m = mysql_init(nullptr);
  // Without this the client library would use a Unix socket for the host name localhost and ignore
  // the port.
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
  // No database is named, since it may not exist yet; multi-statement mode lets the drop and the
  // schema go in one string.
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(), nullptr, o.port, nullptr,
                          CLIENT_MULTI_STATEMENTS)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(m));
    std::exit(1);
  }
  std::string sql = std::string("DROP DATABASE IF EXISTS ") + kDb + ";" + store::testing::mariadb_schema(kDb);
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    std::fprintf(stderr, "schema: %s\n", mysql_error(m));
    std::exit(1);
  }
  // The results of all statements have to be read off before closing, because the server works
  // through the string one statement after another.
  do {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
  } while (mysql_next_result(m) == 0);
  mysql_close(m);
}

// Zero padding makes byte order match number order: k000002 sorts before k000010.
std::string key_of(size_t k) { return fmt::format("k{:06}", k); }

void BM_AppendDelta(benchmark::State& state) {
  const size_t shards = size_t(state.range(0));
  const char* url = std::getenv("NUSK_TEST_MYSQL_URL");
  if (!url) {
    state.SkipWithError("NUSK_TEST_MYSQL_URL is not set");
    return;
  }
  auto opts = mysql::parse_url(url);
  if (!opts) {
    state.SkipWithError("NUSK_TEST_MYSQL_URL does not parse");
    return;
  }
  reset_db(*opts);
  const char* level = std::getenv("NUSK_LOG");
  log::set_filter(level ? level : "info");
  rt::testing::TestLoop loop;  // the bench's own calls into the manager
  rt::Runtime runtime(4);
  auto time = rt::TimeSource::system();
  auto pool = ::nusk::common::connection_pool::ZemraConnectionPool::create(
      {fmt::format("mysql://{}{}@{}:{}/?pool_max=16", opts->user,
                   opts->password.empty() ? "" : ":" + opts->password, opts->host, opts->port)},
      "");
  // The store's own time per update, waiting for its batch included.
  std::atomic<uint64_t> update_ns{0}, updates{0};
  // The store may report from several runtime threads, hence the atomics. They are declared before
  // the store, so they outlive it.
  auto observe = [&](std::string_view label, double seconds) {
    if (label != "shard_update") return;
    update_ns.fetch_add(uint64_t(seconds * 1e9));
    updates.fetch_add(1);
  };
  auto store =
      std::make_shared<store::MetaStoreImplZemra>(*pool, std::make_shared<Term>(), time, kDb, observe);
  auto workers = std::make_shared<FakeWorkerNodeMgr>();
  workers->registered = {"w1"};
  config::MetaServiceConfig cfg;
  cfg.shard.shard_scheduler_runner_cnt = 16;
  // The bench keeps a sender to the manager's queue and puts its tasks there directly; the
  // receiver moves into the manager.
  auto [tx, rx] = rt::unbounded_channel<shard_task::ShardTask>();
  auto mgr = shard_task_mgr::ShardTaskManager::create(runtime.executor(), store, workers, cfg, tx,
                                                      std::move(rx), time);
  FTSIndexRef index = make_index(store);
  loop.run(mgr->insert_index(index));
  std::vector<ShardInfo> records;
  for (size_t i = 0; i < shards; ++i) {
    ShardInfo s;
    s.table_id = index->table_id();
    s.index_id = index->index_id();
    // Each shard starts where the one before it ends, with the two outer ends left empty. Of 64
    // shards, the second runs from k000001 to k000002 and the last starts at k000063.
    s.range = HandleRange::from_bytes(i == 0 ? "" : key_of(i), i + 1 == shards ? "" : key_of(i + 1));
    s.epoch = 1;
    s.writer = "w1";
    s.stats = common::ShardStats::create(0, time);
    auto id = runtime.block_on(store->init_shard(s));
    if (!id) {
      state.SkipWithError(id.error().message().c_str());
      return;
    }
    // The store assigns the id, so it must be filled in before the record is built and the clients
    // copy it into their requests.
    s.shard_id = *id;
    records.push_back(s);
    loop.run(index->add_shard(s.range.start, std::make_shared<fts_index::ShardRecord>(s)));
  }

  std::atomic<bool> measuring{false}, stop{false};
  std::atomic<uint64_t> done{0}, failed{0};
  // Starts at the full count instead of growing as clients begin, so the wait at the end cannot
  // see zero while some have yet to start.
  std::atomic<size_t> running{kInFlight};
  for (size_t c = 0; c < kInFlight; ++c) {
    const ShardInfo& s = records[c % shards];
    // Takes its own copy of the shard but refers to the function's other locals, which is why the
    // function must not return before running reaches zero. The request names no fragments, so
    // repeating it does not make the manifest grow.
    auto client = [&, s]() -> awaitable<void> {
      grpc::AppendDeltaFragMetaRequest req;
      req.table_id = s.table_id;
      req.index_id = s.index_id;
      req.shard_id = s.shard_id;
      req.worker_node_addr = "w1";
      req.last_cdc_file = "cdc-0";
      while (!stop) {
        auto [ctx, reply] = shard_task::AppendCtx::with_reply(time, shard_task::label::kAppendDelta);
        tx.send(shard_task::ShardTask(shard_task::AppendDeltaTask{
            std::move(ctx), req,
            shard_task::ShardTaskHeader{s.table_id, s.index_id, s.range.start, s.shard_id}, index}));
        // Waiting for the reply before the next send holds each client to one append in flight.
        auto got = co_await reply.recv();
        // Success needs a reply on the channel, a result without error in it and status 0;
        // anything else counts as failed.
        bool ok = got && *got && (*got)->first.status == 0;
        // Counted by when the reply arrives, so an append sent during the warm-up and answered in
        // the window is included.
        if (measuring) (ok ? done : failed).fetch_add(1);
      }
      running.fetch_sub(1);
    };
    boost::asio::co_spawn(runtime.executor(), client, boost::asio::detached);
  }
  for (auto _ : state) {
    // The clients are already running; this lets the queue fill and the connections open before
    // the first reading.
    std::this_thread::sleep_for(kWarmUp);
    auto cpu0 = cpu_seconds();
    // The store's counters also ran during the warm-up, so their values here are subtracted later.
    // done and failed need no such base, as they move only while measuring is set.
    uint64_t ns0 = update_ns.load(), n0 = updates.load();
    auto t0 = Clock::now();
    measuring = true;
    std::this_thread::sleep_for(kRunFor);
    measuring = false;
    auto cpu1 = cpu_seconds();
    // Uses the time really elapsed, since the sleep may overrun and the CPU reading takes time as
    // well.
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    double n = double(done.load());
    state.counters["appends_per_s"] = n / secs;
    state.counters["failed"] = double(failed.load());
    uint64_t un = updates.load() - n0;
    // Nanoseconds per update, turned into milliseconds; zero when no update ended in the window.
    state.counters["update_ms"] = un ? double(update_ns.load() - ns0) / double(un) / 1e6 : 0;
    // Above 1 when the appends queued on a shard were committed together.
    state.counters["appends_per_update"] = un ? n / double(un) : 0;
    // Example: 5000 appends and 1.5 s more CPU give 300 us each.
    state.counters["cpu_us_per_append"] = n ? (cpu1.first - cpu0.first) / n * 1e6 : 0;
    // Takes the client threads' share out of both readings. If 0.5 s of that 1.5 s was theirs, 200
    // us remain.
    state.counters["cpu_us_outside_db_client"] =
        n ? ((cpu1.first - cpu1.second) - (cpu0.first - cpu0.second)) / n * 1e6 : 0;
  }
  // The order matters: clients finish their last append while the manager still answers, then the
  // manager stops, and the pool goes last because the manager's work uses it through the store.
  stop = true;
  while (running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  mgr->stop();
  while (!mgr->stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runtime.block_on(pool->stop());
  log::set_filter("info");
}
BENCHMARK(BM_AppendDelta)->Arg(1)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nusk::meta::writer

BENCHMARK_MAIN();

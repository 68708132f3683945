// Store throughput against the local MariaDB (NUSK_TEST_MYSQL_URL), in one run:
//   (a) raw single-row UPDATE transactions per second straight through
//       Connector/C, on 1 and 16 connections (one thread each);
//   (b) MetaStore::update_shard per second at the same concurrencies;
//   (c) restore of 100,000 shard rows against a raw SELECT of the same rows,
//       paired in rounds (restore_rows.hpp): the ratio's mean and spread.
// Prints the ratios (b)/(a) and (c)/(raw SELECT) at the end.

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "bench/store/restore_rows.hpp"
#include "platform/base/co_try.hpp"
#include "platform/mysql/testing.hpp"
#include "src/common/shard/manifest_json.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/store/shard.hpp"
#include "src/meta/store/variant_schema.hpp"

namespace {

namespace asio = boost::asio;
using namespace nusk;
using meta::store::MetaStoreImplZemra;
using meta::store::ShardInfo;
using Clock = std::chrono::steady_clock;

constexpr const char* kDb = "nusk_bench";
constexpr auto kRunFor = std::chrono::seconds(2);
constexpr size_t kRestoreRows = 100000;

std::optional<mysql::Options> g_opts;
std::map<std::string, double> g_results;

class Term : public service_discovery::election::Leadership {
 public:
  asio::awaitable<Status> start_campaign(int64_t) override { co_return Status{}; }
  asio::awaitable<Status> stop_campaign() override { co_return Status{}; }
  asio::awaitable<Result<int64_t>> leader_term() override { co_return 1; }
};

// Runs `a` on a loop of its own, then drains the loop: the connection's way
// back to its pool, posted to the loop after the call has ended, runs before
// the loop goes.
template <class T>
T block(asio::awaitable<T> a) {
  rt::testing::TestLoop loop;
  T r = loop.run(std::move(a));
  if (!loop.drain(std::chrono::seconds(30))) {
    std::fprintf(stderr, "the pool's work on the loop has not ended\n");
    std::exit(1);
  }
  return r;
}

MYSQL* raw_connect() { return bench::restore_connect(*g_opts, kDb, CLIENT_FOUND_ROWS); }

void raw_sql(MYSQL* m, const std::string& sql) { bench::restore_sql(m, sql); }

ShardInfo sample_shard(int i) { return bench::restore_sample_shard(i); }

void reset_db() {
  MYSQL* m = mysql_init(nullptr);
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
  mysql_real_connect(m, g_opts->host.c_str(), g_opts->user.c_str(), g_opts->password.c_str(), nullptr,
                     g_opts->port, nullptr, CLIENT_MULTI_STATEMENTS);
  raw_sql(m, std::string("DROP DATABASE IF EXISTS ") + kDb + ";" + meta::store::testing::mariadb_schema(kDb));
  mysql_close(m);
}

struct Store {
  common::connection_pool::ZemraConnectionPool pool;
  MetaStoreImplZemra store;
};

std::unique_ptr<Store> make_store(uint32_t conns) {
  auto o = *g_opts;
  o.pool_max = conns;
  std::string url = fmt::format("mysql://{}{}@{}:{}/?pool_max={}", o.user,
                                o.password.empty() ? "" : ":" + o.password, o.host, o.port, conns);
  auto pool = common::connection_pool::ZemraConnectionPool::create({url}, "");
  return std::unique_ptr<Store>(new Store{
      *pool,
      MetaStoreImplZemra(*pool, std::make_shared<Term>(), nusk::rt::TimeSource::system(), kDb, nullptr)});
}

// Inserts shards 0..n-1 and returns them with their ids.
std::vector<ShardInfo> seed(Store& s, size_t n) {
  auto parent = sample_shard(-1);
  parent.range = common::shard::HandleRange::whole();
  auto id = block(s.store.init_shard(parent));
  parent.shard_id = *id;
  std::vector<ShardInfo> kids;
  for (size_t i = 0; i < n; ++i) kids.push_back(sample_shard(static_cast<int>(i)));
  auto got = block(s.store.split_shards(parent, std::move(kids), 0));
  if (!got) {
    std::fprintf(stderr, "seed: %s\n", got.error().message().c_str());
    std::exit(1);
  }
  return std::move(*got);
}

// Raw single-row UPDATE transactions on `conns` threads for kRunFor; per second.
double raw_round(int conns, const std::vector<ShardInfo>& shards) {
  std::string manifest = common::shard::write_manifest_document(shards[0].manifest);
  {
    std::atomic<uint64_t> done{0};
    auto until = Clock::now() + kRunFor;
    std::vector<std::thread> ts;
    auto t0 = Clock::now();
    for (int c = 0; c < conns; ++c) {
      ts.emplace_back([&, c] {
        MYSQL* m = raw_connect();
        MYSQL_STMT* st = mysql_stmt_init(m);
        const char* sql =
            "UPDATE nusk_shard_meta SET manifest=?, seq=? WHERE table_id=? and index_id=? and "
            "start_key=? and epoch=? and seq=? and shard_id=?";
        mysql_stmt_prepare(st, sql, strlen(sql));
        const ShardInfo& s = shards[c];
        std::string key = s.range.start.to_bytes();
        uint64_t seq = s.seq, new_seq = s.seq + 1, epoch = s.epoch, id = s.shard_id;
        int64_t t = s.table_id, x = s.index_id;
        unsigned long mlen = manifest.size(), klen = key.size();
        MYSQL_BIND b[8]{};
        b[0].buffer_type = MYSQL_TYPE_BLOB, b[0].buffer = manifest.data(), b[0].length = &mlen;
        b[1].buffer_type = MYSQL_TYPE_LONGLONG, b[1].buffer = &new_seq, b[1].is_unsigned = 1;
        b[2].buffer_type = MYSQL_TYPE_LONGLONG, b[2].buffer = &t;
        b[3].buffer_type = MYSQL_TYPE_LONGLONG, b[3].buffer = &x;
        b[4].buffer_type = MYSQL_TYPE_BLOB, b[4].buffer = key.data(), b[4].length = &klen;
        b[5].buffer_type = MYSQL_TYPE_LONGLONG, b[5].buffer = &epoch, b[5].is_unsigned = 1;
        b[6].buffer_type = MYSQL_TYPE_LONGLONG, b[6].buffer = &seq, b[6].is_unsigned = 1;
        b[7].buffer_type = MYSQL_TYPE_LONGLONG, b[7].buffer = &id, b[7].is_unsigned = 1;
        mysql_stmt_bind_param(st, b);
        while (Clock::now() < until) {
          raw_sql(m, "START TRANSACTION");
          if (mysql_stmt_execute(st) != 0 || mysql_stmt_affected_rows(st) != 1) {
            std::fprintf(stderr, "raw update: %s\n", mysql_stmt_error(st));
            std::exit(1);
          }
          mysql_commit(m);
          seq = new_seq++;
          ++done;
        }
        mysql_stmt_close(st);
        mysql_close(m);
      });
    }
    for (auto& t : ts) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return done / secs;
  }
}

// update_shard from coroutines on two io threads for kRunFor; per second.
// Leaves `shards` at their new sequence numbers.
double store_round(Store* store, int conns, std::vector<ShardInfo>& shards) {
  {
    std::atomic<uint64_t> done{0};
    auto until = Clock::now() + kRunFor;
    // Two io threads, as on the two-core machines.
    asio::io_context io1, io2;
    auto t0 = Clock::now();
    for (int c = 0; c < conns; ++c) {
      auto body = [&, c]() -> asio::awaitable<void> {
        ShardInfo& cur = shards[c];
        while (Clock::now() < until) {
          meta::store::ShardInfoUpdate u;
          u.seq = cur.seq + 1;
          u.manifest = cur.manifest;
          auto r = co_await store->store.update_shard("bench", cur, std::move(u));
          if (!r) {
            std::fprintf(stderr, "update_shard: %s\n", r.error().message().c_str());
            std::exit(1);
          }
          ++cur.seq;
          ++done;
        }
      };
      asio::co_spawn(c % 2 ? io2 : io1, std::move(body), asio::detached);
    }
    std::thread t2([&] { io2.run(); });
    io1.run();
    t2.join();
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return done / secs;
  }
}

// Raw and store rounds alternate (three each) so that both see the same
// server and machine; the best round of each counts.
void BM_Update(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  reset_db();
  auto store = make_store(conns);
  auto shards = seed(*store, conns);
  for (auto _ : state) {
    double raw = 0, ours = 0;
    auto t0 = Clock::now();
    for (int round = 0; round < 3; ++round) {
      raw = std::max(raw, raw_round(conns, shards));
      // The raw rounds do not move the records: read the rows' seq back.
      auto rows = block(store->store.restore_shards());
      for (auto& s : shards)
        for (auto& r : *rows)
          if (r.shard_id == s.shard_id) s.seq = r.seq;
      ours = std::max(ours, store_round(store.get(), conns, shards));
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    state.counters["raw_tx_per_s"] = raw;
    state.counters["update_shard_per_s"] = ours;
    g_results[fmt::format("raw_update/{}", conns)] = raw;
    g_results[fmt::format("update_shard/{}", conns)] = ours;
  }
}

std::unique_ptr<Store> g_restore_store;
std::optional<bench::RestoreRounds> g_restore;

void seed_restore() {
  if (g_restore_store) return;
  reset_db();
  g_restore_store = make_store(1);
  bench::seed_restore_rows(*g_opts, kDb, kRestoreRows);
}

// The store's part of the service's restore against the raw SELECT,
// state.range(0) rounds after one round that warms the server's cache and
// the heap: restore_shard_chunks with a taker that keeps each chunk's
// records as they come, as the service's restore keeps them. (The vector
// form, restore_shards, joins the chunks once more after the last row; the
// service does not call it.) The records are freed after the round's time.
void BM_RestoreShards(benchmark::State& state) {
  seed_restore();
  bench::RestoreRounds rounds;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int round = -1; round < state.range(0); ++round) {
      size_t raw_rows = 0;
      double cpu0 = bench::process_cpu_seconds();
      double raw = bench::raw_select_seconds(*g_opts, kDb, raw_rows);
      double raw_cpu = bench::process_cpu_seconds() - cpu0;
      auto t1 = Clock::now();
      double cpu1 = bench::process_cpu_seconds();
      std::vector<std::vector<ShardInfo>> kept;
      size_t restored = 0;
      meta::store::shard::ShardChunkFn keep = [&](std::vector<ShardInfo>& chunk) -> asio::awaitable<Status> {
        restored += chunk.size();
        kept.push_back(std::move(chunk));
        co_return Status{};
      };
      Status r = block(g_restore_store->store.restore_shard_chunks(keep));
      double secs = std::chrono::duration<double>(Clock::now() - t1).count();
      double restore_cpu = bench::process_cpu_seconds() - cpu1;
      if (!r || restored != kRestoreRows || raw_rows != kRestoreRows) {
        std::fprintf(stderr, "restore: %s\n", r ? "wrong count" : r.error().message().c_str());
        std::exit(1);
      }
      kept.clear();
      if (round >= 0) {
        rounds.add(raw, secs);
        rounds.add_cpu(raw_cpu, restore_cpu);
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::vector<double> ratios = rounds.ratios();
  state.counters["raw_s"] = bench::RestoreRounds::mean(rounds.raw);
  state.counters["restore_s"] = bench::RestoreRounds::mean(rounds.restore);
  state.counters["ratio"] = bench::RestoreRounds::mean(ratios);
  state.counters["ratio_sd"] = bench::RestoreRounds::sd(ratios);
  state.counters["restore_cpu_s"] = bench::RestoreRounds::mean(rounds.restore_cpu);
  g_restore = std::move(rounds);
}

// The conversion alone, without the database: the rows of the restore as the
// connector hands them over (the seeded documents), read into records.
void BM_RowConversion(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::string progress = meta::writer::cdc_mgr::write_progress_document(sample_shard(0).progress);
  std::vector<std::vector<std::string>> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    ShardInfo s = sample_shard(static_cast<int>(i));
    rows.push_back({"1", "1", std::to_string(i + 1), s.range.start.to_bytes(), s.range.end.to_bytes(), "1",
                    "0", common::shard::write_manifest_document(s.manifest), s.writer, progress,
                    s.frag_upload_location.bucket, s.frag_upload_location.prefix});
  }
  auto time = rt::TimeSource::system();
  for (auto _ : state) {
    std::vector<ShardInfo> out;
    out.reserve(n);
    std::optional<std::string_view> cols[12];
    for (const auto& r : rows) {
      for (size_t c = 0; c < 12; ++c) cols[c] = r[c];
      auto got = meta::store::shard::shard_from_row(cols, time);
      if (!got) {
        std::fprintf(stderr, "conversion: %s\n", got.error().message().c_str());
        std::exit(1);
      }
      out.push_back(std::move(*got));
    }
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(n);
}

BENCHMARK(BM_Update)->Arg(1)->Arg(16)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreShards)->Arg(7)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowConversion)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  auto o = bench::mysql_from_env();
  if (!o) {
    std::fprintf(stderr, "%s\n", o.error().message().c_str());
    return 2;
  }
  if (!*o) {
    std::fprintf(stderr, "NUSK_TEST_MYSQL_URL is not set (source scripts/services.sh; start_mariadb DIR)\n");
    return 2;
  }
  g_opts = *o;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_restore_store.reset();
  auto& r = g_results;
  std::printf("\nratios (goals: update_shard/raw >= 0.8, restore/raw_select <= 1.1)\n");
  for (int c : {1, 16}) {
    auto a = fmt::format("raw_update/{}", c), b = fmt::format("update_shard/{}", c);
    if (r.count(a) && r.count(b))
      std::printf("  %2d connections: raw %.0f tx/s, update_shard %.0f /s, ratio %.2f\n", c, r[a], r[b],
                  r[b] / r[a]);
  }
  if (g_restore) std::printf("  %s\n", g_restore->summary("restore_shard_chunks", kRestoreRows).c_str());
  return 0;
}

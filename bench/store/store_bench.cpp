// Store throughput against the local MariaDB (NUSK_TEST_MYSQL_URL), in one run:
//   (a) raw single-row UPDATE transactions per second straight through
//       Connector/C, on 1 and 16 connections (one thread each);
//   (b) MetaStore::update_shard per second at the same concurrencies;
//   (c) restore of 100,000 shard rows against a raw SELECT of the same rows.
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

template <class T>
T block(asio::awaitable<T> a) {
  return mysql::testing::run_sync(std::move(a));
}

MYSQL* raw_connect() {
  MYSQL* m = mysql_init(nullptr);
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
  if (!mysql_real_connect(m, g_opts->host.c_str(), g_opts->user.c_str(), g_opts->password.c_str(), kDb,
                          g_opts->port, nullptr, CLIENT_FOUND_ROWS)) {
    std::fprintf(stderr, "connect: %s\n", mysql_error(m));
    std::exit(1);
  }
  return m;
}

void raw_sql(MYSQL* m, const std::string& sql) {
  if (mysql_real_query(m, sql.data(), sql.size()) != 0) {
    std::fprintf(stderr, "%s: %s\n", sql.substr(0, 80).c_str(), mysql_error(m));
    std::exit(1);
  }
  while (true) {
    if (MYSQL_RES* r = mysql_store_result(m)) mysql_free_result(r);
    if (mysql_next_result(m) != 0) break;
  }
}

ShardInfo sample_shard(int i) {
  ShardInfo s;
  s.table_id = 1;
  s.index_id = 1;
  s.range = common::shard::HandleRange::from_bytes(fmt::format("k{:08}", i), fmt::format("k{:08}", i + 1));
  s.epoch = 1;
  s.seq = 0;
  s.writer = "127.0.0.1:9100";
  for (int f = 0; f < 3; ++f) {
    common::shard::SplittableFrag e;
    e.f.format_version = 1;
    e.f.frag_path = fmt::format("idx/1/1/frag-{:08}-{}", i, f);
    e.f.property = grpc::FragProperty{1u << 20, 1000, "k0000", "k0005", "k0009"};
    e.c = {static_cast<uint64_t>(i), static_cast<uint64_t>(f)};
    e.p = 1.0;
    s.manifest.fragments.push_back(e);
  }
  s.manifest.first_l1 = 1;
  s.manifest.first_l0 = 2;
  s.progress.cdc_s3_last_file = "cdc/CDC00000001.json";
  s.frag_upload_location = {"bucket", "prefix/1/1"};
  return s;
}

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
  return std::unique_ptr<Store>(
      new Store{*pool, MetaStoreImplZemra(*pool, std::make_shared<Term>(), nusk::rt::TimeSource::system(), kDb, nullptr)});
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

void seed_restore() {
  if (g_restore_store) return;
  reset_db();
  g_restore_store = make_store(1);
  // Plain multi-row inserts: the store's own insert reads every batch back by
  // unindexed columns, which is slow on a large table and not measured here.
  MYSQL* m = raw_connect();
  std::string progress = meta::writer::cdc_mgr::write_progress_document(sample_shard(0).progress);
  for (size_t start = 0; start < kRestoreRows; start += 1000) {
    std::string sql =
        "INSERT INTO nusk_shard_meta (table_id,index_id,start_key,end_key,epoch,seq,shard_writer,manifest,"
        "commit_leader_term,frag_upload_bucket,frag_upload_prefix,progress) VALUES ";
    for (size_t i = start; i < std::min(kRestoreRows, start + 1000); ++i) {
      ShardInfo s = sample_shard(static_cast<int>(i));
      fmt::format_to(std::back_inserter(sql), "{}(1,1,'{}','{}',1,0,'{}','{}',1,'{}','{}','{}')",
                     i == start ? "" : ",", s.range.start.to_bytes(), s.range.end.to_bytes(), s.writer,
                     common::shard::write_manifest_document(s.manifest), s.frag_upload_location.bucket,
                     s.frag_upload_location.prefix, progress);
    }
    raw_sql(m, sql);
  }
  mysql_close(m);
}

void BM_RawSelect(benchmark::State& state) {
  seed_restore();
  for (auto _ : state) {
    auto t0 = Clock::now();
    MYSQL* m = raw_connect();
    const char* sql =
        "SELECT table_id,index_id,shard_id,start_key,end_key,epoch,seq,manifest,shard_writer,progress,"
        "frag_upload_bucket,frag_upload_prefix FROM nusk_shard_meta";
    mysql_real_query(m, sql, strlen(sql));
    MYSQL_RES* res = mysql_store_result(m);
    size_t rows = 0, bytes = 0;
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      unsigned long* len = mysql_fetch_lengths(res);
      for (int i = 0; i < 12; ++i) bytes += len[i] + (row[i] ? 1 : 0);
      ++rows;
    }
    mysql_free_result(res);
    mysql_close(m);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    state.counters["rows"] = static_cast<double>(rows);
    benchmark::DoNotOptimize(bytes);
    g_results["raw_select"] = std::min(g_results.count("raw_select") ? g_results["raw_select"] : 1e9, secs);
  }
}

void BM_RestoreShards(benchmark::State& state) {
  seed_restore();
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = block(g_restore_store->store.restore_shards());
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r || r->size() != kRestoreRows + 0) {
      std::fprintf(stderr, "restore: %s\n", r ? "wrong count" : r.error().message().c_str());
      std::exit(1);
    }
    state.SetIterationTime(secs);
    state.counters["rows"] = static_cast<double>(r->size());
    g_results["restore"] = std::min(g_results.count("restore") ? g_results["restore"] : 1e9, secs);
  }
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
    rows.push_back({"1", "1", std::to_string(i + 1), s.range.start.to_bytes(), s.range.end.to_bytes(), "1", "0",
                    common::shard::write_manifest_document(s.manifest), s.writer, progress,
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
BENCHMARK(BM_RawSelect)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RestoreShards)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowConversion)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("NUSK_TEST_MYSQL_URL");
  if (!url) {
    std::fprintf(stderr, "NUSK_TEST_MYSQL_URL is not set (source scripts/services.sh; start_mariadb DIR)\n");
    return 2;
  }
  auto o = mysql::parse_url(url);
  if (!o) {
    std::fprintf(stderr, "%s\n", o.error().message().c_str());
    return 2;
  }
  g_opts = *o;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_restore_store.reset();
  auto& r = g_results;
  std::printf("\nratios (goals: update_shard/raw >= 0.8, restore/raw_select <= 1.5)\n");
  for (int c : {1, 16}) {
    auto a = fmt::format("raw_update/{}", c), b = fmt::format("update_shard/{}", c);
    if (r.count(a) && r.count(b))
      std::printf("  %2d connections: raw %.0f tx/s, update_shard %.0f /s, ratio %.2f\n", c, r[a], r[b],
                  r[b] / r[a]);
  }
  if (r.count("raw_select") && r.count("restore"))
    std::printf("  restore of %zu rows: raw SELECT %.3f s, restore_shards %.3f s, ratio %.2f\n", kRestoreRows,
                r["raw_select"], r["restore"], r["restore"] / r["raw_select"]);
  return 0;
}

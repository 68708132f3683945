// The removal of one index among 100,000 shard rows of another, against the
// local MariaDB (NUSK_TEST_MYSQL_URL), with and without the shard table's key
// on (table_id, index_id), in one run:
//   - MetaStore::drop_index of a small index (its row and 4 shard rows);
//   - MetaStore::update_shard of a row of the large index (an append), sent
//     20 ms after the drop started.
// Without the key the drop's DELETE reads and locks every row of the table,
// and the append waits for the drop's commit; with it both touch only their
// own rows. Prints the median and the range of each over the rounds.
//   bench_store_drop_index [ROUNDS]      (default 7)

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "bench/store/restore_rows.hpp"
#include "platform/mysql/testing.hpp"
#include "platform/runtime/testing.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/store/variant_schema.hpp"

namespace {

namespace asio = boost::asio;
using namespace nusk;
using meta::store::MetaStoreImplZemra;
using meta::store::ShardInfo;
using Clock = std::chrono::steady_clock;

constexpr const char* kDb = "nusk_bench_drop";
constexpr size_t kRows = 100000;
constexpr auto kAppendAfter = std::chrono::milliseconds(20);

class Term : public service_discovery::election::Leadership {
 public:
  asio::awaitable<Status> start_campaign(int64_t) override { co_return Status{}; }
  asio::awaitable<Status> stop_campaign() override { co_return Status{}; }
  asio::awaitable<Result<int64_t>> leader_term() override { co_return 1; }
};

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

struct Store {
  common::connection_pool::ZemraConnectionPool pool;
  MetaStoreImplZemra store;
};

std::unique_ptr<Store> make_store(const mysql::Options& o) {
  std::string url = fmt::format("mysql://{}{}@{}:{}/?pool_max=2", o.user,
                                o.password.empty() ? "" : ":" + o.password, o.host, o.port);
  auto pool = common::connection_pool::ZemraConnectionPool::create({url}, "");
  if (!pool) {
    std::fprintf(stderr, "pool: %s\n", pool.error().message().c_str());
    std::exit(1);
  }
  return std::unique_ptr<Store>(new Store{
      *pool, MetaStoreImplZemra(*pool, std::make_shared<Term>(), rt::TimeSource::system(), kDb, nullptr)});
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> drop, append;
};

std::string spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("median {:.1f} ms (range {:.1f}-{:.1f})", v[v.size() / 2], v.front(), v.back());
}

// `rounds` removals of a fresh small index (table 2), each with an append to
// the first row of the large index (table 1, index 1) sent meanwhile.
Figures measure(const mysql::Options& o, MYSQL* raw, int rounds, uint64_t& seq) {
  auto drops = make_store(o);
  auto appends = make_store(o);
  ShardInfo row = bench::restore_sample_shard(0);
  row.shard_id = 1;
  Figures out;
  for (int r = 1; r <= rounds; ++r) {
    std::string sql = fmt::format(
        "INSERT INTO nusk_index_meta (table_id,index_id,index_info,table_info,cdc_s3_bucket,cdc_s3_prefix) "
        "VALUES (2,{0},'{{}}','{{}}','b','p'); INSERT INTO nusk_shard_meta "
        "(table_id,index_id,start_key,end_key,"
        "epoch,seq,shard_writer,manifest,commit_leader_term,frag_upload_bucket,frag_upload_prefix,progress) "
        "VALUES ",
        r);
    for (int s = 0; s < 4; ++s)
      sql += fmt::format("{}(2,{},'s{}','s{}',1,0,'w','{{}}',1,'b','p','{{}}')", s ? "," : "", r, s, s + 1);
    bench::restore_sql(raw, sql);

    double drop_ms = 0;
    std::thread dropper([&] {
      auto t0 = Clock::now();
      Result<uint64_t> n = block(drops->store.drop_index(2, r));
      drop_ms = ms(Clock::now() - t0);
      if (!n || *n != 4) {
        std::fprintf(stderr, "drop_index: %s\n", n ? "not 4 rows" : n.error().message().c_str());
        std::exit(1);
      }
    });
    std::this_thread::sleep_for(kAppendAfter);
    row.seq = seq;
    meta::store::ShardInfoUpdate up;
    up.shard_id = row.shard_id;
    up.seq = seq + 1;
    auto t1 = Clock::now();
    Status st = block(appends->store.update_shard("commit_append", row, up));
    double append_ms = ms(Clock::now() - t1);
    dropper.join();
    if (!st) {
      std::fprintf(stderr, "update_shard: %s\n", st.error().message().c_str());
      std::exit(1);
    }
    ++seq;
    out.drop.push_back(drop_ms);
    out.append.push_back(append_ms);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  auto o = bench::mysql_from_env();
  if (!o || !*o) {
    std::fprintf(stderr, "NUSK_TEST_MYSQL_URL is not set (source scripts/services.sh; start_mariadb DIR)\n");
    return 2;
  }
  const mysql::Options& opts = **o;
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  {
    MYSQL* m = bench::restore_connect(opts, nullptr, CLIENT_MULTI_STATEMENTS);
    bench::restore_sql(
        m, std::string("DROP DATABASE IF EXISTS ") + kDb + ";" + meta::store::testing::mariadb_schema(kDb));
    mysql_close(m);
  }
  bench::seed_restore_rows(opts, kDb, kRows);
  MYSQL* raw = bench::restore_connect(opts, kDb, CLIENT_MULTI_STATEMENTS);
  uint64_t seq = 0;
  // As an earlier version created the table: the primary key alone.
  bench::restore_sql(raw, "ALTER TABLE nusk_shard_meta DROP KEY idx_table_index");
  Figures before = measure(opts, raw, rounds, seq);
  // The upgrade of scripts/mariadb-shard-index.sql.
  bench::restore_sql(raw, meta::store::testing::mariadb_shard_index(kDb));
  Figures after = measure(opts, raw, rounds, seq);
  bench::restore_sql(raw, std::string("DROP DATABASE ") + kDb);
  mysql_close(raw);

  std::printf("%zu shard rows of another index, %d rounds each\n", kRows, rounds);
  std::printf("  primary key only:            drop_index %s, append %s\n", spread(before.drop).c_str(),
              spread(before.append).c_str());
  std::printf("  key on (table_id, index_id): drop_index %s, append %s\n", spread(after.drop).c_str(),
              spread(after.append).c_str());
  return 0;
}

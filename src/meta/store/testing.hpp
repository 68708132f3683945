#pragma once
// Fixtures of the store tests. One suite runs over both stores (typed tests
// over StoreBackends): StoreTest, the database store on a database of its own
// on the test server with the MariaDB variant of the tables
// (scripts/mariadb-schema.sql), and MemStoreTest, the in-memory store. Both
// have a fake leadership and a recording delay observer, and read their rows
// back the same way (job_row, task_rows, ...), so a case written once holds
// both stores to one behaviour. Checks of the SQL side go inside
// `if constexpr (kIsDatabase<TypeParam>)`; cases of one store alone are plain
// TEST_F on its fixture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <type_traits>

#include "components/nusk_service_discovery/election/fake_leadership_testing.hpp"
#include "platform/base/co_try.hpp"
#include "platform/json/json.hpp"
#include "platform/mysql/testing.hpp"
#include "src/meta/store/mem_store.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/store/variant_schema.hpp"

namespace nusk::meta::store::testing {

using boost::asio::awaitable;
using service_discovery::election::FakeLeadership;
using JobRow = MemMetaStore::JobRow;
using TaskRow = MemMetaStore::TaskRow;

class StoreFixture : public ::testing::Test {
 protected:
  template <class T>
  T run(awaitable<T> a) {
    return loop_.run(std::move(a));
  }

  // The rows as the store keeps them.
  virtual std::optional<JobRow> job_row(uint64_t job_id) = 0;
  virtual int64_t job_count() = 0;
  virtual std::vector<TaskRow> task_rows(uint64_t job_id) = 0;  // by task id
  virtual std::optional<int64_t> leader_term_of(uint64_t shard_id) = 0;
  // Lets time pass between two writes whose order the store reads from
  // their creation times.
  virtual void tick() {}
  // A new store object over what the old one stored, as after a restart of
  // the service (the memory store is its own storage and stays).
  virtual void restart_store() {}

  // "status/step", or "none" without the job.
  std::string job_state(uint64_t job_id) {
    auto j = job_row(job_id);
    return j ? j->status + "/" + j->step : "none";
  }
  std::vector<std::string> task_statuses(uint64_t job_id) {
    std::vector<std::string> out;
    for (auto& t : task_rows(job_id)) out.push_back(t.status);
    return out;
  }
  // Every shard row by id.
  std::vector<ShardInfo> restored_shards() {
    auto r = run(store_->restore_shards());
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return {};
    std::sort(r->begin(), r->end(), [](auto& a, auto& b) { return a.shard_id < b.shard_id; });
    return std::move(*r);
  }
  // `s` stored, with its new id.
  ShardInfo added(ShardInfo s) {
    auto id = run(store_->init_shard(s));
    EXPECT_TRUE(id) << id.error().message();
    s.shard_id = id.value_or(0);
    return s;
  }

  DelayObserver recorder() {
    return [this](std::string_view l, double s) {
      EXPECT_GE(s, 0.0);
      observed_.emplace_back(l);
    };
  }

  rt::testing::TestLoop loop_;  // without the manual time: store calls wait on real I/O only
  std::shared_ptr<FakeLeadership> leadership_ = std::make_shared<FakeLeadership>();
  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>();
  std::unique_ptr<MetaStore> store_;
  std::vector<std::string> observed_;
};

class StoreTest : public StoreFixture {
 protected:
  // The server of the test: the shared test server unless a fixture brings
  // its own.
  virtual std::optional<std::string> test_server_url() { return mysql::testing::server_url(); }

  // Creates the database; with `tables` also the variant tables.
  void SetUpDb(bool tables) {
    auto url = test_server_url();
    // A server that must be there and is not has been reported as a failure:
    // the test body must not run then (a skip after a failure does not stop it).
    if (!url && HasFailure()) FAIL() << "no database server";
    if (!url) GTEST_SKIP() << "no database server";
    url_ = *url;
    static std::atomic<int> counter{0};
    db_ = "store_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    auto p = ZemraConnectionPool::create({url_}, "");
    ASSERT_TRUE(p);
    pool_.emplace(*p);
    std::string sql = "DROP DATABASE IF EXISTS " + db_ + ";";
    if (tables) sql += schema_sql(db_);
    ASSERT_TRUE(exec(sql)) << "schema";
    store_ = std::make_unique<MetaStoreImplZemra>(*pool_, leadership_, time_, db_, recorder());
  }
  // The tables' creation text for database `db`.
  virtual std::string schema_sql(const std::string& db) { return mariadb_schema(db); }
  void restart_store() override {
    store_.reset();
    auto p = ZemraConnectionPool::create({url_}, "");
    ASSERT_TRUE(p);
    store_pool_.emplace(*p);
    store_ = std::make_unique<MetaStoreImplZemra>(*store_pool_, leadership_, time_, db_, recorder());
  }
  void SetUp() override { SetUpDb(true); }
  void TearDown() override {
    if (pool_) exec("DROP DATABASE IF EXISTS " + db_);
  }

  // Runs SQL text on a connection of its own; the rows of the last statement.
  Result<std::vector<mysql::Row>> exec(std::string sql) {
    auto body = [this, sql = std::move(sql)]() -> awaitable<Result<std::vector<mysql::Row>>> {
      NUSK_CO_AWAIT_TRY(c, pool_->get_conn());
      NUSK_CO_AWAIT_TRY(all, c.query_all(sql));
      co_return all.empty() ? std::vector<mysql::Row>{} : all.back().rows;
    };
    auto r = run(body());
    if (!r) ADD_FAILURE() << r.error().message();
    return r;
  }
  int64_t count(const std::string& table, const std::string& where = "1") {
    auto r = exec("SELECT COUNT(*) FROM " + db_ + "." + table + " WHERE " + where);
    return r && !r->empty() ? r->at(0).i64(0).value_or(-1) : -1;
  }

  std::optional<JobRow> job_row(uint64_t job_id) override {
    auto r = exec("SELECT zemra_task_id, table_id, index_ids, status, step, error_message FROM " + db_ +
                  ".nusk_import_jobs WHERE job_id=" + std::to_string(job_id));
    if (!r || r->empty()) return std::nullopt;
    const auto& row = r->at(0);
    JobRow j;
    j.meta = {*row.bytes(0), *row.i64(1),
              import::index_ids_from_text(*row.view(2)).value_or(std::vector<int64_t>{}), job_id};
    j.status = *row.bytes(3);
    j.step = *row.bytes(4);
    j.error_message = row.bytes(5).value_or("");
    return j;
  }
  int64_t job_count() override { return count("nusk_import_jobs"); }
  std::vector<TaskRow> task_rows(uint64_t job_id) override {
    std::vector<TaskRow> out;
    auto r = exec("SELECT task_id, parameters, status, error_message, summary FROM " + db_ +
                  ".nusk_import_jobs_task WHERE job_id=" + std::to_string(job_id) + " ORDER BY task_id");
    if (!r) return out;
    for (auto& row : *r) {
      TaskRow t;
      t.task_id = *row.u64(0);
      t.job_id = job_id;
      t.params = json::from_json<import::TaskParams>(*row.view(1)).value_or(import::TaskParams{});
      t.status = *row.bytes(2);
      t.error_message = row.bytes(3).value_or("");
      t.summary = row.at(4);
      out.push_back(std::move(t));
    }
    return out;
  }
  std::optional<int64_t> leader_term_of(uint64_t shard_id) override {
    auto r = exec("SELECT commit_leader_term FROM " + db_ +
                  ".nusk_shard_meta WHERE shard_id=" + std::to_string(shard_id));
    if (!r || r->empty()) return std::nullopt;
    return r->at(0).i64(0).value_or(-1);
  }
  void tick() override { ASSERT_TRUE(exec("DO SLEEP(0.01)")); }

  std::string url_;
  std::string db_;
  std::optional<ZemraConnectionPool> pool_;
  // The pool of the store after a restart (the tests' own reads keep pool_).
  std::optional<ZemraConnectionPool> store_pool_;
};

class MemStoreTest : public StoreFixture {
 protected:
  void SetUp() override {
    auto mem = std::make_unique<MemMetaStore>(leadership_, time_, recorder());
    mem_ = mem.get();
    store_ = std::move(mem);
  }

  std::optional<JobRow> job_row(uint64_t job_id) override { return mem_->job(job_id); }
  int64_t job_count() override { return static_cast<int64_t>(mem_->job_count()); }
  std::vector<TaskRow> task_rows(uint64_t job_id) override { return mem_->tasks(job_id); }
  std::optional<int64_t> leader_term_of(uint64_t shard_id) override { return mem_->leader_term_of(shard_id); }

  MemMetaStore* mem_ = nullptr;
};

using StoreBackends = ::testing::Types<StoreTest, MemStoreTest>;
struct BackendNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, StoreTest> ? "Database" : "Memory";
  }
};
template <class T>
inline constexpr bool kIsDatabase = std::is_same_v<T, StoreTest>;

}  // namespace nusk::meta::store::testing

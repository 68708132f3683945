#pragma once
// Fixture of the store tests: a database of its own on the test server with
// the MariaDB variant of the tables (scripts/mariadb-schema.sql), a fake
// leadership and a recording delay observer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "platform/base/co_try.hpp"
#include "platform/mysql/testing.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/store/variant_schema.hpp"

namespace nusk::meta::store::testing {

using boost::asio::awaitable;
using mysql::testing::run_sync;

class FakeLeadership : public service_discovery::election::Leadership {
 public:
  std::optional<int64_t> term = 77;
  awaitable<Status> start_campaign(int64_t) override { co_return Status{}; }
  awaitable<Status> stop_campaign() override { co_return Status{}; }
  awaitable<Result<int64_t>> leader_term() override {
    if (!term) co_return make_error("no leader term held");
    co_return *term;
  }
};

class StoreTest : public ::testing::Test {
 protected:
  // Creates the database; with `tables` also the variant tables.
  void SetUpDb(bool tables) {
    auto url = mysql::testing::server_url();
    if (!url) GTEST_SKIP() << "NUSK_TEST_MYSQL_URL is not set";
    static std::atomic<int> counter{0};
    db_ = "store_t" + std::to_string(getpid()) + "_" + std::to_string(counter++);
    auto p = ZemraConnectionPool::create({*url}, "");
    ASSERT_TRUE(p);
    pool_.emplace(*p);
    std::string sql = "DROP DATABASE IF EXISTS " + db_ + ";";
    if (tables) sql += mariadb_schema(db_);
    ASSERT_TRUE(exec(sql)) << "schema";
    leadership_ = std::make_shared<FakeLeadership>();
    time_ = std::make_shared<rt::ManualTime>();
    store_ =
        std::make_unique<MetaStoreImplZemra>(*pool_, leadership_, time_, db_, [this](std::string_view l, double s) {
          EXPECT_GE(s, 0.0);
          observed_.emplace_back(l);
        });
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
    auto r = run_sync(body());
    if (!r) ADD_FAILURE() << r.error().message();
    return r;
  }
  int64_t count(const std::string& table, const std::string& where = "1") {
    auto r = exec("SELECT COUNT(*) FROM " + db_ + "." + table + " WHERE " + where);
    return r && !r->empty() ? r->at(0).i64(0).value_or(-1) : -1;
  }
  template <class T>
  T run(awaitable<T> a) {
    return run_sync(std::move(a));
  }

  std::string db_;
  std::optional<ZemraConnectionPool> pool_;
  std::shared_ptr<FakeLeadership> leadership_;
  std::shared_ptr<rt::ManualTime> time_;
  std::unique_ptr<MetaStoreImplZemra> store_;
  std::vector<std::string> observed_;
};

}  // namespace nusk::meta::store::testing

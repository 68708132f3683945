/*
 * Checks the connection pool in two groups. The plain tests need no server: they cover the name
 * comparison, a URL that does not parse and an empty URL list. The ZemraPoolDb tests talk to the
 * server that NUSK_TEST_MYSQL_URL names and are skipped without it. Their fixture first creates
 * two databases, and the coroutines run to their end on a test loop.
 */
#include "src/common/connection_pool.hpp"

#include <gtest/gtest.h>

#include "platform/base/co_try.hpp"
#include "platform/mysql/testing.hpp"

namespace nusk::common::connection_pool {
namespace {

using boost::asio::awaitable;

TEST(GetMissingTables, ComparesExactly) {
  std::set<std::string> expected{"nusk_index_meta", "nusk_shard_meta", "nusk_import_jobs",
                                 "nusk_import_jobs_task"};
  // Neither the order of the found names nor the repeated "nusk_shard_meta" matters.
  EXPECT_TRUE(get_missing_tables(expected, {"nusk_import_jobs_task", "nusk_shard_meta", "nusk_index_meta",
                                            "nusk_shard_meta", "nusk_import_jobs"})
                  .empty());
  EXPECT_EQ(get_missing_tables(expected, {}).size(), 4u);
  // A name that differs only in case counts as missing.
  EXPECT_EQ(get_missing_tables(expected, {"NUSK_INDEX_META", "nusk_shard_meta", "nusk_import_jobs",
                                          "nusk_import_jobs_task"}),
            std::vector<std::string>{"nusk_index_meta"});
}

TEST(ZemraConnectionPool, RefusesABadUrlWithoutItsPassword) {
  auto p = ZemraConnectionPool::create({"mysql://root:topsecret@h:notaport/db"}, "");
  ASSERT_FALSE(p);
  // The whole error chain is searched, since an inner error could show the URL as well as the
  // outermost message.
  EXPECT_EQ(p.error().chain().find("topsecret"), std::string::npos);
}

TEST(ZemraConnectionPool, EmptyListHasNoConnections) {
  auto p = ZemraConnectionPool::create(std::vector<std::string>{}, "");
  ASSERT_TRUE(p);
  rt::testing::TestLoop loop;
  // The list is found empty before any client pool is asked, so this runs without a server.
  auto c = loop.run(p->get_conn());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "No available connections in the pool");
}

class ZemraPoolDb : public ::testing::Test {
 protected:
  // A skip here also skips the test body. The databases must exist before TakesThePoolsInTurn puts
  // their names into its URLs.
  void SetUp() override {
    auto url = mysql::testing::server_url();
    if (!url) GTEST_SKIP() << "NUSK_TEST_MYSQL_URL is not set";
    url_ = *url;
    auto p = ZemraConnectionPool::create({url_}, "");
    ASSERT_TRUE(p);
    auto mk = [&]() -> awaitable<Status> {
      NUSK_CO_AWAIT_TRY(c, p->get_conn());
      NUSK_CO_AWAIT_CHECK(
          c.query_all("CREATE DATABASE IF NOT EXISTS cp_test_a; CREATE DATABASE IF NOT EXISTS cp_test_b"));
      co_return Status{};
    };
    auto st = loop_.run(mk());
    ASSERT_TRUE(st) << st.error().message();
  }
  rt::testing::TestLoop loop_;
  std::string url_;
};

// Each URL selects its own database, so the name returned tells which client pool served the call.
awaitable<Result<std::string>> current_db(const ZemraConnectionPool& p) {
  NUSK_CO_AWAIT_TRY(c, p.get_conn());
  NUSK_CO_AWAIT_TRY(r, c.query("SELECT DATABASE()"));
  co_return r.rows.at(0).bytes(0);
}

TEST_F(ZemraPoolDb, TakesThePoolsInTurn) {
  auto p = ZemraConnectionPool::create({url_ + "/cp_test_a", url_ + "/cp_test_b"}, "");
  ASSERT_TRUE(p);
  auto body = [&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
      auto db = co_await current_db(*p);
      // An error text takes the place of the name, so a failed turn shows up in the comparison.
      seen.push_back(db ? *db : db.error().message());
    }
    co_return seen;
  };
  EXPECT_EQ(loop_.run(body()),
            (std::vector<std::string>{"cp_test_a", "cp_test_b", "cp_test_a", "cp_test_b"}));
}

TEST_F(ZemraPoolDb, AnUnreachableServerFailsOnlyItsTurn) {
  // The middle URL points at port 1, where no server is expected. With three pools, calls 0 to 5
  // pick 0, 1, 2, 0, 1, 2, so calls 1 and 4 fail and the rest succeed.
  auto p = ZemraConnectionPool::create({url_, "mysql://root@127.0.0.1:1/?connect_timeout=2", url_}, "");
  ASSERT_TRUE(p);
  auto body = [&]() -> awaitable<std::vector<bool>> {
    std::vector<bool> ok;
    for (int i = 0; i < 6; ++i) {
      auto c = co_await p->get_conn();
      ok.push_back(c.has_value());
    }
    co_return ok;
  };
  EXPECT_EQ(loop_.run(body()), (std::vector<bool>{true, false, true, true, false, true}));
}

TEST_F(ZemraPoolDb, StopEmptiesThePool) {
  auto p = ZemraConnectionPool::create({url_}, "");
  ASSERT_TRUE(p);
  auto body = [&]() -> awaitable<Result<mysql::PooledConn>> {
    {
      // The inner scope gives up this connection before stop() disconnects its pool.
      auto c = co_await p->get_conn();
      EXPECT_TRUE(c);
    }
    co_await p->stop();
    co_return co_await p->get_conn();
  };
  auto r = loop_.run(body());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "No available connections in the pool");
}

TEST_F(ZemraPoolDb, EmptyCertPathMeansNoTlsWhateverTheUrlSays) {
  // The CA file does not exist, so connecting works only if the TLS options of the URL are
  // dropped.
  auto p = ZemraConnectionPool::create({url_ + "/?ssl-mode=verify_identity&ssl-ca=/nonexistent.pem"}, "");
  ASSERT_TRUE(p);
  auto c = loop_.run(p->get_conn());
  EXPECT_TRUE(c) << c.error().message();
  // And a cert_path forces verified TLS, which this server does not offer.
  auto t = ZemraConnectionPool::create({url_}, "/etc/ssl/certs/ca-certificates.crt");
  // Creating the pool succeeds because nothing is connected yet; the TLS failure appears in
  // get_conn() below.
  ASSERT_TRUE(t);
  auto tc = loop_.run(t->get_conn());
  EXPECT_FALSE(tc);
}

}  // namespace
}  // namespace nusk::common::connection_pool

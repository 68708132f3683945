// The life of an index against the database store: the same scenario as on
// the in-memory store, on a database of its own with the MariaDB variant of
// the metadata tables.

#include <gtest/gtest.h>
#include <unistd.h>

#include "components/nusk_service_discovery/election/fake_leadership_testing.hpp"
#include "platform/base/co_try.hpp"
#include "platform/mysql/testing.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/store/variant_schema.hpp"
#include "src/meta/writer/shard_task_mgr/lifecycle_scenario_testing.hpp"

namespace nusk::meta::writer::shard_task_mgr {
namespace {

using namespace writer::testing;

struct DbFixture {
  // Fills `store` on a fresh database; leaves it empty when there is no server.
  void open() {
    std::optional<std::string> url = mysql::testing::server_url();
    if (!url) return;
    db = "lifecycle_t" + std::to_string(getpid());
    Result<store::ZemraConnectionPool> p = store::ZemraConnectionPool::create({*url}, "");
    ASSERT_TRUE(p) << p.error().message();
    pool.emplace(*p);
    ASSERT_TRUE(exec("DROP DATABASE IF EXISTS " + db + ";" + store::testing::mariadb_schema(db)));
    store = std::make_shared<store::MetaStoreImplZemra>(
        *pool, std::make_shared<service_discovery::election::FakeLeadership>(),
        std::make_shared<rt::ManualTime>(), db);
  }
  ~DbFixture() {
    if (pool) (void)exec("DROP DATABASE IF EXISTS " + db);
  }
  Status exec(std::string sql) {
    auto body = [](store::ZemraConnectionPool& pl, std::string text) -> boost::asio::awaitable<Status> {
      NUSK_CO_AWAIT_TRY(c, pl.get_conn());
      NUSK_CO_AWAIT_TRY(all, c.query_all(text));
      (void)all;
      co_return Status{};
    };
    Status done = loop.run(body(*pool, std::move(sql)));
    // What the connection leaves behind on the loop after the query's end
    // (its way back to the pool) runs before the next statement or the end.
    EXPECT_TRUE(loop.drain(kDrain)) << "the pool's work on the loop has not ended";
    return done;
  }

  static constexpr std::chrono::seconds kDrain{30};
  std::string db;
  // The statements' loop; declared before the pool, so it goes after it.
  rt::testing::TestLoop loop;
  std::optional<store::ZemraConnectionPool> pool;
  std::shared_ptr<store::MetaStore> store;
};

TEST(LifecycleOnTheDatabase, CreateAppendSplitCompactMergeDrop) {
  DbFixture db;
  db.open();
  if (!db.store) GTEST_SKIP() << "NUSK_TEST_MYSQL_URL is not set";
  {
    MgrFixture f;
    f.outside_wait = std::chrono::seconds(30);  // the database answers from outside the loop
    f.start(scenario_config(), nullptr, db.store);
    f.workers->registered = {"w1", "w2"};
    lifecycle_scenario(f, *db.store);
    f.stop_all();
  }
}

}  // namespace
}  // namespace nusk::meta::writer::shard_task_mgr

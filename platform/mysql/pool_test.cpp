#include "platform/mysql/pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "platform/base/co_try.hpp"
#include "platform/mysql/testing.hpp"

namespace nusk::mysql {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

class MysqlPool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = testing::server_url();
    if (!url) GTEST_SKIP() << "NUSK_TEST_MYSQL_URL is not set";
    auto o = parse_url(*url);
    ASSERT_TRUE(o) << o.error().message();
    options_ = *o;
    options_.pool_max = 4;
    pool_ = Pool::create(options_);
    auto setup = [this]() -> awaitable<Status> {
      NUSK_CO_AWAIT_TRY(c, pool_->get_conn());
      NUSK_CO_AWAIT_CHECK(
          c.query_all("DROP DATABASE IF EXISTS " + db_ + "; CREATE DATABASE " + db_ +
                      ";"
                      "CREATE TABLE " +
                      T() +
                      " (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, "
                      "k VARBINARY(64) NOT NULL, v BIGINT NOT NULL, s MEDIUMTEXT, UNIQUE KEY uk (k))"));
      co_return Status{};
    };
    auto st = loop_.run(setup());
    ASSERT_TRUE(st) << st.error().message();
  }
  void TearDown() override {
    if (!pool_) return;
    auto drop = [this]() -> awaitable<Status> {
      NUSK_CO_AWAIT_TRY(c, pool_->get_conn());
      NUSK_CO_AWAIT_CHECK(c.query("DROP DATABASE IF EXISTS " + db_));
      co_return Status{};
    };
    EXPECT_TRUE(loop_.run(drop()));
  }
  // A pool of one connection on `time`, with the test's options.
  std::shared_ptr<Pool> pool_of_one(rt::TimeRef time) const {
    Options o = options_;
    o.pool_max = 1;
    return Pool::create(o, std::move(time));
  }
  // The test's own table, in a database named after the test.
  std::string T() const { return db_ + ".t"; }
  std::string db_ =
      std::string("mysql_pool_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  rt::testing::TestLoop loop_;
  Options options_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(MysqlPool, PreparedStatementsRoundTripValues) {
  auto body = [this]() -> awaitable<Status> {
    NUSK_CO_AWAIT_TRY(c, pool_->get_conn());
    std::string key("\x00\xff\x80:k'", 6);
    NUSK_CO_AWAIT_TRY(ins, c.exec("INSERT INTO " + T() + " (k, v, s) VALUES (:k, :v, :s)",
                                  Params().add("k", key).add("v", int64_t{-42}).add("s", std::monostate{})));
    EXPECT_EQ(ins.affected_rows, 1u);
    EXPECT_GT(ins.last_insert_id, 0u);
    NUSK_CO_AWAIT_TRY(sel, c.exec("SELECT id, k, v, s FROM " + T() + " WHERE k=:k AND v=:v",
                                  Params().add("v", int64_t{-42}).add("k", key)));
    EXPECT_EQ(sel.rows.size(), 1u);
    if (sel.rows.size() == 1) {
      EXPECT_EQ(*sel.rows[0].u64(0), ins.last_insert_id);
      EXPECT_EQ(*sel.rows[0].bytes(1), key);
      EXPECT_EQ(*sel.rows[0].i64(2), -42);
      EXPECT_FALSE(sel.rows[0].at(3).has_value());
    }
    // A long text comes back whole through the binary protocol.
    std::string big(300000, 'x');
    NUSK_CO_AWAIT_CHECK(c.exec("UPDATE " + T() + " SET s=:s", Params().add("s", big)));
    NUSK_CO_AWAIT_TRY(
        back, c.exec("SELECT s FROM " + T() + " WHERE id=:id", Params().add("id", ins.last_insert_id)));
    EXPECT_EQ(back.rows.at(0).bytes(0)->size(), big.size());
    // Matched rows count, not changed rows: an UPDATE to the same value is 1.
    NUSK_CO_AWAIT_TRY(same, c.exec("UPDATE " + T() + " SET v=:v WHERE id=:id",
                                   Params().add("v", int64_t{-42}).add("id", ins.last_insert_id)));
    EXPECT_EQ(same.affected_rows, 1u);
    auto missing = co_await c.exec("SELECT :nope", Params{});
    EXPECT_FALSE(missing);
    co_return Status{};
  };
  auto st = loop_.run(body());
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(MysqlPool, ServerErrorCodes) {
  auto body = [this]() -> awaitable<Status> {
    NUSK_CO_AWAIT_TRY(c, pool_->get_conn());
    const std::string ins = "INSERT INTO " + T() + " (k, v) VALUES (:k, :v)";
    NUSK_CO_AWAIT_CHECK(c.exec(ins, Params().add("k", std::string("a")).add("v", int64_t{1})));
    auto dup = co_await c.exec(ins, Params().add("k", std::string("a")).add("v", int64_t{2}));
    EXPECT_FALSE(dup);
    if (!dup) {
      EXPECT_EQ(dup.error().code(), Errc::duplicate_entry);
      EXPECT_NE(dup.error().message().find("Duplicate entry"), std::string::npos);
    }
    auto none = co_await c.query("SELECT * FROM mysql_pool_test.nope");
    EXPECT_FALSE(none);
    if (!none) {
      EXPECT_EQ(none.error().code(), Errc::no_such_table);
    }
    // The connection stays usable after server errors.
    NUSK_CO_AWAIT_TRY(ok, c.query("SELECT 1"));
    EXPECT_EQ(*ok.rows.at(0).i64(0), 1);
    co_return Status{};
  };
  auto st = loop_.run(body());
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(MysqlPool, MultiStatementsAndBatches) {
  auto body = [this]() -> awaitable<Status> {
    NUSK_CO_AWAIT_TRY(c, pool_->get_conn());
    NUSK_CO_AWAIT_TRY(
        all, c.query_all("INSERT INTO " + T() + " (k, v) VALUES ('m1', 1);\nSELECT k FROM " + T() + ";"));
    EXPECT_EQ(all.size(), 2u);
    if (all.size() == 2) {
      EXPECT_EQ(all[1].rows.size(), 1u);
    }
    // A failing statement in the middle ends the text; the later one never runs.
    auto bad = co_await c.query_all("INSERT INTO " + T() + " (k, v) VALUES ('m2', 1); INSERT INTO " + T() +
                                    " (k, v) "
                                    "VALUES ('m1', 1); INSERT INTO " +
                                    T() + " (k, v) VALUES ('m3', 1)");
    EXPECT_FALSE(bad);
    if (!bad) {
      EXPECT_EQ(bad.error().code(), Errc::duplicate_entry);
    }

    const std::string ins = "INSERT INTO " + T() + " (k, v) VALUES (:k, :v)";
    NUSK_CO_AWAIT_CHECK(c.exec_batch(ins, {}));
    std::vector<Params> sets;
    for (auto k : {"b1", "m1", "b3"}) sets.push_back(Params().add("k", std::string(k)).add("v", int64_t{7}));
    auto batch = co_await c.exec_batch(ins, sets);
    EXPECT_FALSE(batch);
    if (!batch) {
      EXPECT_EQ(batch.error().code(), Errc::duplicate_entry);
    }
    NUSK_CO_AWAIT_TRY(keys, c.query("SELECT k FROM " + T() + " ORDER BY k"));
    std::vector<std::string> got;
    for (auto& r : keys.rows) got.push_back(*r.bytes(0));
    EXPECT_EQ(got, (std::vector<std::string>{"b1", "m1", "m2"}));
    co_return Status{};
  };
  auto st = loop_.run(body());
  ASSERT_TRUE(st) << st.error().message();
}

// Values written into the statement text come back byte for byte, whatever
// they hold; a failing statement leaves the transaction open and the later
// ones unrun.
TEST_F(MysqlPool, StatementsWithTheirValuesInTheTextInOneRoundTrip) {
  const std::string key("\x00\xff\x80:k'", 6);
  const std::string text = "'); DROP TABLE t; -- \\ \" :v ?";
  const std::string ins = "INSERT INTO " + T() + " (k, v, s) VALUES (:k, :v, :s);";
  std::vector<Params> rows = {
      Params().add("k", key).add("v", int64_t{-42}).add("s", text),
      Params().add("k", std::string("n")).add("v", uint64_t{7}).add("s", std::monostate{}),
      Params().add("k", key).add("v", int64_t{1}).add("s", std::string())};
  auto body = [&](Connection& c) -> Status {
    std::vector<Connection::Statement> two = {{ins, &rows[0]}, {ins, &rows[1]}};
    auto ran = NUSK_TRY(c.begin_and_run(two));
    EXPECT_EQ(ran.size(), 2u);
    EXPECT_TRUE(c.in_transaction());
    NUSK_TRY(c.commit());
    // The third repeats the first key: it fails, and the one after never runs.
    std::vector<Connection::Statement> dup = {{ins, &rows[2]}, {ins, &rows[1]}};
    auto failed = c.begin_and_run(dup);
    EXPECT_FALSE(failed);
    if (!failed) {
      EXPECT_EQ(failed.error().code(), Errc::duplicate_entry);
    }
    EXPECT_TRUE(c.in_transaction());
    NUSK_TRY(c.rollback());
    Params none;
    std::vector<Connection::Statement> missing = {{"SELECT :nope", &none}};
    EXPECT_FALSE(c.begin_and_run(missing));
    return {};
  };
  auto run = [&]() -> awaitable<Status> {
    NUSK_CO_AWAIT_TRY(c, pool_->get_conn());
    NUSK_CO_AWAIT_CHECK(c.blocking<Status>(body));
    NUSK_CO_AWAIT_TRY(sel, c.query("SELECT k, v, s FROM " + T() + " ORDER BY v"));
    EXPECT_EQ(sel.rows.size(), 2u);
    if (sel.rows.size() == 2) {
      EXPECT_EQ(*sel.rows[0].bytes(0), key);
      EXPECT_EQ(*sel.rows[0].i64(1), -42);
      EXPECT_EQ(*sel.rows[0].bytes(2), text);
      EXPECT_EQ(*sel.rows[1].bytes(0), "n");
      EXPECT_FALSE(sel.rows[1].at(2).has_value());
    }
    co_return Status{};
  };
  auto st = loop_.run(run());
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(MysqlPool, OpenTransactionIsRolledBackWhenTheConnectionReturns) {
  options_.pool_max = 1;
  auto one = Pool::create(options_);
  auto body = [&]() -> awaitable<Status> {
    {
      NUSK_CO_AWAIT_TRY(c, one->get_conn());
      NUSK_CO_AWAIT_CHECK(c.begin());
      NUSK_CO_AWAIT_CHECK(c.query("INSERT INTO " + T() + " (k, v) VALUES ('txn', 1)"));
    }
    NUSK_CO_AWAIT_TRY(c, one->get_conn());  // the same (only) connection
    EXPECT_FALSE(c.in_transaction());
    NUSK_CO_AWAIT_TRY(r, c.query("SELECT COUNT(*) FROM " + T() + " WHERE k='txn'"));
    EXPECT_EQ(*r.rows.at(0).i64(0), 0);
    NUSK_CO_AWAIT_CHECK(c.begin());
    NUSK_CO_AWAIT_CHECK(c.query("INSERT INTO " + T() + " (k, v) VALUES ('txn', 1)"));
    NUSK_CO_AWAIT_CHECK(c.commit());
    NUSK_CO_AWAIT_TRY(r2, c.query("SELECT COUNT(*) FROM " + T() + " WHERE k='txn'"));
    EXPECT_EQ(*r2.rows.at(0).i64(0), 1);
    co_return Status{};
  };
  auto st = loop_.run(body());
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(MysqlPool, DeadlineCancelsTheCallAndDiscardsTheConnection) {
  options_.pool_max = 1;
  options_.query_timeout = std::chrono::milliseconds(200);
  auto one = Pool::create(options_);
  auto body = [&]() -> awaitable<Status> {
    auto start = std::chrono::steady_clock::now();
    {
      NUSK_CO_AWAIT_TRY(c, one->get_conn());
      auto r = co_await c.query("SELECT SLEEP(20)");
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_NE(r.error().message().find("deadline"), std::string::npos) << r.error().message();
      }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    NUSK_CO_AWAIT_TRY(c, one->get_conn());  // a fresh connection
    NUSK_CO_AWAIT_TRY(r, c.query("SELECT 1"));
    EXPECT_EQ(*r.rows.at(0).i64(0), 1);
    co_return Status{};
  };
  auto st = loop_.run(body());
  ASSERT_TRUE(st) << st.error().message();
}

// The deadline passes after the call's COMMIT, while the call still runs:
// the caller is answered at the deadline with the outcome unknown (the
// change may be stored, and it is), never with a plain failure that would
// have it done again; the connection is not reused, and its slot comes back
// once the call has let go of it.
TEST_F(MysqlPool, DeadlineAfterACommitAnswersItsOutcomeAsUnknown) {
  options_.pool_max = 1;
  auto one = Pool::create(options_);
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto body = [&]() -> awaitable<Status> {
    {
      NUSK_CO_AWAIT_TRY(c, one->get_conn());
      auto work = [sql = "INSERT INTO " + T() + " (k, v) VALUES ('late', 1)",
                   released](Connection& conn) -> Status {
        NUSK_TRY(conn.begin());
        NUSK_TRY(conn.exec(sql, Params{}));
        NUSK_TRY(conn.commit());
        // Held until the deadline has cancelled the connection.
        for (int i = 0; i < 10000 && !conn.broken(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        released->store(true);
        return {};
      };
      Status st = co_await c.blocking_for<Status>(work, std::chrono::milliseconds(100));
      EXPECT_FALSE(st);
      if (!st) {
        EXPECT_EQ(st.error().code(), Errc::commit_outcome_unknown) << st.error().message();
        EXPECT_NE(st.error().message().find("deadline"), std::string::npos) << st.error().message();
      }
      EXPECT_FALSE(released->load()) << "answered only once the call had returned";
      EXPECT_FALSE(c);
      EXPECT_FALSE(c.pool());
    }
    NUSK_CO_AWAIT_TRY(c, one->get_conn());
    EXPECT_TRUE(released->load()) << "the only slot was handed out while its call still ran";
    NUSK_CO_AWAIT_TRY(r, c.query("SELECT COUNT(*) FROM " + T() + " WHERE k='late'"));
    EXPECT_EQ(*r.rows.at(0).i64(0), 1);
    co_return Status{};
  };
  auto st = loop_.run(body());
  ASSERT_TRUE(st) << st.error().message();
}

// A call under a deadline that moves with its progress runs for many
// deadlines while its count moves, and is given up one deadline after the
// count stops, with an answer that says so: however long it progresses
// (a slow but steady link), only a stall ends it, or the end of the call the
// connection was taken for. Either way its connection is not reused.
TEST_F(MysqlPool, DeadlineMovesWithProgressUpToTheCallsEnd) {
  using namespace std::chrono_literals;
  auto time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop(time);
  auto pool = pool_of_one(time);
  struct Run {
    std::shared_ptr<std::atomic<uint64_t>> count = std::make_shared<std::atomic<uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> started = std::make_shared<std::atomic<bool>>(false);
    std::future<Status> call;
  };
  auto start = [&](Deadline deadline = std::nullopt) {
    Run r;
    auto body = [pool, deadline](std::shared_ptr<std::atomic<uint64_t>> count,
                                 std::shared_ptr<std::atomic<bool>> started) -> awaitable<Status> {
      NUSK_CO_AWAIT_TRY(c, pool->get_conn(deadline));
      // Sends nothing (its outcome is then certain) and is held until the
      // deadline has cancelled the connection.
      auto work = [started](Connection& conn) -> Status {
        started->store(true);
        for (int i = 0; i < 60000 && !conn.broken(); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
      };
      StallPolicy d;
      d.count = count;
      d.idle = 1000ms;
      Status st = co_await c.blocking_while_progressing<Status>(work, std::move(d));
      EXPECT_FALSE(c);
      co_return st;
    };
    r.call = loop.spawn(body(r.count, r.started));
    EXPECT_TRUE(loop.run_until([&] { return r.started->load(); }, 10s));
    return r;
  };
  auto answered = [&](Run& r) { return r.call.wait_for(0s) == std::future_status::ready; };

  Run stalls = start();
  for (int step = 0; step < 10; ++step) {
    stalls.count->fetch_add(1);
    loop.advance(900ms, 100ms);
    ASSERT_FALSE(loop.run_until([&] { return answered(stalls); }, 0ms))
        << "given up while progressing, at step " << step;
  }
  loop.advance(2000ms, 100ms);
  Status st = loop.settled_value(stalls.call, 10s);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "statement cancelled after no progress within the deadline of 1000 ms; nothing of it was committed");
  EXPECT_TRUE(loop.drain(10s));

  // However long it progresses, only a stall ends the call: a unit every
  // 900 ms holds it for a minute and more (a slow but steady link), and it
  // is given up one deadline after the count stops.
  Run steady = start();
  for (int step = 0; step < 80; ++step) {
    steady.count->fetch_add(1);
    loop.advance(900ms, 100ms);
    ASSERT_FALSE(loop.run_until([&] { return answered(steady); }, 0ms))
        << "given up while progressing, at step " << step;
  }
  loop.advance(2000ms, 100ms);
  st = loop.settled_value(steady.call, 10s);
  ASSERT_FALSE(st);
  EXPECT_EQ(
      st.error().message(),
      "statement cancelled after no progress within the deadline of 1000 ms; nothing of it was committed");
  EXPECT_TRUE(loop.drain(10s));

  // Progressing steadily, on a connection taken for a call that ends in
  // 2500 ms: the deadline moves no further than the call's end.
  Run bounded = start(time->mono_now() + 2500ms);
  for (int step = 0; step < 50 && !answered(bounded); ++step) {
    bounded.count->fetch_add(1);
    loop.advance(500ms, 100ms);
    (void)loop.run_until([&] { return answered(bounded); }, 0ms);
  }
  st = loop.settled_value(bounded.call, 10s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "statement cancelled after the deadline of 2500 ms; nothing of it was committed");
  EXPECT_TRUE(loop.drain(10s));
}

TEST_F(MysqlPool, CommitOnALostConnectionReportsItsOutcomeAsUnknown) {
  auto body = [this]() -> awaitable<Status> {
    NUSK_CO_AWAIT_TRY(a, pool_->get_conn());
    NUSK_CO_AWAIT_TRY(b, pool_->get_conn());
    NUSK_CO_AWAIT_TRY(id, a.query("SELECT CONNECTION_ID()"));
    NUSK_CO_AWAIT_CHECK(a.begin());
    NUSK_CO_AWAIT_CHECK(a.query("INSERT INTO " + T() + " (k, v) VALUES ('lost', 1)"));
    NUSK_CO_AWAIT_CHECK(b.query("KILL " + *id.rows.at(0).at(0)));
    auto committed = co_await a.commit();
    EXPECT_FALSE(committed);
    if (!committed) {
      EXPECT_EQ(committed.error().code(), Errc::commit_outcome_unknown) << committed.error().message();
      EXPECT_TRUE(committed.error().message().starts_with("COMMIT outcome unknown: "));
    }
    // A server's refusal is no unknown outcome: it answered.
    auto refused = co_await b.query("COMMIT AND NO_SUCH_THING");
    EXPECT_FALSE(refused);
    co_return Status{};
  };
  auto st = loop_.run(body());
  ASSERT_TRUE(st) << st.error().message();
}

TEST_F(MysqlPool, WaitsForAFreeConnectionAndDisconnects) {
  options_.pool_max = 1;
  options_.acquire_timeout = std::chrono::milliseconds(100);
  auto one = Pool::create(options_);
  auto body = [&]() -> awaitable<Status> {
    NUSK_CO_AWAIT_TRY(c, one->get_conn());
    auto second = co_await one->get_conn();
    EXPECT_FALSE(second);
    c = PooledConn();
    NUSK_CO_AWAIT_TRY(third, one->get_conn());
    third = PooledConn();
    co_await one->disconnect();
    auto after = co_await one->get_conn();
    EXPECT_FALSE(after);
    co_return Status{};
  };
  auto st = loop_.run(body());
  ASSERT_TRUE(st) << st.error().message();
}

// The wait for a free connection runs on the pool's own time source: it
// ends at acquire_timeout, or at the call's deadline when that comes first,
// however long it waits in real time; a caller cancelled while it waits is
// answered at once; a connection given back during the wait goes to the
// waiter. Each leaves no wait of its own parked on the clock.
TEST_F(MysqlPool, TheWaitForAFreeConnectionEndsOnThePoolsTime) {
  using namespace std::chrono_literals;
  auto time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop(time);
  options_.acquire_timeout = 30s;
  auto pool = pool_of_one(time);
  Result<PooledConn> held = loop.run_settled(pool->get_conn(), 10s);
  ASSERT_TRUE(held) << held.error().chain();
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };

  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> call_ends_in;  // none: no call deadline
    std::chrono::milliseconds answered_after;
    const char* answer;
  };
  const Case cases[] = {
      {"acquire_timeout", std::nullopt, 30s, "timed out after 30000 ms waiting for a connection to "},
      {"acquire_timeout before the call's end", 40s, 30s,
       "timed out after 30000 ms waiting for a connection"},
      {"the call's end first", 5s, 5s, "the call's deadline passed while waiting for a connection to "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Deadline deadline;
    if (c.call_ends_in) deadline = time->mono_now() + *c.call_ends_in;
    auto waiter = loop.spawn(pool->get_conn(deadline));
    EXPECT_FALSE(loop.run_until([&] { return ready(waiter); }, 50ms)) << "answered with the clock standing";
    loop.advance(c.answered_after - 1ms, 1s);
    EXPECT_FALSE(ready(waiter)) << "answered before its time";
    loop.advance(1ms);
    Result<PooledConn> got = loop.settled_value(waiter, 1s);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().chain().find(c.answer), std::string::npos) << got.error().chain();
    EXPECT_EQ(time->waiters(), 0u);
  }

  asio::cancellation_signal cancel;
  auto cancelled = asio::co_spawn(loop.io(), pool->get_conn(),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  loop.settle();
  EXPECT_EQ(time->waiters(), 1u);
  cancel.emit(asio::cancellation_type::terminal);
  Result<PooledConn> got = loop.settled_value(cancelled, 1s);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().chain().find("cancelled while waiting for a connection to "), std::string::npos)
      << got.error().chain();
  EXPECT_EQ(time->waiters(), 0u);

  auto waiter = loop.spawn(pool->get_conn());
  loop.advance(29s, 1s);
  *held = PooledConn();
  got = loop.settled_value(waiter, 10s);
  ASSERT_TRUE(got) << got.error().chain();
  EXPECT_EQ(time->waiters(), 0u);
  *got = PooledConn();
  EXPECT_TRUE(loop.drain(10s));
}

TEST_F(MysqlPool, ConcurrentCallersFromSeveralThreadsShareThePool) {
  asio::io_context io;
  std::atomic<int> ok{0};
  auto worker = [&](int i) -> awaitable<void> {
    for (int j = 0; j < 20; ++j) {
      auto c = co_await pool_->get_conn();
      if (!c) continue;
      auto r = co_await c->exec("SELECT :i + :j", Params().add("i", int64_t{i}).add("j", int64_t{j}));
      if (r && *r->rows.at(0).i64(0) == i + j) ++ok;
    }
  };
  for (int i = 0; i < 10; ++i) asio::co_spawn(io, worker(i), asio::detached);
  std::thread t1([&] { io.run(); });
  io.run();
  t1.join();
  EXPECT_EQ(ok.load(), 200);
}

TEST_F(MysqlPool, TlsAskedOfAServerWithoutTlsFailsInsteadOfPlaintext) {
  options_.tls = TlsOptions{"/etc/ssl/certs/ca-certificates.crt"};
  auto tls = Pool::create(options_);
  auto r = loop_.run(tls->get_conn());
  EXPECT_FALSE(r);
}

TEST_F(MysqlPool, ConnectErrorsDoNotShowThePassword) {
  options_.password = "hunter2secret";
  options_.port = 1;  // nothing listens there
  auto bad = Pool::create(options_);
  auto r = loop_.run(bad->get_conn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().find("hunter2secret"), std::string::npos) << r.error().chain();
  EXPECT_NE(r.error().chain().find("***"), std::string::npos) << r.error().chain();
}

// Connections that sat idle in the pool while the server dropped them (its
// wait_timeout, a restart) are checked before they are handed out: the first
// operation afterwards succeeds.
TEST(MysqlPoolIdle, FirstOperationAfterAServerRestartOrWaitTimeoutSucceeds) {
  rt::testing::TestLoop loop;
  testing::PrivateMariadb server;
  ASSERT_TRUE(server.start()) << "private MariaDB did not start";
  auto o = parse_url(server.url());
  ASSERT_TRUE(o) << o.error().message();
  o->pool_max = 2;
  o->idle_check_after = std::chrono::milliseconds(200);
  auto pool = Pool::create(*o);
  auto op = [&](std::string first_sql) -> awaitable<Status> {
    NUSK_CO_AWAIT_TRY(c, pool->get_conn());
    NUSK_CO_AWAIT_CHECK(c.query(std::move(first_sql)));
    co_return Status{};
  };
  // Both connections open and go back idle.
  auto two = [&]() -> awaitable<Status> {
    NUSK_CO_AWAIT_TRY(a, pool->get_conn());
    NUSK_CO_AWAIT_TRY(b, pool->get_conn());
    NUSK_CO_AWAIT_CHECK(a.query("SET SESSION wait_timeout=1"));
    NUSK_CO_AWAIT_CHECK(b.query("SELECT 1"));
    co_return Status{};
  };
  auto st = loop.run(two());
  ASSERT_TRUE(st) << st.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // the server closes one of them
  for (int i = 0; i < 2; ++i) {
    st = loop.run(op("SELECT 1"));
    EXPECT_TRUE(st) << "after wait_timeout, operation " << i << ": " << st.error().message();
  }

  server.stop();
  ASSERT_TRUE(server.start()) << "private MariaDB did not restart";
  for (int i = 0; i < 2; ++i) {
    st = loop.run(op("SELECT 1"));
    EXPECT_TRUE(st) << "after the restart, operation " << i << ": " << st.error().message();
  }

  // However briefly a connection sat idle, a server that closed it is seen
  // without a round trip: a pool that never pings still hands out no
  // connection of the server before its restart.
  o->idle_check_after = std::chrono::hours(1);
  pool = Pool::create(*o);
  st = loop.run(two());
  ASSERT_TRUE(st) << st.error().message();
  server.stop();
  ASSERT_TRUE(server.start()) << "private MariaDB did not restart";
  for (int i = 0; i < 2; ++i) {
    st = loop.run(op("SELECT 1"));
    EXPECT_TRUE(st) << "after a restart within the idle check's period, operation " << i << ": "
                    << st.error().message();
  }
}

}  // namespace
}  // namespace nusk::mysql

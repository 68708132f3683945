// Calls into a database that stops answering: every call ends at its
// deadline while the server is frozen, the calls given up hold no connection
// that is handed out again, and once the server goes on every shard row
// takes updates again at once.
//
// NUSK_FREEZE_QUERY_TIMEOUT (seconds, default 1) and NUSK_FREEZE_SECONDS
// (default 4) set the deadline and the length of the freeze; the test prints
// the longest call and the time to the first update of each shard after the
// thaw.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/co_try.hpp"
#include "platform/mysql/pool.hpp"
#include "platform/mysql/testing.hpp"
#include "src/common/shard/handle_range.hpp"
#include "src/meta/store/testing.hpp"

namespace nusk {
namespace {

using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int env_or(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const std::chrono::seconds kDeadline(env_or("NUSK_FREEZE_QUERY_TIMEOUT", 1));
const std::chrono::seconds kFrozen(env_or("NUSK_FREEZE_SECONDS", 4));
// What a call may take beyond its deadline: the other waits of one call
// (a slot, a connection opened or checked first) and a loaded machine.
const Clock::duration kSlack = kDeadline + 2s;

class DatabaseFreeze : public meta::store::testing::StoreTest {
 protected:
  static void SetUpTestSuite() {
    server_ = new mysql::testing::PrivateMariadb();
    if (!server_->start()) {
      delete server_;
      server_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  std::optional<std::string> test_server_url() override {
    if (!server_) {
      ADD_FAILURE() << "private MariaDB did not start";
      return std::nullopt;
    }
    // The connector's own time-outs well past the freeze: only the deadline
    // can end a call in time.
    return server_->url() + "?query_timeout=" + std::to_string(kDeadline.count()) +
           "&read_timeout=120&write_timeout=120&connect_timeout=120";
  }
  void TearDown() override {
    if (server_) server_->thaw();
    StoreTest::TearDown();
    // What the calls given up left on the pool's threads ends before the loop.
    loop_.drain(std::chrono::seconds(5));
  }

  // A transaction open on a connection of `pool` that inserted one row
  // into `table` (created here).
  Result<mysql::PooledConn> open_txn(const std::shared_ptr<mysql::Pool>& pool, const std::string& table) {
    if (!exec("CREATE TABLE " + table + " (k INT PRIMARY KEY)")) return make_error("no table");
    auto body = [&]() -> awaitable<Result<mysql::PooledConn>> {
      NUSK_CO_AWAIT_TRY(c, pool->get_conn());
      NUSK_CO_AWAIT_CHECK(c.begin());
      NUSK_CO_AWAIT_CHECK(c.query("INSERT INTO " + table + " VALUES (1)"));
      co_return std::move(c);
    };
    return run(body());
  }
  // The store over a client pool of its own whose deadline is kCall, and a
  // shard row of it updated once (a connection open and idle in the pool,
  // as in a running service).
  static constexpr auto kCall = std::chrono::seconds(3);
  struct CallStore {
    std::optional<meta::store::ZemraConnectionPool> pool;
    std::unique_ptr<meta::store::MetaStoreImplZemra> store;
  };
  CallStore call_store(meta::shard_info::ShardInfo& s) {
    CallStore c;
    auto p = meta::store::ZemraConnectionPool::create(
        {server_->url() + "?query_timeout=" + std::to_string(kCall.count()) +
         "&read_timeout=120&write_timeout=120&connect_timeout=120"},
        "");
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return c;
    c.pool.emplace(*p);
    c.store = std::make_unique<meta::store::MetaStoreImplZemra>(*c.pool, leadership_, time_, db_);
    meta::shard_info::ShardInfoUpdate u;
    u.seq = s.seq + 1;
    EXPECT_TRUE(run(c.store->update_shard("commit_append", s, u)));
    s.seq += 1;
    return c;
  }

  static mysql::testing::PrivateMariadb* server_;
};

mysql::testing::PrivateMariadb* DatabaseFreeze::server_ = nullptr;

meta::shard_info::ShardInfo shard_of(std::string start) {
  meta::shard_info::ShardInfo s;
  s.table_id = 3;
  s.index_id = 4;
  s.range = common::shard::HandleRange::from_bytes(start, start + "z");
  s.epoch = 1;
  s.seq = 1;
  s.writer = "127.0.0.1:9000";
  return s;
}

meta::shard_info::ShardInfoUpdate next_seq(const meta::shard_info::ShardInfo& s) {
  meta::shard_info::ShardInfoUpdate u;
  u.seq = s.seq + 1;
  return u;
}

// Shard rows updated over and over while the server is frozen, as workers
// send their appends again after a failure: each call ends by its deadline,
// none is reported as stored, and after the thaw each shard's next update
// is stored on its first try.
TEST_F(DatabaseFreeze, UpdatesEndAtTheirDeadlineAndEveryShardTakesUpdatesAfterTheThaw) {
  std::vector<meta::shard_info::ShardInfo> shards;
  for (char c = 'a'; c < 'i'; ++c) shards.push_back(added(shard_of(std::string(1, c))));
  ASSERT_EQ(shards.size(), 8u);
  // Connections open and idle in the pool, as in a running service.
  for (auto& s : shards) {
    ASSERT_TRUE(run(store_->update_shard("commit_append", s, next_seq(s))));
    s.seq += 1;
  }

  struct Ended {
    Clock::time_point start, end;
    bool ok;
    std::string error;
  };
  std::vector<Ended> ended;
  size_t running = 0;
  bool frozen = true;
  auto one = [&](size_t i) -> awaitable<void> {
    while (frozen) {
      auto start = Clock::now();
      ++running;
      Status st = co_await store_->update_shard("commit_append", shards[i], next_seq(shards[i]));
      --running;
      ended.push_back({start, Clock::now(), bool(st), st ? "" : st.error().message()});
    }
  };
  ASSERT_TRUE(server_->freeze());
  auto frozen_at = Clock::now();
  std::vector<std::future<void>> callers;
  for (size_t i = 0; i < shards.size(); ++i) callers.push_back(loop_.spawn(one(i)));
  loop_.run_until([] { return false; }, kFrozen);
  // The last round of calls ends by its deadline, the server still frozen.
  frozen = false;
  bool all_ended = loop_.run_until([&] { return running == 0; }, kDeadline + kSlack);
  auto thawed_at = Clock::now();
  server_->thaw();
  ASSERT_TRUE(all_ended) << running << " calls still waiting " << seconds(thawed_at - frozen_at)
                         << " s into the freeze";
  for (auto& c : callers) loop_.wait(c);

  Clock::duration longest{};
  for (const Ended& e : ended) {
    EXPECT_FALSE(e.ok) << "stored while the server was frozen";
    EXPECT_LE(e.end - e.start, kDeadline + kSlack) << e.error;
    longest = std::max(longest, e.end - e.start);
  }
  EXPECT_GE(ended.size(), shards.size());

  // Nothing of the freeze was stored: each record still matches its row and
  // its next update is stored at once.
  std::vector<std::optional<Status>> after(shards.size());
  std::vector<Clock::duration> took(shards.size());
  auto again = [&](size_t i) -> awaitable<void> {
    after[i] = co_await store_->update_shard("commit_append", shards[i], next_seq(shards[i]));
    took[i] = Clock::now() - thawed_at;
  };
  std::vector<std::future<void>> updates;
  for (size_t i = 0; i < shards.size(); ++i) updates.push_back(loop_.spawn(again(i)));
  for (auto& u : updates) loop_.wait(u);
  Clock::duration slowest{};
  for (size_t i = 0; i < shards.size(); ++i) {
    ASSERT_TRUE(after[i]);
    EXPECT_TRUE(*after[i]) << "shard " << i << ": " << after[i]->error().message();
    slowest = std::max(slowest, took[i]);
  }
  for (auto& s : restored_shards()) EXPECT_EQ(s.seq, 3u) << s.shard_id;
  std::printf(
      "deadline %lld s, frozen %.1f s: %zu calls, the longest %.2f s; after the thaw every shard "
      "stored its update within %.2f s\n",
      static_cast<long long>(kDeadline.count()), seconds(thawed_at - frozen_at), ended.size(),
      seconds(longest), seconds(slowest));
}

// The restore of the shard rows has no deadline of its own size; it moves
// while chunks of rows come. A server that freezes before the first chunk
// ends it one query deadline later, with an answer that says so, and after
// the thaw the restore reads every row.
TEST_F(DatabaseFreeze, RestoreWithoutProgressIsGivenUpAtTheQueryDeadline) {
  for (char c = 'a'; c < 'd'; ++c) added(shard_of(std::string(1, c)));
  ASSERT_TRUE(server_->freeze());
  auto restore = [&]() -> awaitable<Result<std::vector<meta::shard_info::ShardInfo>>> {
    co_return co_await store_->restore_shards();
  };
  auto start = Clock::now();
  auto restored = loop_.spawn(restore());
  bool answered =
      loop_.run_until([&] { return restored.wait_for(0s) == std::future_status::ready; }, kDeadline + kSlack);
  auto took = Clock::now() - start;
  server_->thaw();
  ASSERT_TRUE(answered) << "the restore still waits on the frozen server";
  auto got = restored.get();
  ASSERT_FALSE(got);
  EXPECT_NE(
      got.error().chain().find(fmt::format(
          "statement cancelled after no progress within the deadline of {} ms; nothing of it was committed",
          std::chrono::milliseconds(kDeadline).count())),
      std::string::npos)
      << got.error().chain();
  EXPECT_GE(took, kDeadline);
  EXPECT_EQ(restored_shards().size(), 3u);
}

// A COMMIT on its way when the server freezes is answered at the deadline
// with its outcome unknown (the server may still apply it), calls started
// during the freeze end at theirs too, and after the thaw the pool hands out
// working connections only.
TEST_F(DatabaseFreeze, CommitInFlightIsAnsweredAtTheDeadlineAsOutcomeUnknown) {
  auto o = mysql::parse_url(url_);
  ASSERT_TRUE(o) << o.error().message();
  o->pool_max = 2;
  auto pool = mysql::Pool::create(*o);
  const std::string table = db_ + ".freeze_t";
  auto conn = open_txn(pool, table);
  ASSERT_TRUE(conn) << conn.error().message();

  ASSERT_TRUE(server_->freeze());
  auto commit = [&]() -> awaitable<Status> { co_return co_await conn->commit(); };
  auto committed = loop_.spawn(commit());
  // More callers than connections, all during the freeze.
  auto select = [&]() -> awaitable<Status> {
    NUSK_CO_AWAIT_TRY(c, pool->get_conn());
    NUSK_CO_AWAIT_CHECK(c.query("SELECT 1"));
    co_return Status{};
  };
  std::vector<std::future<Status>> selects;
  for (int i = 0; i < 4; ++i) selects.push_back(loop_.spawn(select()));
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  bool answered =
      loop_.run_until([&] { return ready(committed) && std::all_of(selects.begin(), selects.end(), ready); },
                      3 * kDeadline + kSlack);
  server_->thaw();
  ASSERT_TRUE(answered) << "calls still waiting on the frozen server";
  Status st = committed.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), mysql::Errc::commit_outcome_unknown) << st.error().message();
  EXPECT_FALSE(*conn) << "the connection given up at the deadline stays with its call";
  for (auto& s : selects) EXPECT_FALSE(s.get());

  // Thawed: the server answers again, and every connection handed out works.
  for (int i = 0; i < 4; ++i) {
    auto st2 = run(select());
    EXPECT_TRUE(st2) << i << ": " << st2.error().message();
  }
  auto rows = exec("SELECT COUNT(*) FROM " + table);
  ASSERT_TRUE(rows);
  EXPECT_LE(rows->at(0).i64(0).value_or(-1), 1);  // stored or not: unknown, never twice
}

// An update and the read of its row that follows a failure (as after every
// failed append) are one call: given one deadline, both end by it. Apart,
// each would wait a deadline of its own, and an append would be answered
// only after twice (three times, with the read-back of a COMMIT whose
// outcome is unknown) the query timeout.
TEST_F(DatabaseFreeze, AnUpdateAndTheReadOfItsRowEndTogetherByOneDeadline) {
  meta::shard_info::ShardInfo s = added(shard_of("q"));
  CallStore c = call_store(s);
  ASSERT_TRUE(c.store);
  auto& store = c.store;

  ASSERT_TRUE(server_->freeze());
  auto call = [&]() -> awaitable<std::pair<Status, bool>> {
    mysql::Deadline deadline = store->deadline();
    Status st = co_await store->update_shard("commit_append", s, next_seq(s), deadline);
    auto row = co_await store->read_shard(s.table_id, s.index_id, s.range.start.to_bytes(), deadline);
    co_return std::make_pair(std::move(st), row.has_value());
  };
  auto start = Clock::now();
  auto done = loop_.spawn(call());
  bool ended =
      loop_.run_until([&] { return done.wait_for(0s) == std::future_status::ready; }, 2 * kCall + 2s);
  auto took = Clock::now() - start;
  server_->thaw();
  ASSERT_TRUE(ended) << "the call is still waiting " << seconds(took) << " s into the freeze";
  auto [st, read] = done.get();
  EXPECT_FALSE(st);
  EXPECT_FALSE(read) << "read while the server was frozen";
  std::printf("deadline %lld s: the update and the read of its row ended after %.2f s\n",
              static_cast<long long>(kCall.count()), seconds(took));
  EXPECT_GE(took, kCall - 100ms);
  EXPECT_LE(took, kCall + 1500ms);
  // Nothing was stored, and the store is ready for the next update.
  auto again = run(store->update_shard("commit_append", s, next_seq(s)));
  EXPECT_TRUE(again) << again.error().message();
  run(c.pool->stop());
}

// Updates of one shard are written one after the other: one that waits
// behind another for its turn, and whose deadline comes first, leaves the
// queue unwritten at its deadline, not after the update ahead of it.
TEST_F(DatabaseFreeze, AnUpdateWaitingForItsTurnEndsAtItsDeadlineUnwritten) {
  meta::shard_info::ShardInfo s = added(shard_of("w"));
  CallStore c = call_store(s);
  ASSERT_TRUE(c.store);
  auto& store = c.store;

  ASSERT_TRUE(server_->freeze());
  auto start = Clock::now();
  std::optional<Clock::duration> first_took, second_took;
  auto update = [&](mysql::Deadline deadline, std::optional<Clock::duration>& took) -> awaitable<Status> {
    Status st = co_await store->update_shard("commit_append", s, next_seq(s), deadline);
    took = Clock::now() - start;
    co_return st;
  };
  auto first = loop_.spawn(update(std::nullopt, first_took));
  auto second = loop_.spawn(update(Clock::now() + 1s, second_took));
  bool ended = loop_.run_until([&] { return first_took && second_took; }, 10s);
  server_->thaw();
  ASSERT_TRUE(ended) << "still waiting " << seconds(Clock::now() - start) << " s into the freeze";
  EXPECT_FALSE(first.get());
  Status st = second.get();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().chain().find("not written"), std::string::npos) << st.error().chain();
  std::printf("the update ahead ended after %.2f s, the one behind it (deadline 1 s) after %.2f s\n",
              seconds(*first_took), seconds(*second_took));
  EXPECT_LE(*second_took, 1s + 900ms);
  EXPECT_GE(*first_took, kCall - 100ms);
  run(c.pool->stop());
}

// A connection that comes back with its transaction open is rolled back
// before it serves again. Against a frozen server the rollback is cancelled
// at the query deadline and the connection closed: its slot is free again by
// then, not only at the connector's read time-out.
TEST_F(DatabaseFreeze, TheRollbackOfAConnectionReturnedDuringTheFreezeEndsAtTheDeadline) {
  auto o = mysql::parse_url(url_ + "&acquire_timeout=120");
  ASSERT_TRUE(o) << o.error().message();
  o->pool_max = 1;
  auto pool = mysql::Pool::create(*o);
  const std::string table = db_ + ".rollback_t";
  auto conn = open_txn(pool, table);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->in_transaction());

  ASSERT_TRUE(server_->freeze());
  auto start = Clock::now();
  // Back with its transaction open; the next taker waits for the one slot,
  // then for a connection of its own (which the frozen server never greets).
  auto next = [&]() -> awaitable<Status> {
    { mysql::PooledConn back = std::move(*conn); }
    NUSK_CO_AWAIT_TRY(c, pool->get_conn());
    (void)c;
    co_return Status{};
  };
  auto taken = loop_.spawn(next());
  bool answered = loop_.run_until([&] { return taken.wait_for(0s) == std::future_status::ready; },
                                  2 * kDeadline + kSlack);
  auto took = Clock::now() - start;
  server_->thaw();
  ASSERT_TRUE(answered) << "the slot is still held by the rollback " << seconds(took) << " s into the freeze";
  Status st = taken.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain().find("waiting for a connection"), std::string::npos) << st.error().chain();
  std::printf("deadline %lld s: the slot of the rolled-back connection served again after %.2f s\n",
              static_cast<long long>(kDeadline.count()), seconds(took));

  // Thawed: the server rolled back what the closed connection held.
  auto rows = [&]() -> awaitable<Result<int64_t>> {
    NUSK_CO_AWAIT_TRY(c, pool->get_conn());
    NUSK_CO_AWAIT_TRY(r, c.query("SELECT COUNT(*) FROM " + table));
    co_return r.rows.at(0).i64(0).value_or(-1);
  };
  auto n = run(rows());
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 0);
}

}  // namespace
}  // namespace nusk

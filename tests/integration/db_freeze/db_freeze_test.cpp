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
  ASSERT_TRUE(exec("CREATE TABLE " + table + " (k INT PRIMARY KEY)"));
  auto open_txn = [&]() -> awaitable<Result<mysql::PooledConn>> {
    NUSK_CO_AWAIT_TRY(c, pool->get_conn());
    NUSK_CO_AWAIT_CHECK(c.begin());
    NUSK_CO_AWAIT_CHECK(c.query("INSERT INTO " + table + " VALUES (1)"));
    co_return std::move(c);
  };
  auto conn = run(open_txn());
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
  EXPECT_EQ(st.error().code(), mysql::kCommitOutcomeUnknown) << st.error().message();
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

}  // namespace
}  // namespace nusk

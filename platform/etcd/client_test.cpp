/*
 * Exercises the client's connecting, key ranges, leases, watches and elections, mostly against the
 * etcd that the fixture provides. Single calls are driven to their end with loop_.run; longer
 * exchanges over a stream are written as one coroutine named body and run the same way. Keys go
 * under a prefix made for the test, so the counts are not disturbed by other data. The revoke
 * time-out test uses a silent listener of its own, and the two tests without the fixture need no
 * etcd.
 */
#include "platform/etcd/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/etcd/testing.hpp"
#include "platform/runtime/task.hpp"

namespace nusk::platform::etcd {
namespace {

using asio::awaitable;

// The byte after '/' is '0', so "/a/" ends at "/a0". Inputs with no byte to increment give the
// single zero byte.
TEST(PrefixRangeEnd, IncrementsTheLastByteBelowFF) {
  EXPECT_EQ(prefix_range_end("/a/"), "/a0");
  EXPECT_EQ(prefix_range_end(std::string("a\xFF\xFF", 3)), "b");
  EXPECT_EQ(prefix_range_end(std::string("\xFF", 1)), std::string(1, '\0'));
  EXPECT_EQ(prefix_range_end(""), std::string(1, '\0'));
}

class EtcdClientTest : public testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns from that function alone, so it has to
    // be checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    prefix_ = testing::unique_prefix("etcd-client");
  }

  // Returns the keys in ascending order, as etcd sorts them by default. A failed request is
  // recorded as a test failure and gives an empty list, so a caller that expects no keys cannot
  // pass by mistake. ASSERT macros would not compile here, as they need a void function.
  std::vector<std::string> keys_under(const std::string& prefix) {
    RangeRequest r;
    r.key = prefix;
    r.range_end = prefix_range_end(prefix);
    auto resp = loop_.run(client_->range(r));
    EXPECT_TRUE(resp) << (resp ? "" : error_text(resp.error()));
    std::vector<std::string> keys;
    if (resp)
      for (auto& kv : resp->kvs) keys.push_back(kv.key);
    return keys;
  }

  std::string prefix_;
};

TEST(EtcdClientConnect, RefusedEndpointFailsAtConnect) {
  rt::testing::TestLoop loop;
  // Nothing is expected to listen on port 1, so the connection is refused. The message must name
  // the endpoint, which connect adds as context.
  auto c = loop.run(Client::connect(loop.io(), "http://127.0.0.1:1"));
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("127.0.0.1:1"), std::string::npos) << c.error().chain();
  EXPECT_FALSE(loop.run(Client::connect(loop.io(), "no-port")));
}

TEST_F(EtcdClientTest, PutRangeOverPrefixAndDeleteRange) {
  for (std::string k : {"a", "b", "c"}) {
    PutRequest p;
    p.key = prefix_ + k;
    p.value = "v" + k;
    auto r = loop_.run(client_->put(p));
    ASSERT_TRUE(r) << error_text(r.error());
    ASSERT_TRUE(r->header);
    EXPECT_GT(r->header->revision, 0);
  }
  // A key just past the prefix stays out of the range.
  PutRequest outside;
  // An etcd range leaves out its end key. For a prefix that ends in '/', this key is exactly that
  // end, the nearest one that must not match.
  outside.key = prefix_.substr(0, prefix_.size() - 1) + "0";
  ASSERT_TRUE(loop_.run(client_->put(outside)));

  RangeRequest rr;
  rr.key = prefix_;
  rr.range_end = prefix_range_end(prefix_);
  auto range = loop_.run(client_->range(rr));
  ASSERT_TRUE(range);
  ASSERT_EQ(range->kvs.size(), 3u);
  EXPECT_EQ(range->kvs[1].key, prefix_ + "b");
  EXPECT_EQ(range->kvs[1].value, "vb");
  EXPECT_EQ(range->count, 3);

  DeleteRangeRequest d;
  // With no range_end the request deletes this one key.
  d.key = prefix_ + "b";
  auto del = loop_.run(client_->delete_range(d));
  ASSERT_TRUE(del);
  EXPECT_EQ(del->deleted, 1);
  EXPECT_EQ(keys_under(prefix_), (std::vector<std::string>{prefix_ + "a", prefix_ + "c"}));

  d.key = prefix_;
  d.range_end = prefix_range_end(prefix_);
  ASSERT_TRUE(loop_.run(client_->delete_range(d)));
  d.key = outside.key;
  // The request object is reused, so the old range end must go or the delete would again cover a
  // range.
  d.range_end.clear();
  ASSERT_TRUE(loop_.run(client_->delete_range(d)));
}

TEST_F(EtcdClientTest, LeaseGrantKeepAliveAndRevoke) {
  // The ASSERT macros use a plain return, which a coroutine does not allow, hence EXPECT followed
  // by co_return. The lambda stays in a named variable because its coroutine reads the captured
  // this from it while it runs.
  auto body = [this]() -> awaitable<void> {
    auto g = co_await client_->lease_grant(5);
    EXPECT_TRUE(g) << (g ? "" : error_text(g.error()));
    if (!g) co_return;
    EXPECT_NE(g->id, 0);
    EXPECT_EQ(g->ttl, 5);
    PutRequest p;
    p.key = prefix_ + "leased";
    // Attaching the key to the lease makes etcd delete it with the lease; the final check for no
    // keys relies on that.
    p.lease = g->id;
    EXPECT_TRUE(co_await client_->put(p));

    auto ka = co_await client_->lease_keep_alive(g->id);
    EXPECT_TRUE(ka);
    if (!ka) co_return;
    auto& [keeper, stream] = *ka;
    // One response is read per request, so none is left over to be mistaken for the answer to the
    // renewal after the revoke.
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(co_await keeper.keep_alive());
      auto resp = co_await stream.message();
      EXPECT_TRUE(resp && *resp);
      if (resp && *resp) {
        EXPECT_EQ((*resp)->id, g->id);
        EXPECT_EQ((*resp)->ttl, 5);
      }
    }
    EXPECT_TRUE(co_await client_->lease_revoke(g->id, std::chrono::seconds(1)));
    // The revoke deleted the attached key; a renewal now answers TTL 0.
    EXPECT_TRUE(co_await keeper.keep_alive());
    auto gone = co_await stream.message();
    EXPECT_TRUE(gone && *gone && (*gone)->ttl <= 0);
    // Revoking an unknown lease is a status of its own.
    auto again = co_await client_->lease_revoke(g->id);
    EXPECT_FALSE(again);
  };
  loop_.run(body());
  EXPECT_TRUE(keys_under(prefix_).empty());
}

TEST_F(EtcdClientTest, RevokeTimeOutCoversAServerThatNeverAnswers) {
  // A listener that accepts and stays silent: the HTTP/2 exchange never
  // completes, so only the time-out ends the request.
  asio::ip::tcp::acceptor silent(loop_.io(), {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 lets the system pick a free port, which is read back here.
  auto port = silent.local_endpoint().port();
  auto body = [&]() -> awaitable<EtcdResult<LeaseRevokeResponse>> {
    // The Client is built directly, without waiting for ready(), so the time spent connecting
    // falls under the revoke's time-out. It must stay in this frame until the call ends, because
    // the call uses its channel.
    auto ch = grpc::Channel::create(loop_.io(), "127.0.0.1:" + std::to_string(port));
    Client c(*ch, "silent");
    co_return co_await c.lease_revoke(7, std::chrono::milliseconds(200));
  };
  auto start = std::chrono::steady_clock::now();
  auto r = loop_.run(body());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, int(grpc::Code::DeadlineExceeded));
  // A loose upper limit for a slow machine, far above the 200 ms time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(EtcdClientTest, WatchSeesPutAndDeleteAnswersProgressAndCancels) {
  auto body = [this]() -> awaitable<void> {
    WatchCreateRequest w;
    w.key = prefix_;
    w.range_end = prefix_range_end(prefix_);
    // watch returns after the server has confirmed the watch, so the put and delete below cannot
    // happen before it is in place.
    auto created = co_await client_->watch(w);
    EXPECT_TRUE(created) << (created ? "" : error_text(created.error()));
    if (!created) co_return;
    auto& [watcher, stream] = *created;

    PutRequest p;
    p.key = prefix_ + "x";
    p.value = "1";
    EXPECT_TRUE(co_await client_->put(p));
    DeleteRangeRequest d;
    d.key = p.key;
    EXPECT_TRUE(co_await client_->delete_range(d));

    std::vector<std::pair<EventType, std::string>> seen;
    // The server may send the two events in one response or in two, so the loop counts events, not
    // responses.
    while (seen.size() < 2) {
      auto m = co_await stream.message();
      EXPECT_TRUE(m && *m);
      if (!m || !*m) co_return;
      EXPECT_EQ((*m)->watch_id, watcher.watch_id());
      for (auto& e : (*m)->events) seen.emplace_back(e.type, e.kv ? e.kv->key : "");
    }
    EXPECT_EQ(seen[0], std::pair(EventType::Put, prefix_ + "x"));
    EXPECT_EQ(seen[1], std::pair(EventType::Delete, prefix_ + "x"));

    // Both events have been read by now, so the next response is the progress answer, which
    // carries no events.
    EXPECT_TRUE(co_await watcher.request_progress());
    auto progress = co_await stream.message();
    EXPECT_TRUE(progress && *progress && (*progress)->events.empty() && !(*progress)->canceled);

    EXPECT_TRUE(co_await watcher.cancel());
    auto canceled = co_await stream.message();
    EXPECT_TRUE(canceled && *canceled);
    if (canceled && *canceled) {
      EXPECT_TRUE((*canceled)->canceled);
      EXPECT_EQ((*canceled)->watch_id, watcher.watch_id());
    }
  };
  loop_.run(body());
}

TEST_F(EtcdClientTest, WaitingCampaignHoldsNothingUpAndWithdrawsOnCancel) {
  const std::string election = prefix_ + "election";
  // Gives 0 on failure, which the assertions below catch. Nothing renews these leases, so their
  // ten seconds must cover the test.
  auto grant = [this]() -> awaitable<int64_t> {
    auto g = co_await client_->lease_grant(10);
    co_return g ? g->id : 0;
  };
  int64_t lease_a = loop_.run(grant());
  int64_t lease_b = loop_.run(grant());
  ASSERT_NE(lease_a, 0);
  ASSERT_NE(lease_b, 0);

  auto none = loop_.run(client_->leader(election));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 2);
  EXPECT_EQ(none.error().message, "election: no leader");

  // With no other candidate the campaign is won at once, so running it to its end does not block.
  auto won = loop_.run(client_->campaign(election, "a:1", lease_a));
  ASSERT_TRUE(won) << error_text(won.error());
  ASSERT_TRUE(won->leader);
  EXPECT_EQ(won->leader->name, election);
  EXPECT_EQ(won->leader->lease, lease_a);

  // B waits at the server; meanwhile the same client serves other requests.
  auto waiting = rt::spawn(loop_.executor(), client_->campaign(election, "b:2", lease_b));
  // Gives B's request time to reach the server; the count of two candidate keys below depends on
  // it.
  pause(std::chrono::milliseconds(200));
  EXPECT_FALSE(waiting.is_finished());
  auto leader = loop_.run(client_->leader(election));
  ASSERT_TRUE(leader);
  ASSERT_TRUE(leader->kv);
  EXPECT_EQ(leader->kv->value, "a:1");
  EXPECT_EQ(keys_under(election + "/").size(), 2u);

  // Cancelling the waiting Campaign withdraws its candidate key.
  waiting.abort();
  auto joined = loop_.run(waiting.join());
  EXPECT_FALSE(joined);
  // The server withdraws the key some time after the stream is reset and sends nothing to wait
  // for, so this polls, up to 50 times with 20 ms between.
  for (int i = 0; i < 50 && keys_under(election + "/").size() != 1; ++i) pause(std::chrono::milliseconds(20));
  EXPECT_EQ(keys_under(election + "/").size(), 1u);

  // A second candidate that is waiting takes over once A resigns.
  auto next = rt::spawn(loop_.executor(), client_->campaign(election, "b:2", lease_b));
  pause(std::chrono::milliseconds(100));
  EXPECT_FALSE(next.is_finished());
  ASSERT_TRUE(loop_.run(client_->resign(*won->leader)));
  auto b_won = loop_.run(next.join());
  ASSERT_TRUE(b_won);
  // There are two layers: b_won says whether the task ran to its end, *b_won whether etcd accepted
  // the campaign.
  ASSERT_TRUE(*b_won);
  ASSERT_TRUE((*b_won)->leader);
  EXPECT_EQ((*b_won)->leader->lease, lease_b);
  auto now = loop_.run(client_->leader(election));
  ASSERT_TRUE(now && now->kv);
  EXPECT_EQ(now->kv->value, "b:2");

  // Revoking the leases also deletes the candidate keys still attached to them.
  loop_.run(client_->lease_revoke(lease_a));
  loop_.run(client_->lease_revoke(lease_b));
}

}  // namespace
}  // namespace nusk::platform::etcd

// The election client and the leadership handle against a real etcd.
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "components/nusk_service_discovery/election/etcd_client.hpp"
#include "components/nusk_service_discovery/election/etcd_leadership.hpp"
#include "components/nusk_service_discovery/testing.hpp"
#include "platform/etcd/testing.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::service_discovery::election {
namespace {

namespace asio = boost::asio;
namespace etcd = platform::etcd;
using namespace std::chrono_literals;
using Slot = EtcdElectionClient::LeaseSlot;

asio::awaitable<void> put_lease(std::shared_ptr<rt::RwLock<Slot>> slot, EtcdLease lease) {
  auto s = co_await slot->write();
  s->lease = std::move(lease);
}

asio::awaitable<bool> holds_lease(std::shared_ptr<rt::RwLock<Slot>> slot) {
  auto s = co_await slot->read();
  co_return s->lease.has_value();
}

// A TCP relay to etcd that can stop answering without closing anything: a
// half-open connection as a dead peer or a lost route leaves it.
class FreezingRelay {
 public:
  explicit FreezingRelay(uint16_t upstream)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), upstream_(upstream) {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FreezingRelay() {
    io_.stop();
    thread_.join();
  }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // From now on nothing more is relayed, in either direction.
  void freeze() { frozen_ = true; }

 private:
  using Socket = asio::ip::tcp::socket;
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto in = std::make_shared<Socket>(co_await acceptor_.async_accept(asio::use_awaitable));
      auto out = std::make_shared<Socket>(io_);
      co_await out->async_connect({asio::ip::make_address("127.0.0.1"), upstream_}, asio::use_awaitable);
      asio::co_spawn(io_, relay(in, out), asio::detached);
      asio::co_spawn(io_, relay(out, in), asio::detached);
    }
  }
  asio::awaitable<void> relay(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to) {
    std::array<char, 16384> buf;
    for (;;) {
      size_t n = co_await from->async_read_some(asio::buffer(buf), asio::use_awaitable);
      if (frozen_) {
        asio::steady_timer never(io_, std::chrono::hours(24));
        co_await never.async_wait(asio::use_awaitable);
      }
      co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::use_awaitable);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t upstream_;
  std::atomic<bool> frozen_{false};
  std::thread thread_;
};

class ElectionTest : public etcd::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    election_ = etcd::testing::unique_prefix("election") + "e";
  }

  std::shared_ptr<EtcdElectionClient> candidate(const std::string& value, TimeRef time) {
    return std::make_shared<EtcdElectionClient>(value, election_, std::make_shared<rt::RwLock<Slot>>(),
                                                client_, std::move(time));
  }

  // Moves the manual time on in `step`s while real etcd answers, until
  // `done()` holds (bounded).
  template <class Pred>
  bool advance_until(Pred done, Nanos step = 500ms) {
    for (int i = 0; i < 200; ++i) {
      if (loop_.run_until(done, 20ms)) return true;
      time_->advance(step);
    }
    return done();
  }

  std::optional<int64_t> term(EtcdLeadership& l) {
    auto t = loop_.run(l.leader_term());
    return t ? std::optional<int64_t>(*t) : std::nullopt;
  }

  // Polls (real time) until the handle holds a term.
  std::optional<int64_t> await_term(EtcdLeadership& l, std::chrono::milliseconds limit) {
    for (auto waited = 0ms; waited < limit; waited += 5ms) {
      if (auto t = term(l)) return t;
      pause(5ms);
    }
    return term(l);
  }

  std::optional<std::string> leader_value() {
    auto r = loop_.run(client_->leader(election_));
    if (!r || !r->kv) return std::nullopt;
    return r->kv->value;
  }

  size_t candidates() {
    etcd::RangeRequest r;
    r.key = election_ + "/";
    r.range_end = etcd::prefix_range_end(r.key);
    auto resp = loop_.run(client_->range(r));
    return resp ? resp->kvs.size() : 0;
  }

  std::string election_;
  std::shared_ptr<rt::ManualTime> time_ = std::make_shared<rt::ManualTime>();
};

TEST_F(ElectionTest, WithoutAValidLeaseNobodyLeadsAndNothingIsSent) {
  // Against an endpoint nobody listens on: any request would fail.
  auto ch = platform::grpc::Channel::create(loop_.io(), "127.0.0.1:1");
  auto down = std::make_shared<etcd::Client>(*ch, "127.0.0.1:1");
  auto slot = std::make_shared<rt::RwLock<Slot>>();
  EtcdElectionClient c("127.0.0.1:9", election_, slot, down, time_);
  auto leads = loop_.run(c.is_leader());
  ASSERT_TRUE(leads);
  EXPECT_FALSE(*leads);
  EXPECT_TRUE(loop_.run(c.resign()));
  // A failed grant is the step's error and leaves the slot as it was.
  auto step = loop_.run(c.campaign(10));
  EXPECT_FALSE(step);
  EXPECT_FALSE(loop_.run(holds_lease(slot)));
}

TEST_F(ElectionTest, NoLeaderIsNotLeadingAndAForeignLeaseIsNotOurs) {
  auto a = candidate("127.0.0.1:1", time_);
  auto b = candidate("127.0.0.1:1", time_);  // same value, other lease
  auto won = loop_.run(a->campaign(10));
  ASSERT_TRUE(won) << won.error().message();
  ASSERT_TRUE(*won);
  auto a_leads = loop_.run(a->is_leader());
  ASSERT_TRUE(a_leads);
  EXPECT_TRUE(*a_leads);
  // B holds a valid lease of its own but is not the leader.
  EtcdLease other(client_, time_);
  ASSERT_TRUE(loop_.run(other.grant(10)));
  {
    auto slot = std::make_shared<rt::RwLock<Slot>>();
    loop_.run(put_lease(slot, other));
    EtcdElectionClient same_value("127.0.0.1:1", election_, slot, client_, time_);
    auto r = loop_.run(same_value.is_leader());
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  ASSERT_TRUE(loop_.run(a->resign()));
  // The election has no leader now: "election: no leader" means false.
  auto slot = std::make_shared<rt::RwLock<Slot>>();
  loop_.run(put_lease(slot, other));
  EtcdElectionClient lone("127.0.0.1:2", election_, slot, client_, time_);
  auto r = loop_.run(lone.is_leader());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(*r);
  loop_.run(other.close());
  (void)b;
}

TEST_F(ElectionTest, StandbyWaitsWithoutBlockingItsClientAndTakesOverOnResign) {
  EtcdLeadership a(candidate("127.0.0.1:1", time_), loop_.executor(), time_);
  EtcdLeadership b(candidate("127.0.0.1:2", time_), loop_.executor(), time_);
  EXPECT_FALSE(term(a));
  testing::LogCapture log;

  ASSERT_TRUE(loop_.run(a.start_campaign(10)));
  auto a_term = await_term(a, 3000ms);
  ASSERT_TRUE(a_term);
  ASSERT_TRUE(loop_.run_until([&] { return time_->waiters() >= 1u; }));  // A's pause after its won step
  ASSERT_TRUE(loop_.run(b.start_campaign(10)));
  // B's Campaign waits at the server; the shared client still serves.
  EXPECT_TRUE(loop_.run_until([&] { return candidates() == 2u; }));
  EXPECT_FALSE(term(b));
  EXPECT_EQ(leader_value(), "127.0.0.1:1");
  // A's term stays published while its keep-alive step runs.
  time_->advance(1s);
  EXPECT_TRUE(loop_.run_until([&] { return time_->waiters() >= 1u; }));
  EXPECT_EQ(term(a), a_term);

  auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(loop_.run(a.stop_campaign()));
  EXPECT_FALSE(term(a));
  auto b_term = await_term(b, 3000ms);
  auto took = std::chrono::steady_clock::now() - lost;
  ASSERT_TRUE(b_term);
  EXPECT_NE(*b_term, *a_term);
  EXPECT_EQ(leader_value(), "127.0.0.1:2");
  std::printf("[ measure ] resign -> new leader term: %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());

  // B moves on to its keep-alive step once its pause (alone: A's waits
  // went with its task) is over.
  ASSERT_TRUE(loop_.run_until(
      [&] { return time_->waiters() == 1 && time_->next_deadline() == time_->mono_now() + 1s; }));
  time_->advance(1s);
  // The leader's lease revoked behind its back: the standby takes over.
  EtcdLeadership c(candidate("127.0.0.1:3", time_), loop_.executor(), time_);
  ASSERT_TRUE(loop_.run(c.start_campaign(10)));
  EXPECT_TRUE(loop_.run_until([&] { return candidates() == 2u; }));
  EXPECT_FALSE(term(c));
  ASSERT_TRUE(loop_.run(client_->lease_revoke(*b_term)));
  auto c_term = await_term(c, 3000ms);
  ASSERT_TRUE(c_term);
  EXPECT_EQ(leader_value(), "127.0.0.1:3");
  // B's keep-alive ends once its lease lapses locally; it never gets the
  // leadership back, and its term is cleared.
  EXPECT_TRUE(advance_until([&] { return !term(b); }));
  EXPECT_TRUE(advance_until([&] { return candidates() == 2u; }));  // B waits behind C again
  EXPECT_EQ(term(c), c_term);
  EXPECT_EQ(leader_value(), "127.0.0.1:3");

  ASSERT_TRUE(loop_.run(b.stop_campaign()));
  ASSERT_TRUE(loop_.run(c.stop_campaign()));
  ASSERT_TRUE(loop_.run(c.stop_campaign()));  // nothing left to cancel
  EXPECT_FALSE(term(c));
  EXPECT_TRUE(loop_.run_until([&] { return candidates() == 0u; }));

  // One line per change of the term, won or lost (by resigning or by the
  // lease lapsing), and none for the steps that find the term unchanged.
  auto count = [&](const std::string& line) {
    size_t n = 0;
    const std::string text = log.text();
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  for (int64_t t : {*a_term, *b_term, *c_term}) {
    EXPECT_EQ(count("Won the leader term, term=" + std::to_string(t) + "\n"), 1u) << t;
    EXPECT_EQ(count("Lost the leader term, term=" + std::to_string(t) + "\n"), 1u) << t;
  }
}

TEST_F(ElectionTest, WaitingCandidateKeepsItsKeyBeyondOneTtl) {
  // Real time (etcd's TTL runs on its own clock) and the shortest lease etcd
  // grants: the standby waits for longer than its TTL and must still be next
  // in line.
  auto time = rt::TimeSource::system();
  auto a = candidate("127.0.0.1:1", time);
  auto b = candidate("127.0.0.1:2", time);
  auto won = loop_.run(a->campaign(10));
  ASSERT_TRUE(won && *won);
  auto waiting = rt::spawn(loop_.executor(), b->campaign(2));
  pause(3000ms);
  EXPECT_FALSE(waiting.is_finished());
  EXPECT_EQ(candidates(), 2u);
  ASSERT_TRUE(loop_.run(a->resign()));
  auto b_won = loop_.run(waiting.join());
  ASSERT_TRUE(b_won);
  ASSERT_TRUE(*b_won) << b_won->error().message();
  ASSERT_TRUE(**b_won);
  EXPECT_EQ(leader_value(), "127.0.0.1:2");
  ASSERT_TRUE(loop_.run(b->resign()));
}

TEST_F(ElectionTest, FailedCampaignStepsAreLoggedAndRetried) {
  auto ch = platform::grpc::Channel::create(loop_.io(), "127.0.0.1:1");
  auto down = std::make_shared<etcd::Client>(*ch, "127.0.0.1:1");
  auto c = std::make_shared<EtcdElectionClient>("127.0.0.1:9", election_,
                                                std::make_shared<rt::RwLock<Slot>>(), down, time_);
  EtcdLeadership l(c, loop_.executor(), time_);
  const MonoTime t0 = time_->mono_now();
  testing::LogCapture log;
  ASSERT_TRUE(loop_.run(l.start_campaign(10)));
  // One failed step, then a pause of 1 second before the next: four steps
  // in 3 seconds.
  for (int k = 1; k <= 4; ++k) {
    ASSERT_TRUE(loop_.run_until([&] { return time_->next_deadline() == t0 + k * 1s; })) << k;
    if (k < 4) time_->advance(1s);
  }
  EXPECT_FALSE(term(l));
  ASSERT_TRUE(loop_.run(l.stop_campaign()));
  const std::string& text = log.text();
  size_t n = 0;
  for (size_t at = text.find("Campaign err="); at != std::string::npos;
       at = text.find("Campaign err=", at + 1))
    ++n;
  EXPECT_EQ(n, 4u) << text;
}

TEST_F(ElectionTest, StandbyWhoseRenewalEndsWithdrawsItsCampaign) {
  auto a = candidate("127.0.0.1:1", TimeSource::system());
  auto won = loop_.run(a->campaign(10));
  ASSERT_TRUE(won && *won);
  // B runs on time of its own, moved by hand.
  auto time = std::make_shared<rt::ManualTime>();
  auto b = candidate("127.0.0.1:2", time);
  // On the connection's thread, where its cancellation stays (see
  // build_leadership_and_discovery).
  auto waiting = rt::spawn(loop_.executor(), b->campaign(10));
  for (int i = 0; i < 5; ++i) {  // several renewals while the Campaign waits
    pause(50ms);
    time->advance(1s);
  }
  pause(50ms);
  ASSERT_FALSE(waiting.is_finished());
  EXPECT_EQ(candidates(), 2u);
  // B's lease lapses locally: its renewal ends, and a Campaign that stands
  // on no renewed lease must not go on waiting.
  time->set_wall(time->wall_now() + 30s);
  for (int i = 0; i < 300 && !waiting.is_finished(); ++i) {
    time->advance(100ms);
    pause(10ms);
  }
  ASSERT_TRUE(waiting.is_finished()) << "the Campaign still waits on a lease nobody renews";
  auto step = loop_.run(waiting.join());
  ASSERT_TRUE(step);
  ASSERT_FALSE(*step);
  EXPECT_NE(step->error().message().find("election error: "), std::string::npos) << step->error().message();
  // The withdrawn candidate's key went with its revoked lease; A still leads.
  for (int i = 0; i < 100 && candidates() != 1; ++i) pause(10ms);
  EXPECT_EQ(candidates(), 1u);
  EXPECT_EQ(leader_value(), "127.0.0.1:1");
  ASSERT_TRUE(loop_.run(a->resign()));
}

TEST_F(ElectionTest, StandbyOnAConnectionThatStopsAnsweringEndsItsCampaign) {
  auto a = candidate("127.0.0.1:1", TimeSource::system());
  auto won = loop_.run(a->campaign(10));
  ASSERT_TRUE(won && *won);
  FreezingRelay relay(uint16_t(std::stoi(endpoint_.substr(endpoint_.rfind(':') + 1))));
  auto relayed = loop_.run(etcd::Client::connect(loop_.io(), relay.endpoint()));
  ASSERT_TRUE(relayed) << relayed.error().message();
  auto time = std::make_shared<rt::ManualTime>();  // B's time, moved by hand
  auto b = std::make_shared<EtcdElectionClient>("127.0.0.1:2", election_,
                                                std::make_shared<rt::RwLock<Slot>>(), *relayed, time);
  auto waiting = rt::spawn(loop_.executor(), b->campaign(10));
  for (int i = 0; i < 5; ++i) {
    pause(50ms);
    time->advance(1s);
  }
  pause(50ms);
  ASSERT_FALSE(waiting.is_finished());
  relay.freeze();
  // No renewal is answered any more: once the lease has lapsed locally the
  // Campaign is given up instead of waiting on a connection that is gone.
  for (int i = 0; i < 500 && !waiting.is_finished(); ++i) {
    time->advance(100ms);
    pause(10ms);
  }
  ASSERT_TRUE(waiting.is_finished()) << "the Campaign waits for ever on a connection that stopped answering";
  auto step = loop_.run(waiting.join());
  ASSERT_TRUE(step);
  EXPECT_FALSE(*step);
  ASSERT_TRUE(loop_.run(a->resign()));
}

// The leader's keep-alive stream ends with an etcd restart while its lease
// stays valid: etcd still names it leader, and it must hold its term again.
TEST(ElectionRestartTest, LeaderHoldsItsTermAgainAfterAnEtcdRestart) {
  etcd::testing::PrivateEtcd server;
  ASSERT_TRUE(server.start()) << "private etcd did not start";
  rt::testing::TestLoop loop;
  auto client = loop.run(etcd::Client::connect(loop.io(), server.endpoint()));
  ASSERT_TRUE(client) << client.error().message();
  auto time = TimeSource::system();  // the lease must not lapse during the restart
  auto ec = std::make_shared<EtcdElectionClient>("127.0.0.1:1", "/nusk-test/restart/election",
                                                 std::make_shared<rt::RwLock<Slot>>(), *client, time);
  EtcdLeadership l(ec, loop.executor(), time);
  auto term = [&]() -> std::optional<int64_t> {
    auto t = loop.run(l.leader_term());
    return t ? std::optional<int64_t>(*t) : std::nullopt;
  };
  ASSERT_TRUE(loop.run(l.start_campaign(10)));
  ASSERT_TRUE(loop.run_until([&] { return term().has_value(); }, 5000ms));
  int64_t won = *term();
  loop.run(etcd::testing::real_pause(2000ms));  // the next step keeps the lease alive

  server.stop();
  EXPECT_TRUE(loop.run_until([&] { return !term().has_value(); }, 5000ms))
      << "the keep-alive did not end when etcd went away";
  ASSERT_TRUE(server.start()) << "private etcd did not restart";
  // Same lease, still valid: the term is that lease again, well within a TTL.
  ASSERT_TRUE(loop.run_until([&] { return term().has_value(); }, 8000ms))
      << "no term although this instance still leads";
  EXPECT_EQ(*term(), won);
  auto leader = loop.run((*client)->leader("/nusk-test/restart/election"));
  ASSERT_TRUE(leader && leader->kv);
  EXPECT_EQ(leader->kv->lease, won);
  ASSERT_TRUE(loop.run(l.stop_campaign()));
}

// An outage longer than the TTL: the leader's lease lapses here, but etcd
// restores it with a fresh TTL when it comes back, and with it the old
// candidate key. The next campaign must not wait one TTL behind that key.
TEST(ElectionRestartTest, AfterAnOutageLongerThanTheTtlTheOldCandidacyDoesNotHoldUpTheNew) {
  etcd::testing::PrivateEtcd server;
  ASSERT_TRUE(server.start()) << "private etcd did not start";
  rt::testing::TestLoop loop;
  auto client = loop.run(etcd::Client::connect(loop.io(), server.endpoint()));
  ASSERT_TRUE(client) << client.error().message();
  const std::string name = "/nusk-test/outage/election";
  auto time = std::make_shared<rt::ManualTime>();
  auto ec = std::make_shared<EtcdElectionClient>("127.0.0.1:1", name, std::make_shared<rt::RwLock<Slot>>(),
                                                 *client, time);
  EtcdLeadership l(ec, loop.executor(), time);
  auto term = [&]() -> std::optional<int64_t> {
    auto t = loop.run(l.leader_term());
    return t ? std::optional<int64_t>(*t) : std::nullopt;
  };
  // The loop rests in its 1 s pause (nothing else waits on the time then).
  auto pausing = [&] {
    return loop.run_until(
        [&] { return time->waiters() == 1 && time->next_deadline() == time->mono_now() + 1s; });
  };
  testing::LogCapture log;
  auto failed_steps = [&] {
    const std::string text = log.text();
    size_t n = 0;
    for (size_t at = text.find("Campaign err="); at != std::string::npos;
         at = text.find("Campaign err=", at + 1))
      ++n;
    return n;
  };

  ASSERT_TRUE(loop.run(l.start_campaign(10)));
  ASSERT_TRUE(loop.run_until([&] { return term().has_value(); }, 5000ms));
  const int64_t old = *term();
  ASSERT_TRUE(pausing());

  server.stop();
  time->set_wall(time->wall_now() + 11s);  // the lease lapses here
  time->advance(1s);
  ASSERT_TRUE(loop.run_until([&] { return failed_steps() > 0; }, 5000ms));
  ASSERT_TRUE(pausing());
  ASSERT_TRUE(server.start()) << "private etcd did not restart";
  auto back = std::chrono::steady_clock::now();
  // A step after each failed one (the connection may need a step to come
  // back); never during a step, whose revoke time-out runs on this time.
  size_t seen = failed_steps();
  time->advance(1s);
  bool led = loop.run_until(
      [&] {
        if (failed_steps() > seen && time->waiters() == 1 && time->next_deadline() == time->mono_now() + 1s) {
          seen = failed_steps();
          time->advance(1s);
        }
        auto t = term();
        return t && *t != old;
      },
      5000ms);
  auto took = std::chrono::steady_clock::now() - back;
  std::printf("[ measure ] etcd back -> leading again: %.1f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
  ASSERT_TRUE(led) << "still queued behind the old candidate key\n" << log.text();
  auto leader = loop.run((*client)->leader(name));
  ASSERT_TRUE(leader && leader->kv);
  EXPECT_EQ(leader->kv->lease, *term());
  ASSERT_TRUE(loop.run(l.stop_campaign()));
}

}  // namespace
}  // namespace nusk::service_discovery::election

/*
 * Runs the discovery client against the etcd that the base fixture supplies. Clients from make()
 * share one connection and loop but keep separate peer sets, so two of them stand for two
 * processes, while direct writes through `client_` play outsiders. What a client changes in its
 * own set is checked at once; what must travel through a watch is polled for with settles.
 */
#include "components/nusk_service_discovery/discovery/etcd_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "components/nusk_service_discovery/testing.hpp"
#include "platform/etcd/testing.hpp"
#include "platform/runtime/runtime.hpp"

namespace nusk::service_discovery::discovery {
namespace {

namespace asio = boost::asio;
namespace etcd = platform::etcd;
using namespace std::chrono_literals;

class DiscoveryTest : public etcd::testing::EtcdTest {
 protected:
  void SetUp() override {
    EtcdTest::SetUp();
    // A skip or fatal failure in the base only returns from the base's own SetUp, so it has to be
    // checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    prefix_ = etcd::testing::unique_prefix("registry");
    // The election lies beside "reg/", not under it, so its keys never show up as peers.
    election_ = prefix_ + "election";
    prefix_ += "reg/";
  }

  std::unique_ptr<EtcdDiscoveryClient> make() {
    return std::make_unique<EtcdDiscoveryClient>(prefix_, client_, loop_.executor(), election_);
  }

  std::vector<std::string> peers(DiscoveryClient& d) {
    auto all = loop_.run(d.get_all_peers());
    // A fatal assertion can't be used in a function that returns a value, so a failure is recorded
    // and an empty list returned.
    EXPECT_TRUE(all);
    auto v = all ? all->peers : std::vector<std::string>{};
    std::sort(v.begin(), v.end());
    return v;
  }

  bool has_peer(DiscoveryClient& d, const std::string& name) {
    auto v = peers(d);
    return std::find(v.begin(), v.end(), name) != v.end();
  }

  // Polls (real time, bounded) until `has_peer` equals `want`.
  bool settles(DiscoveryClient& d, const std::string& name, bool want) {
    // At most 200 rounds with pauses of 10 ms, so about two seconds plus the time of the requests.
    for (int i = 0; i < 200; ++i) {
      if (has_peer(d, name) == want) return true;
      pause(10ms);
    }
    return false;
  }

  // A missing key gives nothing, while a key with an empty value gives "", and the tests depend on
  // that difference.
  std::optional<std::string> value_of(const std::string& key) {
    etcd::RangeRequest r;
    r.key = key;
    auto resp = loop_.run(client_->range(r));
    if (!resp || resp->kvs.empty()) return std::nullopt;
    return resp->kvs[0].value;
  }

  std::string prefix_;
  std::string election_;
};

TEST_F(DiscoveryTest, RegisterReadsThePeersAndRefusesASecondRegistration) {
  // These keys exist before the client registers, so they can reach its set only through the
  // initial read.
  etcd::PutRequest existing;
  existing.key = prefix_ + "http://10.0.0.9:9";
  ASSERT_TRUE(loop_.run(client_->put(existing)));
  etcd::PutRequest bare;  // a key equal to the prefix: the empty name
  bare.key = prefix_;
  ASSERT_TRUE(loop_.run(client_->put(bare)));
  etcd::PutRequest binary;  // not UTF-8: left out
  binary.key = prefix_ + "\xff\xfe";
  ASSERT_TRUE(loop_.run(client_->put(binary)));

  auto d = make();
  EXPECT_TRUE(loop_.run(d->deregister("http://127.0.0.1:1")));  // not registered: no effect
  testing::LogCapture log;
  ASSERT_TRUE(loop_.run(d->register_("http://127.0.0.1:1", "")));
  EXPECT_EQ(value_of(prefix_ + "http://127.0.0.1:1"), "");
  EXPECT_EQ(peers(*d), (std::vector<std::string>{"", "http://10.0.0.9:9", "http://127.0.0.1:1"}));
  auto again = loop_.run(d->register_("http://127.0.0.1:1", ""));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Service already registered");
  ASSERT_TRUE(loop_.run(d->stop_watch()));
  // stop_watch ends the watch but not the registration, so the second attempt is still refused.
  EXPECT_FALSE(loop_.run(d->register_("http://127.0.0.1:1", "")));
  EXPECT_TRUE(log.has("Registered service, addr=http://127.0.0.1:1, info="));
  // Its own Put came before the watch and is never reported by it.
  EXPECT_FALSE(log.has("Added node=http://127.0.0.1:1"));
}

TEST_F(DiscoveryTest, WatchFollowsPeersAppearingAndLeaving) {
  auto a = make();
  auto b = make();
  ASSERT_TRUE(loop_.run(a->register_("http://127.0.0.1:1", "")));
  testing::LogCapture log;
  ASSERT_TRUE(loop_.run(b->register_("http://127.0.0.1:2", "info")));
  EXPECT_TRUE(settles(*a, "http://127.0.0.1:2", true));
  // Needs no polling: the first client's key was there before the second one read the prefix.
  EXPECT_TRUE(has_peer(*b, "http://127.0.0.1:1"));

  ASSERT_TRUE(loop_.run(b->deregister("http://127.0.0.1:2")));
  // The client drops its own name directly, while the other one learns of it through the watch and
  // so is polled.
  EXPECT_FALSE(has_peer(*b, "http://127.0.0.1:2"));
  EXPECT_TRUE(settles(*a, "http://127.0.0.1:2", false));
  EXPECT_FALSE(value_of(prefix_ + "http://127.0.0.1:2"));
  // A deregistered client may register again; its old watch still runs.
  ASSERT_TRUE(loop_.run(b->register_("http://127.0.0.1:2", "")));
  EXPECT_TRUE(settles(*a, "http://127.0.0.1:2", true));

  // After stop_watch the set no longer follows the registry.
  ASSERT_TRUE(loop_.run(a->stop_watch()));
  ASSERT_TRUE(loop_.run(b->deregister("http://127.0.0.1:2")));
  // Gives a watch that was still running time to deliver the delete; only then does the name
  // staying in the set prove that it stopped.
  pause(100ms);
  EXPECT_TRUE(has_peer(*a, "http://127.0.0.1:2"));
  EXPECT_TRUE(loop_.run(a->stop_watch()));  // nothing left to stop

  // Deregistering needs no running watch.
  ASSERT_TRUE(loop_.run(a->deregister("http://127.0.0.1:1")));
  const std::string& text = log.text();
  EXPECT_NE(text.find("Added node=http://127.0.0.1:2, watch_id="), std::string::npos);
  EXPECT_NE(text.find("Deleted node=http://127.0.0.1:2, watch_id="), std::string::npos);
  EXPECT_NE(text.find("Deregistered service, addr=http://127.0.0.1:2"), std::string::npos);
}

// Two processes registered at one address (a copy started twice, a
// successor): the key is the last writer's, and only that one removes it.
TEST_F(DiscoveryTest, DeregisterRemovesOnlyTheKeyThisProcessWrote) {
  const std::string addr = "http://127.0.0.1:7";
  auto first = make();
  auto second = make();
  ASSERT_TRUE(loop_.run(first->register_(addr, "")));
  // Overwrites the same key with the same empty value, so only the revision tells the two writes
  // apart.
  ASSERT_TRUE(loop_.run(second->register_(addr, "")));
  testing::LogCapture log;
  ASSERT_TRUE(loop_.run(first->deregister(addr)));
  EXPECT_EQ(value_of(prefix_ + addr), "");  // still there: the second's
  // A refused delete leaves the local set alone too, since the address is still registered.
  EXPECT_TRUE(has_peer(*first, addr));
  EXPECT_FALSE(log.has("Deregistered service, addr=" + addr));
  EXPECT_TRUE(log.has("Registration of addr=" + addr + " was rewritten or removed by another process"));
  ASSERT_TRUE(loop_.run(second->deregister(addr)));
  EXPECT_FALSE(value_of(prefix_ + addr));
  EXPECT_TRUE(log.has("Deregistered service, addr=" + addr));

  // A key that another process deleted and wrote anew is not this one's.
  auto third = make();
  ASSERT_TRUE(loop_.run(third->register_(addr, "")));
  etcd::DeleteRangeRequest del;
  del.key = prefix_ + addr;
  // After the delete and the new put the key looks just as the third client left it, but its
  // revision is newer, so deregister must leave it.
  ASSERT_TRUE(loop_.run(client_->delete_range(del)));
  etcd::PutRequest put;
  put.key = prefix_ + addr;
  ASSERT_TRUE(loop_.run(client_->put(put)));
  ASSERT_TRUE(loop_.run(third->deregister(addr)));
  EXPECT_EQ(value_of(prefix_ + addr), "");
  // Deregistering does not end a watch, so all three are stopped here.
  EXPECT_TRUE(loop_.run(first->stop_watch()));
  EXPECT_TRUE(loop_.run(second->stop_watch()));
  EXPECT_TRUE(loop_.run(third->stop_watch()));
}

TEST_F(DiscoveryTest, LeaderIsReportedOnlyWhenItIsAPeer) {
  auto d = make();
  ASSERT_TRUE(loop_.run(d->register_("127.0.0.1:5", "")));
  // The call must be refused, so "x" is never written.
  ASSERT_TRUE(loop_.run(d->register_("x", "")) ? false : true);
  auto none = loop_.run(d->get_all_peers());
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->leader);  // no leader in the election

  // The candidacy hangs on this lease, and revoking it at the end removes the leader's key from
  // the election.
  auto lease = loop_.run(client_->lease_grant(10));
  ASSERT_TRUE(lease);
  // The campaign value has to equal the registered address, since the leader is matched against
  // the peer names.
  ASSERT_TRUE(loop_.run(client_->campaign(election_, "127.0.0.1:5", lease->id)));
  auto led = loop_.run(d->get_all_peers());
  ASSERT_TRUE(led);
  EXPECT_EQ(led->leader, "127.0.0.1:5");
  // The lease is still held, so the election keeps its leader and only the peer set changes.
  ASSERT_TRUE(loop_.run(d->deregister("127.0.0.1:5")));
  auto gone = loop_.run(d->get_all_peers());
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->leader);  // the leader is no longer among the peers
  loop_.run(client_->lease_revoke(lease->id));
}

}  // namespace
}  // namespace nusk::service_discovery::discovery

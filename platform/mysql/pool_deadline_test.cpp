// The call deadline on the pool's own waits, against a server that takes
// connections and never answers (a socket that listens and never accepts:
// the greeting never comes, as of a frozen server). No database needed; the
// deadline runs on the manual time. Runs under ThreadSanitizer too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include "platform/mysql/pool.hpp"
#include "platform/runtime/testing.hpp"

namespace nusk::mysql {
namespace {

using namespace std::chrono_literals;

// Listens on a loopback port and never accepts; closing it resets the
// connections waiting in its queue.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      close();
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

// A call given up at its deadline keeps its pool until its thread has let
// go of it, and a pool whose last holder is one of its own threads is left
// to a thread of its own to join. Waits (bounded) until the test holds the
// pool alone and lets it go here: its threads are joined before the test
// ends, none is still in the connector when the process exits (its
// per-thread state would be left unfreed).
void let_go(std::shared_ptr<Pool>& pool) {
  EXPECT_TRUE(rt::testing::eventually([&] { return pool.use_count() == 1; }))
      << "a call given up at its deadline still holds the pool";
  pool.reset();
}

Options silent_options(uint16_t port) {
  Options o;
  o.port = port;
  o.pool_max = 1;
  o.query_timeout = 2s;
  o.connect_timeout = 60s;
  o.acquire_timeout = 30s;
  return o;
}

// A connect that the server never answers ends for its taker at the call
// deadline, not at the connect time-out; the slot stays with the connect
// until it has ended, and then serves the next taker.
TEST(MysqlPoolDeadline, OpenThatIsNeverAnsweredEndsAtTheDeadlineAndHoldsItsSlotUntilItEnds) {
  auto time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop(time);
  std::shared_ptr<Pool> pool;
  SilentServer server;  // closed before the pool goes: its connect then ends
  ASSERT_TRUE(server.ok());
  pool = Pool::create(silent_options(server.port()), time);

  auto first = loop.spawn(pool->get_conn());
  EXPECT_FALSE(loop.run_until([&] { return ready(first); }, 200ms)) << "answered before its deadline";
  loop.advance(2s, 100ms);
  Result<PooledConn> got = loop.settled_value(first, 1s);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().chain().find("no answer within the deadline of 2000 ms"), std::string::npos)
      << got.error().chain();

  // The only slot is still the connect's: the next taker waits.
  auto second = loop.spawn(pool->get_conn());
  EXPECT_FALSE(loop.run_until([&] { return ready(second); }, 200ms)) << "the connect's slot was handed out";
  // The server goes: the connect ends, and its slot serves the next taker,
  // whose own connect is refused at once.
  server.close();
  got = loop.settled_value(second, 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain().find("waiting for a connection"), std::string::npos) << got.error().chain();
  EXPECT_EQ(got.error().chain().find("deadline"), std::string::npos) << got.error().chain();
  EXPECT_TRUE(loop.drain(5s));
  let_go(pool);
}

// A call's deadline (Deadline) before the query deadline ends the open
// by it; a call whose deadline has passed takes no slot at all, and is
// answered at once although the only slot is still the connect's.
TEST(MysqlPoolDeadline, ACallDeadlineEndsTheOpenByItAndOnePastTakesNoSlot) {
  auto time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop(time);
  SilentServer server;
  ASSERT_TRUE(server.ok());
  auto pool = Pool::create(silent_options(server.port()), time);
  const Deadline deadline = time->mono_now() + 500ms;
  auto first = loop.spawn(pool->get_conn(deadline));
  EXPECT_FALSE(loop.run_until([&] { return ready(first); }, 200ms)) << "answered before its deadline";
  loop.advance(500ms, 100ms);
  Result<PooledConn> got = loop.settled_value(first, 1s);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().chain().find("no answer within the deadline of 500 ms"), std::string::npos)
      << got.error().chain();

  auto late = loop.spawn(pool->get_conn(deadline));
  got = loop.settled_value(late, 1s);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().chain().find("the call's deadline passed before a connection"), std::string::npos)
      << got.error().chain();
  // The server goes: the open given up ends, and then the pool.
  server.close();
  EXPECT_TRUE(loop.drain(5s));
  let_go(pool);
}

// The deadline and the end of the connect come at about the same moment,
// round after round: whichever is first, the taker gets one answer and the
// slot comes back exactly once (the next round finds it).
TEST(MysqlPoolDeadline, DeadlineRacingTheEndOfTheConnectKeepsTheSlot) {
  auto time = std::make_shared<rt::ManualTime>();
  rt::testing::TestLoop loop(time);
  for (int round = 0; round < 30; ++round) {
    auto server = std::make_unique<SilentServer>();
    ASSERT_TRUE(server->ok());
    Options o = silent_options(server->port());
    o.acquire_timeout = 5s;
    auto pool = Pool::create(o, time);
    auto taker = loop.spawn(pool->get_conn());
    loop.run_until([] { return false; }, std::chrono::microseconds(100 * (round % 10)));
    std::thread closer([&] { server->close(); });
    loop.advance(2s, 2s);
    closer.join();
    Result<PooledConn> got = loop.settled_value(taker, 10s);
    EXPECT_FALSE(got) << round;
    // The slot is back (at once, or once the connect has ended): the next
    // taker is refused by the server that is gone, never left waiting.
    auto next = loop.spawn(pool->get_conn());
    got = loop.settled_value(next, 10s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().chain().find("waiting for a connection"), std::string::npos)
        << round << ": " << got.error().chain();
    EXPECT_TRUE(loop.drain(5s));
    let_go(pool);
  }
}

}  // namespace
}  // namespace nusk::mysql

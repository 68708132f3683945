/*
 * Runs the worker and reader node clients, and the channel's stream calls, against one Python gRPC
 * process that the suite shares. Each test drives a single coroutine to its end on the loop of its
 * own fixture, and the coroutine turns each outcome into a string. The collected strings are
 * compared after the loop returns, because the fatal ASSERT macros use a plain return, which a
 * coroutine does not allow. Request fields such as "status", "garbage" or "slow" select how the
 * fake answers.
 */
#include <gtest/gtest.h>

#include "components/nusk_grpc/clients/reader_client.hpp"
#include "platform/runtime/testing.hpp"
#include "src/testing/python_fake_nodes.hpp"
#include "src/worker/worker_client.hpp"

namespace nusk::worker {
namespace {

using grpc::reader::ReaderServiceClient;
using grpc::reader::WarmupShardRequest;

// One fake worker-and-reader node (Python grpcio) for the whole suite.
class NodeClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new nusk::testing::PythonFakeNodes();
    port_ = fake_->port();
    ASSERT_NE(port_, 0) << "fake node did not start";
  }
  static void TearDownTestSuite() {
    // Closes the pipe to the child and waits for it to exit, so the process does not outlive the
    // suite.
    delete fake_;
    fake_ = nullptr;
  }

  // Takes the callable instead of its awaitable: a coroutine lambda keeps its captures in the
  // closure object, and `f` holds that object alive until the loop has finished the coroutine.
  template <class F>
  auto run(F f) {
    return loop_.run(f());
  }
  std::string addr() const { return "http://127.0.0.1:" + std::to_string(port_); }

  static nusk::testing::PythonFakeNodes* fake_;
  static int port_;
  rt::testing::TestLoop loop_;
  // Bound to `loop_`, so it has to be declared after it.
  asio::io_context& ctx_ = loop_.io();
};
nusk::testing::PythonFakeNodes* NodeClients::fake_ = nullptr;
int NodeClients::port_ = 0;

// Keeps the two kinds of status apart: "ok 5" is a delivered reply whose own status field is 5,
// while "5 no such shard" is a call that failed with gRPC code 5.
std::string show(const auto& r) {
  if (r) return "ok " + std::to_string(r->message.status);
  return std::to_string(r.error().code) + " " + r.error().message;
}

TEST_F(NodeClients, WorkerCallsHandRepliesAndStatusesOver) {
  auto out = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = co_await WorkerServiceClient::connect(ctx_, addr());
    EXPECT_TRUE(c) << c.error().message();
    std::vector<std::string> v;
    grpc::AddShardRequest plain;
    // Each one-letter string takes 3 bytes (key, length, letter), so the nested message has 6; its
    // own key and length make 8.
    plain.s3_location = grpc::S3Location{"b", "p"};
    // Reply status = request bytes on the wire: 8 for tag 5 {b, p}; no tag 4.
    v.push_back(show(co_await c->add_shard(plain)));
    grpc::AddShardRequest failing;
    failing.cdc_s3_last_file = "status";
    v.push_back(show(co_await c->add_shard(failing)));
    grpc::AddShardRequest garbage;
    garbage.cdc_s3_last_file = "garbage";
    auto g = co_await c->add_shard(garbage);
    // Only the code is compared here; 13 is gRPC's INTERNAL, which the client reports for a reply
    // it cannot decode.
    v.push_back(g ? "decoded" : std::to_string(g.error().code));
    grpc::CompactFragRequest compact;
    // The fake returns this number as the reply's status, which shows that the field survives the
    // trip both ways.
    compact.seq = 9;
    v.push_back(show(co_await c->compact_fragments(compact)));
    grpc::ImportWriteRequest import;
    v.push_back(show(co_await c->import_write(import)));
    co_return v;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"ok 8", "5 no such shard", "13", "ok 9", "ok 0"}));
}

TEST_F(NodeClients, ReaderRepliesAreHandedOverUnchanged) {
  auto out = run([&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = co_await ReaderServiceClient::connect(ctx_, addr());
    std::vector<std::string> v;
    WarmupShardRequest full;
    full.s3_bucket = "full";
    auto r = co_await c->warmup_shard(full);
    // The call itself succeeds although the reply reports a failure: status and error text must
    // reach the caller as reply fields and not become a gRPC error.
    v.push_back(show(r) + " " + (r ? r->message.error_message : ""));
    WarmupShardRequest garbage;
    garbage.s3_bucket = "garbage";
    v.push_back(show(co_await c->warmup_shard(garbage)));
    WarmupShardRequest plain;
    v.push_back(show(co_await c->warmup_shard(plain)));
    co_return v;
  });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], "ok 5 cache full");
  EXPECT_EQ(out[1],
            "13 failed to decode Protobuf message: WarmupShardResponse.error_message: invalid string "
            "value: data is not UTF-8 encoded");
  EXPECT_EQ(out[2], "ok 0");
}

// A node that advertises a host name is reached through the resolver.
TEST_F(NodeClients, AHostNameIsResolved) {
  auto out = run([&]() -> asio::awaitable<std::vector<std::string>> {
    const std::string named = "http://localhost:" + std::to_string(port_);
    std::vector<std::string> v;
    auto w = co_await WorkerServiceClient::connect(ctx_, named);
    // Ending with the connect error as the sole element makes the comparison below fail and print
    // the reason, and avoids dereferencing an empty result.
    if (!w) co_return std::vector<std::string>{w.error().message()};
    grpc::CompactFragRequest compact;
    compact.seq = 3;
    v.push_back(show(co_await w->compact_fragments(compact)));
    auto r = co_await ReaderServiceClient::connect(ctx_, named);
    if (!r) co_return std::vector<std::string>{r.error().message()};
    WarmupShardRequest plain;
    v.push_back(show(co_await r->warmup_shard(plain)));
    co_return v;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"ok 3", "ok 0"}));
}

TEST_F(NodeClients, RefusedConnectionAndDeadline) {
  auto out = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> v;
    // Port 0 lets the system pick a free port. It is read while the acceptor is still open; after
    // the close nothing listens there, so connecting to it is refused.
    asio::ip::tcp::acceptor a(ctx_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto dead = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
    a.close();
    auto refused = co_await WorkerServiceClient::connect(ctx_, dead);
    v.push_back(refused ? "connected" : refused.error().message());
    // A client whose node went away after connecting: the call is refused
    // before anything is sent.
    auto channel = *platform::grpc::Channel::create(ctx_, dead);
    // Wraps the channel without going through connect(), so the refusal surfaces from the call, as
    // status 2, and not as a connect error.
    WorkerServiceClient late(grpc::NodeClient(channel, {}));
    grpc::AddShardRequest any;
    v.push_back(show(co_await late.add_shard(any)));
    grpc::NodeClientOptions o;
    // The "slow" request is answered later than this, so the call ends with code 4,
    // DEADLINE_EXCEEDED.
    o.call_timeout = std::chrono::milliseconds(100);
    auto c = co_await WorkerServiceClient::connect(ctx_, addr(), o);
    grpc::AddShardRequest slow;
    slow.cdc_s3_last_file = "slow";
    v.push_back(show(co_await c->add_shard(slow)));
    co_return v;
  });
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[0].find("Connection refused"), std::string::npos) << out[0];
  EXPECT_TRUE(out[1].starts_with("2 Service was not ready: ")) << out[1];
  EXPECT_NE(out[1].find("Connection refused"), std::string::npos) << out[1];
  EXPECT_EQ(out[2], "4 Deadline Exceeded");
}

// The stream layer under the etcd client: interleaved writes and reads on one
// stream while a long unary call is pending on the same connection, then
// cancelling that call.
TEST_F(NodeClients, BidiStreamBesideALongCallThenCancel) {
  auto out = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> v;
    auto channel = *platform::grpc::Channel::create(ctx_, addr());
    // Stays unanswered during the whole chat below; its status is collected only after the cancel.
    auto held = co_await channel->start_call("/test.Echo/Hold");
    co_await (*held)->write("h", true);
    auto chat = co_await channel->start_call("/test.Echo/Chat");
    auto c = *chat;
    // Each echo is awaited before the next write, so a reply has to arrive while the sending side
    // is still open.
    for (std::string m : {"one", "two", "three"}) {
      co_await c->write(m);
      auto got = co_await c->read();
      v.push_back(got ? *got : "end");
    }
    // Ends only the sending side. The next read then yields no message, which marks the end of the
    // replies, and finish() gives the final status 0.
    co_await c->writes_done();
    auto tail = co_await c->read();
    v.push_back(tail ? *tail : "end");
    v.push_back(std::to_string((co_await c->finish()).code));
    (*held)->cancel();
    // A cancelled call still has to report a status: 1, CANCELLED.
    auto st = co_await (*held)->finish();
    v.push_back(std::to_string(st.code));
    co_return v;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"one", "two", "three", "end", "0", "1"}));
}

}  // namespace
}  // namespace nusk::worker

/*
 * Tests the gRPC code from the bytes up: percent-encoding and FrameReader alone, then a Channel
 * talking to a real http2::Server over loopback, then the request memory budget, a lost PING ack
 * and deadlines on a clock moved by hand. Where a server takes part, it runs its own io_context on
 * a second thread, while the client coroutine runs on the calling thread through TestLoop. The
 * coroutines return their outcomes as strings, which are compared once the loop is done, because a
 * fatal gtest assertion uses a plain return and cannot stand in a coroutine.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>

#include "platform/grpc/client.hpp"
#include "platform/grpc/frame.hpp"
#include "platform/grpc/server.hpp"
#include "platform/grpc/status.hpp"
#include "platform/grpc/typed.hpp"
#include "platform/runtime/testing.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::platform::grpc {
namespace {

// The percent sign is escaped along with control and non-ASCII bytes, otherwise the decoder would
// take text such as "%25" for an escape. The last two checks pin malformed input: a cut-off or
// non-hex escape comes back unchanged rather than failing.
TEST(PercentEncoding, RoundTripsControlAndNonAsciiBytes) {
  const std::string text = "50% done\r\n: caf\xC3\xA9 \x01~";
  const std::string enc = percent_encode(text);
  EXPECT_EQ(enc, "50%25 done%0D%0A: caf%C3%A9 %01~");
  EXPECT_EQ(percent_decode(enc), text);
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

// Feeds `body` in pieces of `chunk` bytes, the last one shorter if need be, and stops at the first
// error because the reader is spent after it. Each message is copied out, since the view may point
// into the reader's buffer, which is cleared after the callback.
std::vector<std::string> feed_all(FrameReader& r, std::string_view body, size_t chunk,
                                  std::optional<RpcStatus>& err) {
  std::vector<std::string> out;
  for (size_t i = 0; i < body.size() && !err; i += chunk)
    err = r.feed(body.substr(i, chunk), [&](std::string_view m) { out.emplace_back(m); });
  return out;
}

TEST(FrameReader, SplitsFramesAcrossAnyChunking) {
  std::string body = frame_message("hello") + frame_message("") + frame_message(std::string(70000, 'x'));
  // The sizes put the cuts in different places: 1 and 3 split the header, 5 ends exactly on the
  // first header, 7 takes two bytes of "hello" with it, and 1 << 20 passes all 70020 bytes in one
  // feed. With 5 the empty message's header also ends its chunk, and the message must still be
  // delivered without waiting for more data.
  for (size_t chunk : {1u, 3u, 5u, 7u, 4096u, 1u << 20}) {
    FrameReader r(kDefaultMaxMessage, "sending request");
    std::optional<RpcStatus> err;
    auto msgs = feed_all(r, body, chunk, err);
    ASSERT_FALSE(err);
    ASSERT_EQ(msgs.size(), 3u) << chunk;
    EXPECT_EQ(msgs[0], "hello");
    EXPECT_EQ(msgs[1], "");
    EXPECT_EQ(msgs[2].size(), 70000u);
    EXPECT_FALSE(r.mid_frame());
  }
  FrameReader r(kDefaultMaxMessage, "sending request");
  std::optional<RpcStatus> err;
  // Three bytes are less than a header, so no length is known yet, but the frame already counts as
  // begun.
  feed_all(r, body.substr(0, 3), 1, err);
  EXPECT_TRUE(r.mid_frame());

  // A header announcing 4 MiB and a few bytes of it: the buffer holds about
  // what arrived, not what was announced.
  FrameReader big(kDefaultMaxMessage, "sending request");
  // The explicit length 5 keeps the NUL bytes, which would otherwise end the literal. 00 40 00 00
  // is 4194304, exactly the limit, so the header is accepted and the reader goes on to wait for
  // the body.
  std::string start = std::string("\0\0\x40\0\0", 5) + std::string(10, 'x');
  EXPECT_FALSE(big.feed(start.substr(0, 5), [](std::string_view) {}));
  EXPECT_FALSE(big.feed(start.substr(5), [](std::string_view) {}));
  EXPECT_LT(big.buffered_capacity(), size_t{4096});
}

TEST(FrameReader, HeaderFaults) {
  struct Case {
    std::string header;
    int code;
    std::string text;
  };
  // The first two cases have length zero, so only the flag can be at fault. The third has a valid
  // flag and 0x00400001, one byte over the limit.
  std::vector<Case> cases = {
      {std::string("\x01\0\0\0\0", 5), 13,
       "protocol error: received message with compressed-flag but no grpc-encoding was specified"},
      {std::string("\x07\0\0\0\0", 5), 13,
       "protocol error: received message with invalid compression flag: 7 (valid flags are 0 and "
       "1), while sending request"},
      {std::string("\0\0\x40\0\x01", 5), 11,
       "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes"},
  };
  for (auto& c : cases) {
    FrameReader r(kDefaultMaxMessage, "sending request");
    // The header alone is enough for the error: no body byte is ever sent.
    auto err = r.feed(c.header, [](std::string_view) {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, c.code);
    EXPECT_EQ(err->message, c.text);
  }
  FrameReader r(kDefaultMaxMessage, "sending request");
  // The limit is inclusive: 4194304 bytes pass where 4194305 failed above.
  EXPECT_FALSE(r.feed(std::string("\0\0\x40\0\0", 5), [](std::string_view) {}));
}

// An echo service over raw bytes: "/t.S/Echo" answers the request's bytes,
// "/t.S/Fail" answers status 3 with a text that needs percent-encoding,
// "/t.S/Sleep" never answers, "/t.S/Stream" echoes every message until the
// client half-closes.
class EchoService : public Service {
 public:
  // Collects the request while data arrives and answers only in on_end, once the client has ended
  // its side.
  class Call : public http2::StreamHandler {
   public:
    Call(http2::StreamRef ref, std::string path) : ref_(std::move(ref)), path_(std::move(path)) {}
    void on_data(std::string_view c) override {
      auto err = reader_.feed(c, [&](std::string_view m) {
        if (path_ == "/t.S/Stream") {
          if (!headers_sent_) started_ = true;
          // The echoes pile up here as ready-made frames and go out as one body in on_end. A
          // client that waits for a reply before it half-closes would wait for ever.
          echoed_ += frame_message(m);
        } else {
          // The assignment copies the bytes, which is needed because `m` is valid only during the
          // callback.
          msg_ = m;
        }
      });
      (void)err;
    }
    // A path without a branch here, such as "/t.S/Sleep", gets no answer at all, so its stream
    // stays open until the client's deadline or cancel ends the call.
    void on_end(http2::Headers) override {
      if (path_ == "/t.S/Echo") {
        respond_message(ref_, {{"x-echo", "1"}}, frame_message(msg_));
      } else if (path_ == "/t.S/Fail") {
        respond_status(ref_, RpcStatus(Code::InvalidArgument, "bad \xE2\x9C\x97 100%\n"));
      } else if (path_ == "/t.S/Stream") {
        respond_message(ref_, {}, echoed_);
      }
    }

   private:
    http2::StreamRef ref_;
    std::string path_;
    FrameReader reader_{kDefaultMaxMessage, "sending request"};
    std::string msg_;
    std::string echoed_;
    bool headers_sent_ = false;
    bool started_ = false;
  };
  std::unique_ptr<http2::StreamHandler> call(http2::StreamRef ref, http2::Request& req) override {
    return std::make_unique<Call>(std::move(ref), req.path);
  }
};

// Runs an EchoService server on its own thread for each test, with a channel to it on the test's
// thread. Handlers therefore run concurrently with the test body.
struct ClientServer : ::testing::Test {
  asio::io_context server_ctx;
  rt::testing::TestLoop client;  // the test's side, on the calling thread
  asio::io_context& client_ctx = client.io();
  std::thread server_thread;
  Router router;
  std::shared_ptr<http2::Server> server;
  std::shared_ptr<Channel> channel;

  void SetUp() override {
    router.mount("t.S", std::make_shared<EchoService>());
    auto pick = [this]() -> asio::io_context& { return server_ctx; };
    // Port 0 lets the system choose a free port, which local_endpoint() then supplies for the
    // channel's target.
    server =
        *http2::Server::bind(server_ctx, {asio::ip::make_address("127.0.0.1"), 0}, pick, router.handler());
    server->start();
    server_thread = std::thread([this] {
      // Without the guard, run() would return as soon as the context had nothing to do, and later
      // work would never be served.
      auto g = asio::make_work_guard(server_ctx);
      server_ctx.run();
    });
    channel =
        *Channel::create(client_ctx, "http://127.0.0.1:" + std::to_string(server->local_endpoint().port()));
  }
  void TearDown() override {
    // A stream still open when the context stops would keep its connection
    // alive through the handler's reference: drain first (the cancelled and
    // timed-out calls have been reset by the client, so the drain ends).
    server->shutdown();
    // The wait is spawned on the server's context, whose thread is still running, and this thread
    // blocks on the future. The ten-second limit keeps a drain that does not end from hanging the
    // test run.
    auto drained = asio::co_spawn(server_ctx, server->wait(), asio::use_future);
    drained.wait_for(std::chrono::seconds(10));
    // The work guard keeps run() going until stop(), so joining first would block for ever.
    server_ctx.stop();
    server_thread.join();
  }
  // Drives the client loop until the coroutine made by `f` ends and returns its value. `f` is held
  // by value through the whole run because a coroutine lambda reaches its captures through the
  // closure object, which must outlive it.
  template <class F>
  auto run(F f) {
    return client.run(f());
  }
};

TEST_F(ClientServer, UnaryReplyStatusUnknownPathAndDeadline) {
  auto out = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> v;
    auto ok = co_await channel->unary("/t.S/Echo", "ping");
    v.push_back(ok ? ok->message + "|" + http2::find_header(ok->metadata, "x-echo")->value
                   : ok.error().message);
    auto fail = co_await channel->unary("/t.S/Fail", "x");
    v.push_back(std::to_string(fail.error().code) + "|" + fail.error().message);
    // No service is mounted for "other.S", so the router answers 12 with an empty message, seen
    // below as "12|".
    auto unknown = co_await channel->unary("/other.S/Echo", "x");
    v.push_back(std::to_string(unknown.error().code) + "|" + unknown.error().message);
    CallOptions o;
    // This channel has no time source of its own, so the 30 ms are real time. Sleep never replies,
    // which leaves the deadline as the only way for the call to end.
    o.timeout = std::chrono::milliseconds(30);
    auto slow = co_await channel->unary("/t.S/Sleep", "x", o);
    v.push_back(std::to_string(slow.error().code) + "|" + slow.error().message);
    // The connection survives all of it.
    auto again = co_await channel->unary("/t.S/Echo", "pong");
    v.push_back(again ? again->message : again.error().message);
    co_return v;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"ping|1", "3|bad \xE2\x9C\x97 100%\n", "12|",
                                           "4|Deadline Exceeded", "pong"}));
}

TEST_F(ClientServer, StreamWritesThenReadsUntilServerEnds) {
  auto out = run([&]() -> asio::awaitable<std::string> {
    auto call = co_await channel->start_call("/t.S/Stream");
    if (!call) co_return call.error().message;
    auto c = *call;
    co_await c->write("a");
    co_await c->write("bb");
    // The half-close must come before the first read: the service sends its echoes only when the
    // request side has ended.
    co_await c->writes_done();
    std::string r;
    while (auto m = co_await c->read()) r += *m + ",";
    // read() gives nullopt for a good end and a failure alike, so the status has to be asked for
    // separately.
    auto st = co_await c->finish();
    co_return r + std::to_string(st.code);
  });
  EXPECT_EQ(out, "a,bb,0");
}

TEST_F(ClientServer, CancelEndsCallAndRefusedConnectIsUnavailable) {
  auto out = run([&]() -> asio::awaitable<std::string> {
    auto call = co_await channel->start_call("/t.S/Sleep");
    auto c = *call;
    co_await c->write("x");
    c->cancel();
    auto st = co_await c->finish();
    std::string r = std::to_string(st.code) + "|" + st.message;
    // Nothing listens on the port of a closed acceptor.
    asio::ip::tcp::acceptor a(client_ctx, {asio::ip::make_address("127.0.0.1"), 0});
    auto port = a.local_endpoint().port();
    a.close();
    // create() succeeds even though nothing listens, since it does not connect. The refusal first
    // shows in ready(), as the transport's error, and then in unary() as status 14.
    auto dead = *Channel::create(client_ctx, "127.0.0.1:" + std::to_string(port));
    auto ready = co_await dead->ready();
    r += "|" + (ready ? std::string("ready") : ready.error().message());
    auto u = co_await dead->unary("/t.S/Echo", "x");
    r += "|" + std::to_string(u.error().code);
    co_return r;
  });
  // The first 17 characters are the cancelled call's code and text with their separators. The
  // connect error is only searched for, because its full wording comes from the system.
  EXPECT_EQ(out.substr(0, 17), "1|call cancelled|");
  EXPECT_NE(out.find("Connection refused"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("|14")) << out;
}

TEST_F(ClientServer, ReconnectsOnTheNextCallAfterAFailure) {
  // Taken before the shutdown, so that the second server can bind the very port the channel keeps
  // as its target.
  const auto endpoint = server->local_endpoint();
  std::shared_ptr<http2::Server> second;
  auto out = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> v;
    auto show = [](const RpcResult<RawResponse>& r) {
      return r ? r->message : std::to_string(r.error().code);
    };
    v.push_back(show(co_await channel->unary("/t.S/Echo", "a")));
    // The server goes away: GOAWAY, then nothing listens.
    server->shutdown();
    auto drained = server->wait();
    co_await std::move(drained);
    // The call fails with 14 because nothing accepts a connection now. The channel itself stays
    // usable, and the last call goes through the same object.
    v.push_back(show(co_await channel->unary("/t.S/Echo", "b")));
    // A server on the same address again: the next call connects anew.
    auto pick = [this]() -> asio::io_context& { return server_ctx; };
    second = *http2::Server::bind(server_ctx, endpoint, pick, router.handler());
    second->start();
    v.push_back(show(co_await channel->unary("/t.S/Echo", "c")));
    co_return v;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"a", "14", "c"}));
}

struct Text {
  std::string s;
  NUSK_PROTO_MESSAGE(Text, NUSK_PROTO_FIELD(1, s, String));
};

TEST_F(ClientServer, TypedCallsAndCancellingAPendingUnary) {
  auto out = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> v;
    Text hello{"hello"};
    // Echo returns the request's bytes untouched, so the encoded Text decodes as the reply type as
    // well.
    auto echoed = co_await unary_call<Text>(*channel, "/t.S/Echo", hello);
    v.push_back(echoed ? echoed->message.s : echoed.error().message);
    // start_unary hands back the call before any reply exists, which leaves room to cancel it.
    // result() then reports code 1 instead of waiting for Sleep.
    auto pending = co_await start_unary<Text>(*channel, "/t.S/Sleep", hello);
    auto p = *pending;
    p->cancel();
    auto r = co_await p->result();
    v.push_back(r ? "reply" : std::to_string(r.error().code));
    co_return v;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"hello", "1"}));
}

// ---- request memory budget

struct Item {
  int32_t a = 0;
  std::string s;
  NUSK_PROTO_MESSAGE(Item, NUSK_PROTO_FIELD(1, a, Int32), NUSK_PROTO_FIELD(2, s, String));
};
struct Bag {
  std::vector<Item> items;
  NUSK_PROTO_MESSAGE(Bag, NUSK_PROTO_FIELD(1, items, Message));
};

// Operations park until the test opens the gate.
struct Gate {
  // Both members are atomic because the server thread and the test thread share them: the
  // operation counts itself in `entered` and polls `open`, the test does the reverse.
  std::atomic<int> entered{0};
  std::atomic<bool> open{false};
};

// Holds its call until the gate opens. `request` is taken by value, so the decoded Bag lives in
// the coroutine frame the whole time. The wait is a 1 ms timer rather than a blocking sleep, which
// leaves the server's only thread free to handle the next call.
asio::awaitable<UnaryResult<Bag>> parked(std::shared_ptr<Gate> gate, Request<Bag> request) {
  ++gate->entered;
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!gate->open) {
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  Bag reply;
  // The reply has one item at most, so its size plays no part in the test.
  reply.items.resize(std::min<size_t>(request.message.items.size(), 1));
  co_return Response<Bag>{std::move(reply), {}};
}

struct ParkedOp {
  std::shared_ptr<Gate> gate;
  // Not a coroutine itself: the gate and the request move into the frame of parked(), which
  // therefore does not refer back to this object.
  asio::awaitable<UnaryResult<Bag>> operator()(Request<Bag>&& r) const { return parked(gate, std::move(r)); }
};

class ParkedService : public Service {
 public:
  explicit ParkedService(std::shared_ptr<Gate> g) : gate_(std::move(g)) {}
  std::unique_ptr<http2::StreamHandler> call(http2::StreamRef ref, http2::Request& req) override {
    auto c =
        std::make_unique<UnaryCall<Bag, Bag, ParkedOp>>(std::move(ref), kDefaultMaxMessage, ParkedOp{gate_});
    if (!c->accept_headers(req)) return nullptr;
    return c;
  }

 private:
  std::shared_ptr<Gate> gate_;
};

// The second call must meet a budget already in use, so the test orders the steps: wait until the
// first call is parked, send the second, open the gate, wait for the first to end, then send the
// third.
TEST(RequestBudget, CallsBeyondTheBudgetAreRefusedUntilHeldOnesEnd) {
  asio::io_context server_ctx;
  rt::testing::TestLoop client;
  asio::io_context& client_ctx = client.io();
  auto gate = std::make_shared<Gate>();
  Router router;
  router.mount("t.P", std::make_shared<ParkedService>(gate));
  auto pick = [&]() -> asio::io_context& { return server_ctx; };
  http2::ServerOptions so;
  // 8 << 20 is 8388608, the figure in the expected refusal text.
  so.request_memory_budget = 8 << 20;
  auto server =
      *http2::Server::bind(server_ctx, {asio::ip::make_address("127.0.0.1"), 0}, pick, router.handler(), so);
  server->start();
  std::thread server_thread([&] {
    auto g = asio::make_work_guard(server_ctx);
    server_ctx.run();
  });
  auto channel = *Channel::create(client_ctx, "127.0.0.1:" + std::to_string(server->local_endpoint().port()));
  // 150k empty elements: 300 kB on the wire, several MB decoded.
  Bag big;
  // An empty Item takes two bytes on the wire, a tag and a zero length, so the message is about
  // 300000 bytes and stays well under the 4 MiB message limit.
  big.items.resize(150000);
  const std::string wire = proto::encode(big);
  // Two decoded requests exceed the 8 MiB budget only if each is over 4 MiB. With a 40-byte Item,
  // one takes 6000000 bytes: the first fits and the second does not.
  ASSERT_GT(150000 * sizeof(Item), size_t{4} << 20);
  auto body = [&]() -> asio::awaitable<std::string> {
    std::string r;
    std::optional<RpcResult<RawResponse>> first;
    // Runs beside this coroutine and writes into its local `first`, so the body must not return
    // before `first` is set. The loop after the gate opens sees to that.
    asio::co_spawn(
        client_ctx, [&]() -> asio::awaitable<void> { first = co_await channel->unary("/t.P/Hold", wire); },
        asio::detached);
    asio::steady_timer t(client_ctx);
    while (gate->entered == 0) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    // The first call holds its decoded request: no room for a second.
    CallOptions bounded;
    // If the second call were admitted, it would park behind the closed gate. The deadline turns
    // that into a visible wrong answer instead of a hang.
    bounded.timeout = std::chrono::seconds(10);
    auto second = co_await channel->unary("/t.P/Hold", wire, bounded);
    r += second ? "ok" : std::to_string(second.error().code) + " " + second.error().message;
    gate->open = true;
    while (!first) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    r += *first ? "|first ok" : "|first " + first->error().message;
    // Given back: the same request is served now.
    auto third = co_await channel->unary("/t.P/Hold", wire);
    r += third ? "|third ok" : "|third " + third.error().message;
    co_return r;
  };
  EXPECT_EQ(
      client.run(body()),
      "8 the server's memory for requests in flight (8388608 bytes) is exhausted; retry later or send a "
      "smaller request|first ok|third ok");
  server_ctx.stop();
  server_thread.join();
}

// Uses a bare TCP peer in place of a server. Reading keeps the connection open and drained, so the
// missing PING ack is the only sign of trouble.
TEST(ChannelPing, CallsOnAConnectionWhosePingIsNotAckedEndUnavailable) {
  using namespace std::chrono_literals;
  // The coroutine moves the time itself: the loop runs without it.
  rt::testing::TestLoop loop;
  asio::io_context& ctx = loop.io();
  auto time = std::make_shared<rt::ManualTime>();
  // A peer that accepts and reads, and never answers anything.
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(ctx);
  std::array<char, 4096> buf;
  std::function<void()> read_more = [&] {
    peer.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t) {
      // Starts the next read after each one; an error, such as the channel closing, ends the
      // chain.
      if (!ec) read_more();
    });
  };
  acceptor.async_accept(peer, [&](boost::system::error_code ec) {
    if (!ec) read_more();
  });
  ChannelOptions o;
  o.ping_interval = 1s;
  o.ping_timeout = 2s;
  o.time = time;
  auto channel = *Channel::create(ctx, "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), o);
  auto body = [&]() -> asio::awaitable<std::string> {
    // Succeeds although the peer never sends a byte, so a failure later on can only come from the
    // connection's liveness check.
    auto ready = co_await channel->ready();
    if (!ready) co_return ready.error().message();
    std::optional<RpcResult<RawResponse>> result;
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { result = co_await channel->unary("/t.S/Echo", "x"); },
        asio::detached);
    // The first step reaches the 1 s interval and makes the PING due, the second uses up the 2 s
    // allowed for its ack. The posts before each step let queued handlers run, so that the timer
    // concerned is waiting before the time jumps.
    for (auto step : {1000ms, 2000ms}) {
      for (int i = 0; i < 20; ++i) co_await asio::post(ctx, asio::use_awaitable);
      time->advance(step);
    }
    while (!result) co_await asio::post(ctx, asio::use_awaitable);
    if (*result) co_return "answered";
    co_return std::to_string(result->error().code) + " " + result->error().message;
  };
  EXPECT_EQ(loop.run(body()), "14 connection lost: no PING ack within 2000 ms");
}

// The deadline follows the channel's time: real time passing does not end
// the call, the time source reaching the deadline does.
TEST_F(ClientServer, DeadlineRunsOnTheChannelsTime) {
  using namespace std::chrono_literals;
  auto time = std::make_shared<rt::ManualTime>();
  ChannelOptions o;
  // Without PINGs the deadline is the only thing waiting on this time source, which the waiter
  // count at the end relies on.
  o.ping_interval = 0ms;
  o.time = time;
  auto manual =
      *Channel::create(client_ctx, "127.0.0.1:" + std::to_string(server->local_endpoint().port()), o);
  auto out = run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> v;
    auto state = [](const std::optional<RpcResult<RawResponse>>& r) -> std::string {
      if (!r) return "running";
      if (*r) return "answered";
      return std::to_string(r->error().code) + "|" + r->error().message;
    };
    // Connected first: a call's deadline starts once its stream is open, and
    // a connect that outlasts the real wait below (a loaded machine) would
    // start it after the time source moved.
    if (auto ready = co_await manual->ready(); !ready) {
      v.push_back(ready.error().message());
      co_return v;
    }
    CallOptions c;
    c.timeout = 30ms;
    std::optional<RpcResult<RawResponse>> slow;
    asio::co_spawn(
        client_ctx, [&]() -> asio::awaitable<void> { slow = co_await manual->unary("/t.S/Sleep", "x", c); },
        asio::detached);
    // 100 ms of real time is well past the 30 ms timeout, so a deadline on the system clock would
    // have fired by now.
    asio::steady_timer real(client_ctx, 100ms);
    co_await real.async_wait(asio::use_awaitable);
    v.push_back(state(slow));
    // One millisecond short of the deadline. The loop turns that follow would let an early expiry
    // show itself.
    time->advance(29ms);
    for (int i = 0; i < 20; ++i) co_await asio::post(client_ctx, asio::use_awaitable);
    v.push_back(state(slow));
    time->advance(1ms);
    // Ending the call takes several handlers, so the loop turns until the result is there. The cap
    // of 200 makes a missing expiry show up as "running" rather than hang.
    for (int i = 0; i < 200 && !slow; ++i) co_await asio::post(client_ctx, asio::use_awaitable);
    v.push_back(state(slow));
    // A call that ends first withdraws its deadline.
    auto quick = co_await manual->unary("/t.S/Echo", "ping", c);
    v.push_back(quick ? quick->message : quick.error().message);
    // The echo finished without the time moving, so its 30 ms wait could not have expired. Zero
    // waiters means it was withdrawn and not left behind.
    v.push_back(std::to_string(time->waiters()));
    co_return v;
  });
  EXPECT_EQ(out, (std::vector<std::string>{"running", "running", "4|Deadline Exceeded", "ping", "0"}));
}

}  // namespace
}  // namespace nusk::platform::grpc

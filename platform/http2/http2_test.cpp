#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <array>
#include <atomic>
#include <thread>

#include "platform/http2/client.hpp"
#include "platform/http2/server.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::platform::http2 {
namespace {

// Requests to "/slow" that reached their end on the server.
std::atomic<int> slow_requests_seen{0};

// Echoes the request body back with the path as a header and the request's
// trailers as response trailers. "/slow" answers from another thread later.
class Echo : public StreamHandler {
 public:
  Echo(StreamRef ref, std::string path) : ref_(std::move(ref)), path_(std::move(path)) {}
  void on_data(std::string_view chunk) override { body_.append(chunk); }
  void on_end(Headers trailers) override {
    Response r;
    r.headers.push_back({"x-path", path_});
    r.body = body_;
    r.has_trailers = true;
    r.trailers = trailers.empty() ? Headers{{"x-end", "1"}} : std::move(trailers);
    if (path_ == "/slow") {
      ++slow_requests_seen;
      std::thread([ref = ref_, r = std::move(r)]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ref.respond(std::move(r));
      }).detach();
    } else {
      ref_.respond(std::move(r));
    }
  }

 private:
  StreamRef ref_;
  std::string path_;
  std::string body_;
};

struct Fixture : ::testing::Test {
  asio::io_context server_ctx[2];
  asio::io_context client_ctx;
  std::vector<std::thread> threads;
  std::shared_ptr<Server> server;
  int next = 0;

  void SetUp() override {
    auto picker = [this]() -> asio::io_context& { return server_ctx[next++ % 2]; };
    auto handler = [](StreamRef ref, Request& req) -> std::unique_ptr<StreamHandler> {
      if (req.path == "/refuse") {
        Response r;
        r.status = 404;
        ref.respond(std::move(r));
        return nullptr;
      }
      return std::make_unique<Echo>(ref, req.path);
    };
    auto r = Server::bind(server_ctx[0], {asio::ip::make_address("127.0.0.1"), 0}, picker, handler);
    ASSERT_TRUE(r) << r.error().message();
    server = *r;
    server->start();
    for (auto& c : server_ctx)
      threads.emplace_back([&c] {
        auto guard = asio::make_work_guard(c);
        c.run();
      });
  }
  void TearDown() override {
    // Close the acceptor and let the connections end while the contexts
    // run: a pending accept holds a socket of another context.
    server->shutdown();
    auto drained = asio::co_spawn(server_ctx[0], server->wait(), asio::use_future);
    drained.wait_for(std::chrono::seconds(5));
    for (auto& c : server_ctx) c.stop();
    for (auto& t : threads) t.join();
  }

  template <class F>
  auto run_client(F f) {
    auto fut = asio::co_spawn(client_ctx, f, asio::use_future);
    client_ctx.restart();
    client_ctx.run();
    return fut.get();
  }
};

asio::awaitable<std::string> exchange(std::shared_ptr<ClientConnection> conn, std::string path,
                                      std::string body) {
  auto s = conn->open("POST", "http", "localhost", path, {{"te", "trailers"}});
  if (!s) co_return "open failed";
  (*s)->write(body, true);
  while (!(*s)->closed) co_await (*s)->wait();
  auto& st = **s;
  std::string out = std::to_string(st.status) + "|" + st.data;
  for (auto& h : st.headers)
    if (h.name == "x-path") out += "|" + h.value;
  for (auto& h : st.trailers) out += "|" + h.name + "=" + h.value;
  co_return out;
}

TEST_F(Fixture, ConcurrentStreamsAnsweredInlineAndFromOtherThreads) {
  auto port = server->local_endpoint().port();
  auto result = run_client([&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = co_await connect(client_ctx, "127.0.0.1", port);
    EXPECT_TRUE(c);
    auto conn = *c;
    std::vector<std::string> outs(40);
    int done = 0;
    asio::steady_timer all(client_ctx, asio::steady_timer::time_point::max());
    for (int i = 0; i < 40; ++i) {
      std::string path = i % 2 ? "/slow" : "/fast";
      std::string body(i * 1000, static_cast<char>('a' + i % 26));
      asio::co_spawn(
          client_ctx,
          [&, i, path, body]() -> asio::awaitable<void> {
            outs[i] = co_await exchange(conn, path, body);
            if (++done == 40) all.cancel();
          },
          asio::detached);
    }
    co_await all.async_wait(asio::as_tuple(asio::use_awaitable));
    auto refused = co_await exchange(conn, "/refuse", "ignored");
    outs.push_back(refused);
    conn->shutdown();
    co_return outs;
  });
  for (int i = 0; i < 40; ++i) {
    std::string body(i * 1000, static_cast<char>('a' + i % 26));
    EXPECT_EQ(result[i], "200|" + body + "|" + (i % 2 ? "/slow" : "/fast") + "|x-end=1") << i;
  }
  EXPECT_EQ(result[40], "404|");
}

TEST_F(Fixture, GracefulShutdownDrainsOpenStreams) {
  auto port = server->local_endpoint().port();
  auto out = run_client([&]() -> asio::awaitable<std::string> {
    auto c = co_await connect(client_ctx, "127.0.0.1", port);
    auto conn = *c;
    int seen_before = slow_requests_seen.load();
    auto s = conn->open("POST", "http", "localhost", "/slow", {});
    (*s)->write("x", true);
    // Wait until the request has reached the server, then shut it down while
    // its answer is pending (slow builds need more than a fixed pause).
    asio::steady_timer t(client_ctx);
    for (int i = 0; i < 5000 && slow_requests_seen.load() == seen_before; ++i) {
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    server->shutdown();
    while (!(*s)->closed) co_await (*s)->wait();
    std::string r = std::to_string((*s)->status) + "|" + (*s)->data + (*s)->error;
    // After GOAWAY the connection takes no new streams, and the listener is gone.
    r += conn->usable() ? "|usable" : "|unusable";
    auto again =
        co_await connect(client_ctx, "127.0.0.1", port, {.connect_timeout = std::chrono::milliseconds(500)});
    r += again ? "|connected" : "|refused";
    co_return r;
  });
  EXPECT_EQ(out, "200|x|unusable|refused");
}

// Lets the handlers that the manual time and the sockets posted run.
asio::awaitable<void> settle(asio::io_context& ctx) {
  for (int i = 0; i < 20; ++i) co_await asio::post(ctx, asio::use_awaitable);
}

TEST_F(Fixture, PingsAckedByThePeerKeepTheConnection) {
  using namespace std::chrono_literals;
  auto time = std::make_shared<rt::ManualTime>();
  auto port = server->local_endpoint().port();
  auto out = run_client([&]() -> asio::awaitable<std::string> {
    ClientOptions o;
    o.ping_interval = 1s;
    o.ping_timeout = 2s;
    o.time = time;
    auto c = co_await connect(client_ctx, "127.0.0.1", port, o);
    auto conn = *c;
    std::string r;
    for (int round = 0; round < 3; ++round) {
      time->advance(1s);  // a PING goes out
      co_await settle(client_ctx);
      // The server answers the PING before this later request, in order.
      r += co_await exchange(conn, "/fast", "r" + std::to_string(round));
      time->advance(2s);  // past the ack bound
      co_await settle(client_ctx);
      r += conn->usable() ? "|usable;" : "|lost;";
    }
    conn->shutdown();
    co_return r;
  });
  EXPECT_EQ(out, "200|r0|/fast|x-end=1|usable;200|r1|/fast|x-end=1|usable;200|r2|/fast|x-end=1|usable;");
}

// PING frames (type 6) without the ACK flag in what a peer received after
// the client preface.
int pings_in(std::string_view bytes) {
  int n = 0;
  bytes.remove_prefix(std::min<size_t>(24, bytes.size()));
  while (bytes.size() >= 9) {
    size_t len = (uint8_t(bytes[0]) << 16) | (uint8_t(bytes[1]) << 8) | uint8_t(bytes[2]);
    if (bytes[3] == 6 && !(bytes[4] & 1)) ++n;
    if (bytes.size() < 9 + len) break;
    bytes.remove_prefix(9 + len);
  }
  return n;
}

TEST(Http2ClientPing, NoAckWithinTheBoundFailsTheConnectionAndItsStreams) {
  using namespace std::chrono_literals;
  asio::io_context ctx;
  auto time = std::make_shared<rt::ManualTime>();
  // A peer that takes every byte and never answers, not even SETTINGS.
  asio::ip::tcp::acceptor acceptor(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket peer(ctx);
  std::string received;
  std::array<char, 4096> buf;
  std::function<void()> read_more = [&] {
    peer.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, size_t n) {
      if (ec) return;
      received.append(buf.data(), n);
      read_more();
    });
  };
  acceptor.async_accept(peer, [&](boost::system::error_code ec) {
    if (!ec) read_more();
  });
  auto port = acceptor.local_endpoint().port();
  auto fut = asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<std::string> {
        ClientOptions o;
        o.ping_interval = 1s;
        o.ping_timeout = 2s;
        o.time = time;
        auto c = co_await connect(ctx, "127.0.0.1", port, o);
        auto conn = *c;
        auto s = *conn->open("POST", "http", "localhost", "/wait", {});
        s->write("x", false);
        std::string r;
        time->advance(999ms);
        co_await settle(ctx);
        r += std::to_string(pings_in(received));
        time->advance(1ms);
        co_await settle(ctx);
        r += std::to_string(pings_in(received));
        time->advance(1999ms);
        co_await settle(ctx);
        r += conn->usable() ? "|usable" : "|lost";
        time->advance(1ms);
        while (!s->closed) co_await s->wait();
        r += conn->usable() ? "|usable" : "|lost";
        r += "|" + s->error + (s->connection_lost ? "|connection lost" : "");
        auto again = conn->open("POST", "http", "localhost", "/wait", {});
        r += "|" + (again ? std::string("opened") : again.error().message());
        co_return r;
      },
      asio::use_future);
  while (fut.wait_for(0s) != std::future_status::ready) ctx.run_one();
  EXPECT_EQ(fut.get(),
            "01|usable|lost|connection lost: no PING ack within 2000 ms|connection lost"
            "|connection lost: no PING ack within 2000 ms");
}

TEST(Http2Bind, AddressInUseIsAnError) {
  asio::io_context ctx;
  auto pick = [&]() -> asio::io_context& { return ctx; };
  auto first = Server::bind(ctx, {asio::ip::make_address("127.0.0.1"), 0}, pick, nullptr);
  ASSERT_TRUE(first);
  auto second = Server::bind(ctx, (*first)->local_endpoint(), pick, nullptr);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("bind 127.0.0.1:"), std::string::npos) << second.error().message();
}

}  // namespace
}  // namespace nusk::platform::http2

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <thread>

#include "platform/http2/client.hpp"
#include "platform/http2/server.hpp"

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

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <tuple>

#include "platform/http2/client.hpp"
#include "platform/http2/server.hpp"
#include "platform/runtime/testing.hpp"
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
  // The coroutine moves the time itself: the loop runs without it.
  rt::testing::TestLoop loop;
  asio::io_context& ctx = loop.io();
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
  auto body = [&]() -> asio::awaitable<std::string> {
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
  };
  EXPECT_EQ(loop.run(body()),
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

// A server on manual time whose handler never answers: requests stay open.
struct BoundsFixture : ::testing::Test {
  asio::io_context server_ctx;
  std::thread thread;
  std::shared_ptr<rt::ManualTime> time = std::make_shared<rt::ManualTime>();
  std::shared_ptr<Server> server;

  std::atomic<int> streams{0};

  struct Silent : StreamHandler {
    void on_data(std::string_view) override {}
    void on_end(Headers) override {}
  };

  void SetUp() override {
    ServerOptions o;
    o.time = time;
    auto pick = [this]() -> asio::io_context& { return server_ctx; };
    auto handler = [this](StreamRef, Request&) -> std::unique_ptr<StreamHandler> {
      ++streams;
      return std::make_unique<Silent>();
    };
    auto r = Server::bind(server_ctx, {asio::ip::make_address("127.0.0.1"), 0}, pick, handler, o);
    ASSERT_TRUE(r);
    server = *r;
    server->start();
    thread = std::thread([this] {
      auto guard = asio::make_work_guard(server_ctx);
      server_ctx.run();
    });
  }
  void TearDown() override {
    server->shutdown();
    time->advance(std::chrono::hours(1));
    server_ctx.stop();
    thread.join();
  }

  // A socket connected to the server, read with plain poll() and recv().
  asio::ip::tcp::socket raw(asio::io_context& ctx) {
    asio::ip::tcp::socket s(ctx);
    s.connect({asio::ip::make_address("127.0.0.1"), server->local_endpoint().port()});
    return s;
  }
  // Reads until the peer closes (true) or nothing came for `quiet` (false).
  static bool read_to_eof(asio::ip::tcp::socket& s, std::string* into = nullptr,
                          std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
    std::array<char, 4096> buf;
    while (true) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, int(quiet.count())) <= 0) return false;
      ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
      if (n <= 0) return true;
      if (into) into->append(buf.data(), size_t(n));
    }
  }
  // Waits (bounded) until the server's thread has run the released waits.
  void settle() {
    for (int i = 0; i < 5; ++i) {
      std::promise<void> q;
      asio::post(server_ctx, [&q] { q.set_value(); });
      q.get_future().wait_for(std::chrono::seconds(5));
    }
  }
  static std::string client_preface() {
    std::string p = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    p += std::string("\0\0\0\4\0\0\0\0\0", 9);  // empty SETTINGS
    return p;
  }
};

// The error code of the first GOAWAY frame among the server's bytes, or -1.
int64_t goaway_code(std::string_view bytes) {
  while (bytes.size() >= 9) {
    size_t len = (uint8_t(bytes[0]) << 16) | (uint8_t(bytes[1]) << 8) | uint8_t(bytes[2]);
    if (bytes.size() < 9 + len) break;
    if (bytes[3] == 7 && len >= 8) {
      auto b = [&](int i) { return uint32_t(uint8_t(bytes[9 + i])); };
      return (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
    }
    bytes.remove_prefix(9 + len);
  }
  return -1;
}

// The frames among the server's bytes (a frame cut short at the end is left out).
struct RawFrame {
  uint8_t type = 0, flags = 0;
  uint32_t stream = 0;
  std::string payload;
};
std::vector<RawFrame> raw_frames(std::string_view bytes) {
  std::vector<RawFrame> out;
  while (bytes.size() >= 9) {
    size_t len = (uint8_t(bytes[0]) << 16) | (uint8_t(bytes[1]) << 8) | uint8_t(bytes[2]);
    if (bytes.size() < 9 + len) break;
    auto b = [&](int i) { return uint32_t(uint8_t(bytes[i])); };
    out.push_back({uint8_t(bytes[3]), uint8_t(bytes[4]),
                   ((b(5) << 24) | (b(6) << 16) | (b(7) << 8) | b(8)) & 0x7fffffffu,
                   std::string(bytes.substr(9, len))});
    bytes.remove_prefix(9 + len);
  }
  return out;
}

TEST_F(BoundsFixture, ConnectionWithoutPrefaceAndSettingsIsClosedAtTheBound) {
  using namespace std::chrono_literals;
  asio::io_context ctx;
  auto silent = raw(ctx);  // never sends a byte
  auto greeted = raw(ctx);
  asio::write(greeted, asio::buffer(client_preface()));
  auto half = raw(ctx);  // the preface, but no SETTINGS
  asio::write(half, asio::buffer(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")));
  settle();
  time->advance(19s);
  settle();
  // Before the bound nobody is closed: the server's SETTINGS are all there is.
  EXPECT_FALSE(read_to_eof(silent, nullptr, 200ms));
  time->advance(1s);
  settle();
  EXPECT_TRUE(read_to_eof(silent));
  EXPECT_TRUE(read_to_eof(half));
  EXPECT_FALSE(read_to_eof(greeted, nullptr, 200ms)) << "a connection that greeted stays open";
}

TEST_F(BoundsFixture, HeaderBlockOverTheLimitEndsTheConnectionWithEnhanceYourCalm) {
  asio::io_context ctx;
  // One field of 40,000 bytes (past the limit by its announced length, which
  // nghttp2 would refuse with COMPRESSION_ERROR), and five fields of 8,000
  // bytes (each fine, together past the limit). Valid HPACK: literal fields
  // without indexing, names and values plain.
  auto literal = [](std::string_view name, size_t len) {
    std::string f("\x00", 1);
    f += char(name.size());
    f += name;
    f += '\x7f';
    for (size_t v = len - 127;; v >>= 7) {
      if (v < 128) {
        f += char(v);
        break;
      }
      f += char((v & 0x7f) | 0x80);
    }
    return f + std::string(len, 'a');
  };
  std::string five;
  for (int k = 0; k < 5; ++k) five += literal("x" + std::to_string(k), 8000);
  // The third sends the first block with a pause in the middle of the
  // HEADERS frame's head: the server reads the head in two parts.
  const std::string one = literal("x", 40000);
  const std::string field_why = "header field larger than 32768 bytes";
  const std::string block_why = "header block larger than 32768 bytes";
  // The fourth sends the first HEADERS frame padded and with priority
  // fields: the scan finds the field's length after them.
  for (const auto& [block, split, why, padded] :
       {std::tuple{one, size_t(0), field_why, false}, std::tuple{five, size_t(0), block_why, false},
        std::tuple{one, client_preface().size() + 4, field_why, false},
        std::tuple{one, size_t(0), field_why, true}}) {
    auto s = raw(ctx);
    std::string out = client_preface();
    auto frame = [&](uint8_t type, uint8_t flags, std::string_view payload) {
      const size_t len = payload.size();
      out += char(len >> 16);
      out += char(len >> 8);
      out += char(len);
      out += char(type);
      out += char(flags);
      out += std::string("\0\0\0\1", 4);
      out += payload;
    };
    // HEADERS and CONTINUATION frames of at most 16,000 bytes.
    for (size_t at = 0; at < block.size(); at += 16000) {
      const bool last = at + 16000 >= block.size();
      std::string payload(std::string_view(block).substr(at, 16000));
      uint8_t flags = last ? 4 : 0;
      if (padded && at == 0) {
        // PADDED, PRIORITY: pad length 10, on stream 0 with weight 16.
        payload = std::string("\x0a\0\0\0\0\x0f", 6) + payload + std::string(10, '\0');
        flags |= 0x28;
      }
      frame(at == 0 ? 1 : 9, flags, payload);
    }
    boost::system::error_code ec;
    if (split) {
      asio::write(s, asio::buffer(out.data(), split), ec);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    asio::write(s, asio::buffer(out.data() + split, out.size() - split), ec);
    std::string got;
    EXPECT_TRUE(read_to_eof(s, &got));
    // The server's SETTINGS (and its ack of ours) come first.
    EXPECT_EQ(goaway_code(got), int64_t(kEnhanceYourCalm));
    // Before the GOAWAY the request is answered 431, the stream ended with
    // it (a header block that changes no compression state); the GOAWAY
    // counts the stream as processed, so that the client does not send the
    // request again on another connection.
    std::vector<RawFrame> frames = raw_frames(got);
    auto answer = std::find_if(frames.begin(), frames.end(), [](auto& f) { return f.type == 1; });
    auto goaway = std::find_if(frames.begin(), frames.end(), [](auto& f) { return f.type == 7; });
    ASSERT_NE(answer, frames.end());
    ASSERT_NE(goaway, frames.end());
    EXPECT_LT(answer, goaway);
    EXPECT_EQ(answer->stream, 1u);
    EXPECT_EQ(answer->flags, 0x5);  // END_STREAM, END_HEADERS
    EXPECT_EQ(answer->payload, std::string("\0\x07:status\x03"
                                           "431",
                                           13));
    ASSERT_GE(goaway->payload.size(), 8u);
    EXPECT_EQ(goaway->payload.substr(0, 4), std::string("\0\0\0\1", 4)) << "last stream id";
    EXPECT_EQ(goaway->payload.substr(8), why);
  }
}

// The header fields of one HEADERS payload, decoded with a fresh table
// (the server's answers here use no entry of an earlier block).
Headers decode_block(std::string_view block) {
  nghttp2_hd_inflater* inf = nullptr;
  nghttp2_hd_inflate_new(&inf);
  Headers out;
  auto* in = reinterpret_cast<const uint8_t*>(block.data());
  size_t left = block.size();
  while (true) {
    nghttp2_nv nv;
    int flags = 0;
    ssize_t n = nghttp2_hd_inflate_hd2(inf, &nv, &flags, in, left, 1);
    if (n < 0) break;
    in += n;
    left -= size_t(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT)
      out.push_back({std::string(reinterpret_cast<char*>(nv.name), nv.namelen),
                     std::string(reinterpret_cast<char*>(nv.value), nv.valuelen)});
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    if (n == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_del(inf);
  return out;
}

// The bound on a header list counts what it decodes to: one 4,000-byte
// value put in the compression table and named 28 times more is a block of
// about 4 KB that decodes to 117 KB. That request is answered 431 and never
// reaches the handler; the connection and its compression state stay, so
// that the next request, which names the same entry once, is taken. The
// bound is announced in the server's SETTINGS.
TEST_F(BoundsFixture, HeaderListOverTheBoundAsDecodedIsAnsweredAndTheConnectionStays) {
  using namespace std::chrono_literals;
  asio::io_context ctx;
  auto s = raw(ctx);
  // POST, http, "/" (static entries), and ":authority" "x" not indexed.
  const std::string pseudo("\x83\x86\x84\x01\x01x", 6);
  std::string first = pseudo + std::string("\x40\x03x-a\x7f", 6);  // literal, indexed as entry 62
  for (size_t v = 4000 - 127;; v >>= 7) {
    if (v < 128) {
      first += char(v);
      break;
    }
    first += char((v & 0x7f) | 0x80);
  }
  first += std::string(4000, 'v') + std::string(28, '\xbe');  // entry 62 again, 28 times
  const std::string second = pseudo + "\xbe";
  std::string out = client_preface();
  auto headers = [&](uint8_t stream, std::string_view block, uint8_t flags = 0x5) {
    out += char(block.size() >> 16);
    out += char(block.size() >> 8);
    out += char(block.size());
    out += char(1);      // HEADERS
    out += char(flags);  // 0x5: END_STREAM, END_HEADERS
    out += std::string("\0\0\0", 3) + char(stream);
    out += block;
  };
  headers(1, first);
  headers(3, second);
  // Trailers over the bound after a request that was taken: answered too.
  headers(5, second, 0x4);
  headers(5, std::string(29, '\xbe'));
  boost::system::error_code ec;
  asio::write(s, asio::buffer(out), ec);
  ASSERT_FALSE(ec);
  std::string got;
  EXPECT_FALSE(read_to_eof(s, &got, 500ms)) << "the connection stays open";
  EXPECT_EQ(goaway_code(got), -1);
  std::vector<RawFrame> frames = raw_frames(got);
  auto settings = std::find_if(frames.begin(), frames.end(), [](auto& f) { return f.type == 4 && !f.flags; });
  ASSERT_NE(settings, frames.end());
  std::optional<uint32_t> announced;
  for (size_t at = 0; at + 6 <= settings->payload.size(); at += 6) {
    auto b = [&](size_t i) { return uint32_t(uint8_t(settings->payload[at + i])); };
    if (((b(0) << 8) | b(1)) == 6) announced = (b(2) << 24) | (b(3) << 16) | (b(4) << 8) | b(5);
  }
  EXPECT_EQ(announced, 32768u) << "SETTINGS_MAX_HEADER_LIST_SIZE";
  std::vector<uint32_t> answered;
  for (const RawFrame& f : frames) {
    if (f.type != 1) continue;
    answered.push_back(f.stream);
    EXPECT_TRUE(f.flags & 0x1) << "END_STREAM";
    // Each answer is a block of its own (":status" 431 is no static entry,
    // and the encoder may index it in its table): only the first decodes
    // with a fresh table.
    if (answered.size() > 1) continue;
    Headers fields = decode_block(f.payload);
    ASSERT_FALSE(fields.empty());
    EXPECT_EQ(fields.front().name, ":status");
    EXPECT_EQ(fields.front().value, "431");
  }
  EXPECT_EQ(answered, (std::vector<uint32_t>{1, 5}));
  EXPECT_EQ(streams.load(), 2) << "the first request does not reach the handler";
}

// Closing with the peer's bytes unread would reset the connection, and a
// peer still sending would see the reset instead of the GOAWAY. A refused
// peer gets the GOAWAY and an orderly end; what it sends on is taken (and
// dropped) until the linger's bound, when the connection closes.
TEST_F(BoundsFixture, ARefusedPeerGetsTheGoawayThenAnOrderlyEndAndIsReadFromUntilTheBound) {
  using namespace std::chrono_literals;
  asio::io_context ctx;
  // One field of 40,000 bytes in three frames: the server reads at most
  // 32 KiB at a time, so its refusal leaves some of them unread.
  std::string block("\x00\x01x\x7f", 4);
  for (size_t v = 40000 - 127;; v >>= 7) {
    if (v < 128) {
      block += char(v);
      break;
    }
    block += char((v & 0x7f) | 0x80);
  }
  block += std::string(40000, 'a');
  std::string out = client_preface();
  for (size_t at = 0; at < block.size(); at += 16000) {
    const std::string_view part = std::string_view(block).substr(at, 16000);
    const bool last = at + 16000 >= block.size();
    out += char(part.size() >> 16);
    out += char(part.size() >> 8);
    out += char(part.size());
    out += char(at == 0 ? 1 : 9);
    out += char(last ? 4 : 0);
    out += std::string("\0\0\0\1", 4);
    out += part;
  }
  auto s = raw(ctx);
  asio::write(s, asio::buffer(out));
  std::string got;
  int end = -1;  // 0 for an orderly end, else the error
  std::array<char, 4096> buf;
  while (true) {
    pollfd p{s.native_handle(), POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0) << "the connection did not end";
    ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), 0);
    if (n <= 0) {
      end = n == 0 ? 0 : errno;
      break;
    }
    got.append(buf.data(), size_t(n));
  }
  EXPECT_EQ(goaway_code(got), int64_t(kEnhanceYourCalm));
  EXPECT_EQ(end, 0) << std::strerror(end);
  // More than the socket buffers hold: it goes through only while the
  // server reads (a send time-out ends the write otherwise).
  timeval five{5, 0};
  ASSERT_EQ(::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five), 0);
  const std::string more(4 << 20, 'b');
  size_t sent = 0;
  while (sent < more.size()) {
    ssize_t n = ::send(s.native_handle(), more.data() + sent, more.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  EXPECT_EQ(sent, more.size()) << std::strerror(errno);
  time->advance(1s);
  settle();
  // Closed now: the next bytes are answered with a reset.
  EXPECT_TRUE(rt::testing::eventually([&] { return ::send(s.native_handle(), "d", 1, MSG_NOSIGNAL) < 0; }));
}

TEST_F(BoundsFixture, DrainEndsAtItsBoundWithTheOpenStreamsReset) {
  using namespace std::chrono_literals;
  rt::testing::TestLoop loop;
  asio::io_context& ctx = loop.io();
  std::shared_ptr<ClientConnection> conn;  // kept open: only the drain's bound ends it
  auto body = [&]() -> asio::awaitable<std::string> {
    auto c = co_await connect(ctx, "127.0.0.1", server->local_endpoint().port());
    conn = *c;
    auto st = *conn->open("POST", "http", "localhost", "/never-ends", {});
    st->write("abc", false);
    co_await nusk::platform::http2::settle(ctx);
    co_return "opened";
  };
  ASSERT_EQ(loop.run(body()), "opened");
  // The server's thread takes the stream when its bytes arrive.
  ASSERT_TRUE(rt::testing::eventually([&] {
    loop.settle();
    return streams.load() > 0;
  }));
  ASSERT_EQ(streams.load(), 1);
  auto drained = asio::co_spawn(server_ctx, server->wait(), asio::use_future);
  server->shutdown();
  settle();
  time->advance(9s);
  settle();
  EXPECT_EQ(drained.wait_for(200ms), std::future_status::timeout) << "the stream still has time to finish";
  time->advance(1s);
  EXPECT_EQ(drained.wait_for(5s), std::future_status::ready);
}

// A connection accepted as the server shuts down: the start of its session is
// posted from the accepting thread, the shutdown from another, and on a
// context run by one thread a post from inside a handler waits until that
// handler returns, so the shutdown can reach the connection first. The
// connection then starts, gets its GOAWAY and closes, and the drain ends.
TEST(Http2Shutdown, AShutdownThatOvertakesTheStartOfAConnectionSendsItsGoawayAfterTheStart) {
  asio::io_context ctx(1);
  auto time = std::make_shared<rt::ManualTime>();
  ServerOptions o;
  o.time = time;
  auto handler = [](StreamRef, Request&) -> std::unique_ptr<StreamHandler> { return nullptr; };
  auto server = Server::without_listener(ctx, handler, o);
  asio::io_context client_ctx;
  asio::ip::tcp::acceptor acceptor(client_ctx, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(client_ctx);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket accepted = acceptor.accept(ctx);
  std::thread runner([&ctx] {
    auto guard = asio::make_work_guard(ctx);
    ctx.run();
  });
  std::promise<void> handed;
  asio::post(ctx, [&] {
    server->adopt(std::move(accepted), "");
    // The shutdown from another thread while this handler still holds the
    // start back.
    std::thread([&] { server->shutdown(); }).join();
    handed.set_value();
  });
  handed.get_future().wait();
  auto drained = asio::co_spawn(ctx, server->wait(), asio::use_future);
  std::string bytes;
  EXPECT_TRUE(BoundsFixture::read_to_eof(client, &bytes)) << "the connection closes after its GOAWAY";
  EXPECT_EQ(goaway_code(bytes), NGHTTP2_NO_ERROR);
  EXPECT_EQ(drained.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  ctx.stop();
  runner.join();
}

}  // namespace
}  // namespace nusk::platform::http2

/*
 * Accepts connections on one listening socket, tells HTTP/2 from HTTP/1.1 by the first bytes and
 * sends both through the same route() call. start() fills a shared Serving object, then spawns two
 * coroutines on it: the accept loop, which spawns one coroutine per connection, and a task that
 * sleeps until stop() signals it. The mutex in Serving guards the connection set and the two flags
 * that decide when the drain is over. Shutdown has a fixed order: mark closing, wake what waits,
 * wait for the drain or its bound, wait for HTTP/2, then send the signal that wait() receives.
 */
#include "src/status_server/status_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>

#include "platform/http2/server.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/select.hpp"
#include "src/status_server/profile.hpp"
#include "src/status_server/router.hpp"

namespace nusk::status_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
// These 24 bytes open an HTTP/2 connection with prior knowledge. A usual HTTP/1.1 request differs
// early: "GET" at the first byte, "POST" at the second.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// A request (its first bytes to the end of its bounded body) must arrive
// within this bound, or its connection closes: partial requests must not
// hold descriptors. It bounds an idle keep-alive connection too.
constexpr auto kRequestReadTimeout = std::chrono::seconds(20);
// After the stop, open requests get so long to finish; then their
// connections close.
constexpr auto kDrainTimeout = std::chrono::seconds(5);
// The request line and the header block are each read up to this size.
constexpr size_t kMaxHeaderBytes = 8 * 1024;

// One HTTP/1.1 connection; `idle` (waiting for the next request) is touched
// only on the socket's executor.
struct H1Conn {
  explicit H1Conn(tcp::socket s) : sock(std::move(s)) {}
  tcp::socket sock;
  bool idle = true;
  uint64_t reads = 0;  // counts the request reads; a stale read bound sees another count
};

// Closes the connection unless its read `read` has finished by the bound.
void bound_read(const rt::TimeRef& time, const std::shared_ptr<H1Conn>& conn) {
  // The timer is not cancelled when a read finishes; it is outdated by number. If this read is 3,
  // its end raises the count to 4, and the handler then sees 4 != 3 and leaves the connection
  // alone.
  const uint64_t read = ++conn->reads;
  // A weak pointer, so that a pending timer does not keep a finished connection and its descriptor
  // for the rest of the bound.
  std::weak_ptr<H1Conn> weak = conn;
  time->wait_until(time->mono_now() + kRequestReadTimeout, conn->sock.get_executor(), {},
                   [weak, read](rt::error_code ec) {
                     auto c = weak.lock();
                     if (ec || !c || c->reads != read) return;
                     NUSK_DEBUG(kTarget, "request not read within {}s: closing its connection",
                                kRequestReadTimeout.count());
                     beast::error_code ignored;
                     // The pending read completes with an error once the socket is closed, and the
                     // connection's own coroutine then does the release.
                     c->sock.close(ignored);
                   });
}

// The answer to a request line or header block over the limit: 431 once the
// start line was read, 414 when the request line alone does not fit.
// `line_read` is the parser's word that it took the start line (it is then
// gone from `received`, which holds only what the parser left unread).
http::response<http::string_body> too_large_answer(bool line_read, std::string_view received) {
  const auto eol = received.find("\r\n");
  // A line end found beyond the limit counts as a line that does not fit. With 9,000 bytes of
  // target and no line end received this gives 414; with the start line already parsed, or its end
  // found at byte 30, it gives 431.
  const bool uri = !line_read && (eol == std::string_view::npos || eol > kMaxHeaderBytes);
  http::response<http::string_body> res{
      uri ? http::status::uri_too_long : http::status::request_header_fields_too_large, 11};
  res.body() = uri ? fmt::format("request line is longer than {} bytes", kMaxHeaderBytes)
                   : fmt::format("request header fields are larger than {} bytes", kMaxHeaderBytes);
  res.prepare_payload();
  // The rest of the refused request was not read, so the next bytes on this connection would not
  // be the start of a request.
  res.keep_alive(false);
  return res;
}

// HTTP/2 requires lower-case field names, while the router's names may have capitals. The cast to
// unsigned char is needed because tolower is undefined for negative values.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Collects one HTTP/2 request body, then routes it.
class H2Stream : public platform::http2::StreamHandler {
 public:
  H2Stream(platform::http2::StreamRef ref, StatusRequest req, RouteContext ctx)
      : ref_(std::move(ref)), req_(std::move(req)), ctx_(std::move(ctx)) {}
  void on_data(std::string_view chunk) override {
    // This cannot wrap below zero, because the append below never lets the body pass the limit.
    // With 10 bytes of room and a chunk of 25, 10 are kept and the body is marked truncated; later
    // chunks find a room of 0.
    size_t room = kMaxBodyBytes - req_.body.size();
    if (chunk.size() > room) req_.body_truncated = true;
    req_.body.append(chunk.substr(0, std::min(room, chunk.size())));
  }
  void on_end(platform::http2::Headers) override {
    // run() is static and gets its own stream reference, request and context, so the coroutine
    // does not depend on this handler staying alive while the route is worked on.
    asio::co_spawn(ref_.executor(), run(ref_, std::move(req_), std::move(ctx_)), asio::detached);
  }

 private:
  static rt::awaitable<void> run(platform::http2::StreamRef ref, StatusRequest req, RouteContext ctx) {
    auto routing = route(std::move(req), std::move(ctx));
    StatusResponse resp = co_await std::move(routing);
    platform::http2::Response out;
    out.status = resp.status;
    for (auto& [n, v] : resp.headers) out.headers.push_back({lower(n), std::move(v)});
    out.body = std::move(resp.body);
    ref.respond(std::move(out));
  }
  platform::http2::StreamRef ref_;
  StatusRequest req_;
  RouteContext ctx_;
};

}  // namespace

// State shared by the accept loop, the connections and the shutdown task. Each of these coroutines
// holds a shared_ptr to it, so it can outlive the StatusServer; the runtime is held by reference
// and must live longer still.
struct StatusServer::Serving : std::enable_shared_from_this<Serving> {
  Serving(rt::Runtime& rt, RouteContext c, rt::BroadcastSender<rt::Unit> stop)
      : runtime(rt), ctx(std::move(c)), acceptor(rt.context(0)), stop_tx(std::move(stop)) {}

  rt::Runtime& runtime;
  RouteContext ctx;
  tcp::acceptor acceptor;
  std::shared_ptr<platform::http2::Server> h2;
  std::atomic<size_t> next{0};

  std::mutex mu;
  std::set<std::shared_ptr<H1Conn>> conns;
  // Set once and never reset. `accepting` turns false later, when the accept loop has left and no
  // connection can be added any more.
  bool closing = false;
  bool accepting = true;
  rt::BroadcastSender<rt::Unit> stop_tx;  // tells the requests that run for long
  rt::OneshotSender<> drained_tx;
  rt::OneshotReceiver<> drained_rx;
  rt::OneshotSender<> ended_tx;
  rt::OneshotReceiver<> ended_rx;

  asio::io_context& pick() { return runtime.context(next.fetch_add(1) % runtime.size()); }

  // An empty set alone does not prove the drain is over, since the accept loop may be about to
  // insert a connection; hence the wait for `accepting` too. It is called after each change that
  // can be the last one needed: the loop's end and a connection's release.
  void check_drained() {
    std::lock_guard lk(mu);
    if (closing && !accepting && conns.empty()) drained_tx.send();
  }

  rt::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (true) {
      // The socket belongs to the context picked here, so the connection's work is spread over the
      // runtime although accepting stays on the acceptor's context.
      tcp::socket sock(pick());
      auto [ec] = co_await acceptor.async_accept(sock, asio::as_tuple(asio::use_awaitable));
      {
        std::lock_guard lk(mu);
        // Tested before the error: closing the acceptor makes the accept fail, and that failure
        // must end the loop, not start the pause. A socket accepted at that moment closes when it
        // goes out of scope.
        if (closing) break;
      }
      if (ec) {
        // These concern one peer that went away, so the next accept can follow at once. Other
        // errors, such as running out of descriptors, may repeat immediately and would make the
        // loop spin without the pause.
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
        NUSK_WARN(kTarget, "accept error, pause 1s: {}", ec.message());
        // An exception leaving the loop here would keep `accepting` true, and the HTTP/1.1 drain
        // could then end only by its bound.
        try {
          co_await ctx.time->sleep_for(std::chrono::seconds(1));
        } catch (const std::exception&) {
        }
        continue;
      }
      auto conn = std::make_shared<H1Conn>(std::move(sock));
      {
        std::lock_guard lk(mu);
        // A stop between the check above and this insert misses the connection in its list, but
        // serve_connection asks is_closing() before its first read and ends by itself.
        conns.insert(conn);
      }
      auto ex = conn->sock.get_executor();
      asio::co_spawn(ex, serve_connection(self, conn), asio::detached);
    }
    {
      std::lock_guard lk(mu);
      accepting = false;
    }
    check_drained();
  }

  // The lock is given up before check_drained(), which takes the same non-recursive mutex.
  void release(const std::shared_ptr<H1Conn>& conn) {
    {
      std::lock_guard lk(mu);
      conns.erase(conn);
    }
    check_drained();
  }

  bool is_closing() {
    std::lock_guard lk(mu);
    return closing;
  }

  static rt::awaitable<void> serve_connection(std::shared_ptr<Serving> self, std::shared_ptr<H1Conn> conn) {
    // Sniff the HTTP/2 client preface (the HTTP/2 server bounds the rest).
    bound_read(self->ctx.time, conn);
    std::string pre;
    char buf[64];
    // Reads on only while the bytes so far could still become the preface. An empty string is a
    // prefix too, so at least one read is tried; "PR" reads on, "GE" ends the loop.
    while (pre.size() < kPreface.size() && kPreface.starts_with(pre)) {
      if (self->is_closing()) break;
      // Asks for no more than the preface still lacks, so no HTTP/2 frame is consumed here and
      // `buf` is large enough.
      auto [ec, n] = co_await conn->sock.async_read_some(asio::buffer(buf, kPreface.size() - pre.size()),
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec) {
        self->release(conn);
        co_return;
      }
      pre.append(buf, n);
    }
    ++conn->reads;  // the sniff has ended
    if (pre == kPreface) {
      // The preface is already off the socket, so it is handed over with it. From here the HTTP/2
      // server's own drain covers this connection, and it leaves the HTTP/1.1 set.
      self->h2->adopt(std::move(conn->sock), std::move(pre));
      self->release(conn);
      co_return;
    }
    beast::flat_buffer buffer;
    // The sniffed bytes are the start of the first request, so they go into the parser's buffer
    // before anything else is read.
    auto dst = buffer.prepare(pre.size());
    std::memcpy(dst.data(), pre.data(), pre.size());
    buffer.commit(pre.size());
    while (true) {
      conn->idle = true;
      // A stop is not missed: either it is seen here, or its cancel is posted to this executor
      // afterwards and finds the read pending with `idle` set.
      if (self->is_closing()) break;
      // A parser takes one message, so each request gets a new one. `buffer` lives outside the
      // loop because it may already hold the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBodyBytes);
      parser.header_limit(kMaxHeaderBytes);
      bound_read(self->ctx.time, conn);
      auto [ec, n] =
          co_await http::async_read(conn->sock, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // Ends the read bound before routing, so that a long answer such as a CPU profile is not cut
      // off by it.
      ++conn->reads;
      conn->idle = false;
      if (ec == http::error::header_limit) {
        const auto data = buffer.cdata();
        // The start line handed to the message sets its target (never empty).
        const bool line_read = !parser.get().target().empty();
        auto res =
            too_large_answer(line_read, std::string_view(static_cast<const char*>(data.data()), data.size()));
        co_await http::async_write(conn->sock, res, asio::as_tuple(asio::use_awaitable));
        break;
      }
      // Unlike the HTTP/2 path, which cuts the body and marks it, an HTTP/1.1 body over the limit
      // is refused before routing.
      if (ec == http::error::body_limit) {
        http::response<http::string_body> res{http::status::payload_too_large, 11};
        res.body() = "request body is larger than " + std::to_string(kMaxBodyBytes) + " bytes";
        res.prepare_payload();
        res.keep_alive(false);
        co_await http::async_write(conn->sock, res, asio::as_tuple(asio::use_awaitable));
        break;
      }
      // A peer that closed, a cancel at the stop and a passed read bound all end here without an
      // answer.
      if (ec) break;
      auto& msg = parser.get();
      StatusRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      req.version = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
      for (const auto& f : msg)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = std::move(msg.body());
      const bool head = msg.method() == http::verb::head;
      const bool keep = msg.keep_alive();
      auto routing = route(std::move(req), self->ctx);
      StatusResponse resp = co_await std::move(routing);

      http::response<http::string_body> res{static_cast<http::status>(resp.status), 11};
      bool has_length = false;
      for (auto& [name, value] : resp.headers) {
        has_length = has_length || beast::iequals(name, "content-length");
        res.insert(name, value);
      }
      // The length is taken before the body is moved out. A HEAD request for a 120-byte answer
      // thus gets a length of 120 and no body.
      if (!has_length) res.content_length(resp.body.size());
      if (!head) res.body() = std::move(resp.body);
      // Asked again after the route has run, so a request that was in progress at the stop is
      // answered with a close and the loop ends.
      res.keep_alive(keep && !self->is_closing());
      auto [wec, wn] = co_await http::async_write(conn->sock, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    conn->sock.shutdown(tcp::socket::shutdown_both, ignored);
    conn->sock.close(ignored);
    self->release(conn);
  }

  // Starts the drain: no new connections, idle HTTP/1.1 connections close,
  // busy ones after their request, HTTP/2 ones after their streams.
  void begin_shutdown() {
    std::vector<std::shared_ptr<H1Conn>> open;
    {
      std::lock_guard lk(mu);
      closing = true;
      open.assign(conns.begin(), conns.end());
    }
    // The acceptor is used by the accept loop on this executor, so it is closed there; this also
    // completes the accept that is pending.
    asio::dispatch(acceptor.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->acceptor.close(ec);
    });
    for (auto& c : open)
      asio::post(c->sock.get_executor(), [c] {
        // Looked at when the handler runs, not when it is posted: a connection whose request has
        // arrived meanwhile is left to finish it. Cancelling only ends the read, and the coroutine
        // closes the socket itself.
        if (!c->idle) return;
        beast::error_code ec;
        c->sock.cancel(ec);
      });
    stop_tx.send(rt::Unit{});
    end_heap_renderers();
    h2->shutdown();
  }

  // The drain's bound has passed: the HTTP/1.1 connections still open close
  // (their requests end on the closed socket); nothing waits for them.
  void close_open_connections() {
    std::vector<std::shared_ptr<H1Conn>> open;
    {
      std::lock_guard lk(mu);
      open.assign(conns.begin(), conns.end());
    }
    if (!open.empty())
      NUSK_WARN(kTarget, "status server drain: {} connections still open after {}s, closing them",
                open.size(), kDrainTimeout.count());
    for (auto& c : open)
      asio::post(c->sock.get_executor(), [c] {
        beast::error_code ec;
        c->sock.close(ec);
      });
  }

  static rt::awaitable<void> serve(std::shared_ptr<Serving> self, rt::OneshotReceiver<> shutdown) {
    co_await shutdown.recv();
    NUSK_INFO(kTarget, "status server shutdown");
    self->begin_shutdown();
    rt::Sleep bound(self->ctx.time, kDrainTimeout);
    // Index 0 is the finished drain, index 1 the bound. Only the second forces connections closed.
    size_t which = co_await rt::select(rt::SelectOrder::InOrder, self->drained_rx, bound);
    if (which == 1) self->close_open_connections();
    // Bounded by the HTTP/2 server's own drain bound.
    co_await self->h2->wait();
    self->ended_tx.send();
  }
};

StatusServer::StatusServer(std::string profile_dir, StatusCoreHandle core, rt::Runtime& runtime,
                           rt::TimeRef time)
    : profile_dir_(std::move(profile_dir)),
      core_(std::move(core)),
      runtime_(runtime),
      time_(std::move(time)) {
  auto [tx, rx] = rt::oneshot();
  shutdown_tx_ = std::move(tx);
  shutdown_rx_ = std::move(rx);
}

// Does not wait for the drain. The coroutines keep the serving state alive, so the runtime has to
// outlast them.
StatusServer::~StatusServer() { stop(); }

Status StatusServer::start(const tcp::endpoint& addr) {
  if (serving_ || !shutdown_rx_) return make_error("the status server was started already");
  auto listener = platform::http2::listen_on(runtime_.context(0), addr);
  if (!listener) return std::unexpected(std::move(listener).error());
  return start(std::move(*listener));
}

Status StatusServer::start(tcp::acceptor listener) {
  if (serving_ || !shutdown_rx_) return make_error("the status server was started already");
  // One slot is enough, as the stop is the one message sent. The receiver is shared as const, and
  // each request that needs it clones it.
  auto [stop_tx, stop_rx] = rt::broadcast_channel<rt::Unit>(1);
  auto stopping = std::make_shared<const rt::BroadcastReceiver<rt::Unit>>(std::move(stop_rx));
  auto s = std::make_shared<Serving>(runtime_, RouteContext{profile_dir_, core_, time_, std::move(stopping)},
                                     std::move(stop_tx));
  beast::error_code ec;
  s->acceptor = std::move(listener);
  bound_ = s->acceptor.local_endpoint(ec);
  NUSK_INFO(kTarget, "StatusServer: start_serve");

  // The handler captures a copy of the context and not `s`: `s` owns the HTTP/2 server that keeps
  // the handler, and a pointer back would form a cycle that is never freed.
  RouteContext ctx = s->ctx;
  platform::http2::RequestHandler on_request =
      [ctx](platform::http2::StreamRef ref,
            platform::http2::Request& r) -> std::unique_ptr<platform::http2::StreamHandler> {
    StatusRequest req;
    req.method = r.method;
    req.target = r.path;
    req.version = "HTTP/2.0";
    for (auto& h : r.headers) req.headers.emplace_back(h.name, h.value);
    return std::make_unique<H2Stream>(std::move(ref), std::move(req), ctx);
  };
  platform::http2::ServerOptions h2_options;
  h2_options.time = time_;
  h2_options.drain_timeout = kDrainTimeout;
  s->h2 = platform::http2::Server::without_listener(runtime_.context(0), std::move(on_request), h2_options);
  auto [dtx, drx] = rt::oneshot();
  s->drained_tx = std::move(dtx);
  s->drained_rx = std::move(drx);
  auto [etx, erx] = rt::oneshot();
  s->ended_tx = std::move(etx);
  s->ended_rx = std::move(erx);
  // Everything in `s` must be set before the spawns below, because the coroutines may start at
  // once on a runtime thread and use the HTTP/2 server and the channels unchecked.
  serving_ = s;
  auto ex = runtime_.context(0).get_executor();
  asio::co_spawn(ex, s->accept_loop(), asio::detached);
  asio::co_spawn(ex, Serving::serve(s, std::move(shutdown_rx_)), asio::detached);
  return {};
}

void StatusServer::stop() {
  shutdown_tx_.send();  // fails harmlessly when serving has ended
  shutdown_rx_.close();
}

// The receiver is reached through serving_, so this object must stay alive until the wait
// completes.
rt::awaitable<void> StatusServer::wait() {
  if (!serving_) co_return;
  co_await serving_->ended_rx.recv();
}

}  // namespace nusk::status_server

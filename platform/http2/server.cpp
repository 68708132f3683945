#include "platform/http2/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <unordered_map>

#include "platform/http2/nv.hpp"
#include "platform/http2/session.hpp"
#include "platform/log/log.hpp"

namespace nusk::platform::http2 {

const Header* find_header(const Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (h.name == name) return &h;
  return nullptr;
}

// One accepted connection. Every member is touched only on the thread of its
// io_context.
class ServerConnection : public detail::SessionIo {
 public:
  ServerConnection(asio::ip::tcp::socket sock, std::weak_ptr<Server> server,
                   std::shared_ptr<const RequestHandler> handler, const ServerOptions& options,
                   std::shared_ptr<MemoryBudget> budget)
      : SessionIo(std::move(sock)),
        server_(std::move(server)),
        handler_(handler),
        options_(options),
        budget_(std::move(budget)) {}

  const std::shared_ptr<MemoryBudget>& budget() const { return budget_; }

  std::shared_ptr<ServerConnection> self() {
    return std::static_pointer_cast<ServerConnection>(shared_from_this());
  }

  void start(std::string preread = {});
  void respond(int32_t id, Response response);
  void reset(int32_t id, uint32_t error_code);
  void shutdown();

 private:
  struct Stream {
    Request request;
    Headers trailers;
    bool headers_done = false;
    bool request_ended = false;
    std::unique_ptr<StreamHandler> handler;
    bool responded = false;
    // Answered before the request ended: reset once the answer is out, so
    // that the rest of the body is not waited for and the stream's buffers
    // go at once.
    bool reset_after_answer = false;
    Response response;
    size_t body_off = 0;
  };

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t flags, void* user);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int on_data_chunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static ssize_t read_body(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* data_flags, nghttp2_data_source* source, void* user);
  static const nghttp2_session_callbacks* callbacks();

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void end_of_request(int32_t id, Stream& s);
  void on_closed() override;

  std::weak_ptr<Server> server_;
  std::shared_ptr<const RequestHandler> handler_;
  ServerOptions options_;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::shared_ptr<MemoryBudget> budget_;
  bool goaway_ = false;
};

const nghttp2_session_callbacks* ServerConnection::callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    auto* c =
        detail::make_callbacks(&on_begin_headers, &on_header, &on_frame_recv, &on_data_chunk, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, &on_frame_send);
    return c;
  }();
  return cbs;
}

void ServerConnection::start(std::string preread) {
  start_session(false, callbacks(), this, options_.initial_window_size, options_.connection_window_size,
                options_.max_concurrent_streams, preread);
}

int ServerConnection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (s && s->reset_after_answer && !s->request_ended)
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

int ServerConnection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<ServerConnection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_unique<Stream>();
  nghttp2_session_set_stream_user_data(self->session_, frame->hd.stream_id, s.get());
  self->streams_.emplace(frame->hd.stream_id, std::move(s));
  return 0;
}

int ServerConnection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                                size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s) return 0;
  auto n = detail::as_view(name, namelen);
  auto v = detail::as_view(value, valuelen);
  if (s->headers_done) {
    s->trailers.push_back({std::string(n), std::string(v)});
    return 0;
  }
  if (!n.empty() && n[0] == ':') {
    if (n == ":path")
      s->request.path = v;
    else if (n == ":method")
      s->request.method = v;
    else if (n == ":authority")
      s->request.authority = v;
    else if (n == ":scheme")
      s->request.scheme = v;
    return 0;
  }
  s->request.headers.push_back({std::string(n), std::string(v)});
  return 0;
}

void ServerConnection::end_of_request(int32_t, Stream& s) {
  if (s.handler) {
    auto trailers = std::move(s.trailers);
    s.handler->on_end(std::move(trailers));
  }
}

int ServerConnection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<ServerConnection*>(user);
  const int32_t id = frame->hd.stream_id;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (!s) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->request_ended = true;
  if (frame->hd.type == NGHTTP2_HEADERS && !s->headers_done) {
    s->headers_done = true;
    s->handler = (*self->handler_)(StreamRef(self->self(), id), s->request);
    // The handler may have answered and the stream may be gone already.
    s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
    if (!s) return 0;
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) self->end_of_request(id, *s);
  return 0;
}

int ServerConnection::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                                    size_t len, void*) {
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (s && s->handler) s->handler->on_data(detail::as_view(data, len));
  return 0;
}

int ServerConnection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* self = static_cast<ServerConnection*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto s = std::move(it->second);
  self->streams_.erase(it);
  if (s->handler) s->handler->on_close(error_code);
  return 0;
}

ssize_t ServerConnection::read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                                    uint32_t* data_flags, nghttp2_data_source*, void*) {
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::string& body = s->response.body;
  size_t n = std::min(length, body.size() - s->body_off);
  if (n) std::memcpy(buf, body.data() + s->body_off, n);
  s->body_off += n;
  if (s->body_off == body.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    if (s->response.has_trailers) {
      // Trailers submitted from here follow this last DATA frame.
      *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::vector<nghttp2_nv> nva;
      nva.reserve(s->response.trailers.size());
      detail::append_nv(nva, s->response.trailers);
      nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
    }
  }
  return static_cast<ssize_t>(n);
}

void ServerConnection::respond(int32_t id, Response response) {
  if (closed()) return;
  Stream* s = find(id);
  if (!s || s->responded) return;
  s->responded = true;
  s->reset_after_answer = !s->request_ended;
  s->response = std::move(response);
  Response& r = s->response;
  const std::string status = std::to_string(r.status);
  std::vector<nghttp2_nv> nva;
  nva.reserve(r.headers.size() + 1);
  nva.push_back(detail::make_nv(":status", status));
  detail::append_nv(nva, r.headers);
  int rv;
  if (r.body.empty() && !r.has_trailers) {
    rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
  } else {
    nghttp2_data_provider prd{};
    prd.read_callback = &read_body;
    rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), &prd);
  }
  if (rv != 0) {
    NUSK_WARN(kTarget, "submit response on stream {}: {}", id, nghttp2_strerror(rv));
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
  // The request body may still be arriving: it is read and discarded.
  schedule_flush();
}

void ServerConnection::reset(int32_t id, uint32_t error_code) {
  if (closed() || !find(id)) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error_code);
  flush();
}

void ServerConnection::shutdown() {
  if (closed() || goaway_) return;
  goaway_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  flush();
}

void ServerConnection::on_closed() {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams)
    if (s->handler) s->handler->on_close(NGHTTP2_CANCEL);
  streams.clear();
  if (auto server = server_.lock()) server->connection_closed(self());
}

// ---- StreamRef

asio::io_context::executor_type StreamRef::executor() const { return conn_->executor(); }

const std::shared_ptr<MemoryBudget>& StreamRef::budget() const { return conn_->budget(); }

void StreamRef::respond(Response response) const {
  if (!conn_) return;
  asio::dispatch(conn_->executor(), [conn = conn_, id = id_, r = std::move(response)]() mutable {
    conn->respond(id, std::move(r));
  });
}

void StreamRef::reset(uint32_t error_code) const {
  if (!conn_) return;
  asio::dispatch(conn_->executor(), [conn = conn_, id = id_, error_code] { conn->reset(id, error_code); });
}

// ---- Server

Server::Server(asio::io_context& ctx, ContextPicker picker, RequestHandler handler, ServerOptions options)
    : ctx_(ctx),
      picker_(std::move(picker)),
      handler_(std::make_shared<const RequestHandler>(std::move(handler))),
      options_(options),
      acceptor_(ctx),
      done_(ctx, asio::steady_timer::time_point::max()),
      budget_(std::make_shared<MemoryBudget>(options.request_memory_budget)) {}

Server::~Server() = default;

Result<std::shared_ptr<Server>> Server::bind(asio::io_context& ctx, const asio::ip::tcp::endpoint& endpoint,
                                             ContextPicker picker, RequestHandler handler,
                                             ServerOptions options) {
  auto server = std::make_shared<Server>(ctx, std::move(picker), std::move(handler), options);
  boost::system::error_code ec;
  auto& a = server->acceptor_;
  auto fail = [&](std::string_view what) {
    return make_error(
        fmt::format("{} {}:{}: {}", what, endpoint.address().to_string(), endpoint.port(), ec.message()));
  };
  if (a.open(endpoint.protocol(), ec)) return fail("open socket for");
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(endpoint, ec)) return fail("bind");
  if (a.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen on");
  server->local_ = a.local_endpoint(ec);
  return server;
}

std::shared_ptr<Server> Server::without_listener(asio::io_context& ctx, RequestHandler handler,
                                                ServerOptions options) {
  ContextPicker picker = [&ctx]() -> asio::io_context& { return ctx; };
  return std::make_shared<Server>(ctx, std::move(picker), std::move(handler), options);
}

void Server::adopt(asio::ip::tcp::socket sock, std::string preread) {
  if (options_.tcp_nodelay) {
    boost::system::error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  auto conn = std::make_shared<ServerConnection>(std::move(sock), weak_from_this(), handler_, options_, budget_);
  {
    std::lock_guard lk(mu_);
    if (shutting_down_) return;  // the socket closes with conn
    conns_.insert(conn);
  }
  asio::post(conn->executor(), [conn, p = std::move(preread)]() mutable { conn->start(std::move(p)); });
}

void Server::start() {
  asio::dispatch(ctx_, [self = shared_from_this()] { self->accept_next(); });
}

void Server::accept_next() {
  asio::io_context& target = picker_();
  acceptor_.async_accept(
      target, [self = shared_from_this()](boost::system::error_code ec, asio::ip::tcp::socket sock) {
        if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
        if (ec) {
          NUSK_WARN(kTarget, "accept: {}", ec.message());
          self->accept_next();
          return;
        }
        if (self->options_.tcp_nodelay) {
          boost::system::error_code ignored;
          sock.set_option(asio::ip::tcp::no_delay(true), ignored);
        }
        auto conn = std::make_shared<ServerConnection>(std::move(sock), self, self->handler_, self->options_,
                                                       self->budget_);
        bool refuse;
        {
          std::lock_guard lk(self->mu_);
          refuse = self->shutting_down_;
          if (!refuse) self->conns_.insert(conn);
        }
        if (!refuse) asio::post(conn->executor(), [conn] { conn->start(); });
        self->accept_next();
      });
}

void Server::shutdown() {
  std::vector<std::shared_ptr<ServerConnection>> conns;
  {
    std::lock_guard lk(mu_);
    if (shutting_down_) return;
    shutting_down_ = true;
    conns.assign(conns_.begin(), conns_.end());
  }
  asio::dispatch(ctx_, [self = shared_from_this()] {
    boost::system::error_code ec;
    self->acceptor_.close(ec);
    self->maybe_done();
  });
  for (auto& c : conns) asio::post(c->executor(), [c] { c->shutdown(); });
}

void Server::connection_closed(const std::shared_ptr<ServerConnection>& conn) {
  bool last;
  {
    std::lock_guard lk(mu_);
    conns_.erase(conn);
    last = shutting_down_ && conns_.empty();
  }
  if (last) asio::post(ctx_, [self = shared_from_this()] { self->maybe_done(); });
}

void Server::maybe_done() {
  std::lock_guard lk(mu_);
  if (shutting_down_ && conns_.empty() && !done_flag_) {
    done_flag_ = true;
    done_.cancel();
  }
}

asio::awaitable<void> Server::wait_here() {
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (done_flag_) co_return;
    }
    co_await done_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> Server::wait() {
  auto self = shared_from_this();
  auto fn = [self]() -> asio::awaitable<void> { co_await self->wait_here(); };
  co_await asio::co_spawn(ctx_, fn, asio::use_awaitable);
}

}  // namespace nusk::platform::http2

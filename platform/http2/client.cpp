/*
 * Runs the client end of HTTP/2 connections on top of nghttp2. connect() resolves, dials and
 * starts a connection, whose open() submits a request and registers a stream in streams_. Body
 * bytes go from write() into the stream's buffer, and nghttp2 pulls them out through read_body;
 * responses come back through the static callbacks, which fill the stream's fields and wake its
 * reader with notify(). A timer chain checks liveness with PINGs. When the connection closes,
 * on_closed() ends the streams still registered with the text in failure_.
 */
#include "platform/http2/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <utility>

#include "platform/http2/nv.hpp"
#include "platform/log/log.hpp"

namespace nusk::platform::http2 {

// ---- ClientStream

ClientStream::ClientStream(asio::io_context::executor_type ex)
    : signal_(ex, asio::steady_timer::time_point::max()) {}

// The flag keeps a wake-up that comes while nobody waits, since cancelling an idle timer leaves no
// trace. Several calls before the next wait() merge into one wake-up, so a reader must look at all
// the fields after it.
void ClientStream::notify() {
  pending_ = true;
  signal_.cancel();
}

asio::awaitable<void> ClientStream::wait() {
  while (!pending_) co_await signal_.async_wait(asio::as_tuple(asio::use_awaitable));
  // Cleared only on the way out, so a change made after this point makes the next wait() return at
  // once.
  pending_ = false;
}

void ClientStream::write(std::string_view data, bool end) {
  if (closed || out_end_) return;
  // The buffer is emptied only once read_body has taken all of it. With 10 bytes queued and 4
  // sent, out_off_ stays 4 and the new data goes behind the remaining 6.
  if (out_off_ == out_.size()) {
    out_.clear();
    out_off_ = 0;
  }
  out_.append(data);
  out_end_ = end;
  if (auto c = conn_.lock()) c->resume(*this);
}

void ClientStream::reset(uint32_t code) {
  if (closed) return;
  if (auto c = conn_.lock()) c->reset_stream(*this, code);
}

// ---- ClientConnection

ClientConnection::ClientConnection(asio::ip::tcp::socket sock, const ClientOptions& options)
    : SessionIo(std::move(sock)), options_(options) {
  // The PING code uses options_.time without a null check and relies on this default.
  if (!options_.time) options_.time = rt::TimeSource::system();
}

const nghttp2_session_callbacks* ClientConnection::callbacks() {
  // Built on the first call and shared by all connections; the callbacks find their connection
  // through the user pointer given to start_session.
  static nghttp2_session_callbacks* cbs =
      detail::make_callbacks(&on_begin_headers, &on_header, &on_frame_recv, &on_data_chunk, &on_stream_close);
  return cbs;
}

void ClientConnection::start() {
  start_session(true, callbacks(), this, options_.initial_window_size, options_.connection_window_size);
  if (options_.ping_interval.count() > 0 && !closed())
    arm_ping(options_.time->mono_now() + options_.ping_interval);
}

// Called only from start() and from the timer's own handler, so no earlier wait is pending when
// ping_cancel_ is replaced.
void ClientConnection::arm_ping(rt::MonoTime at) {
  // The signal lives with the wait that is connected to it.
  auto sig = std::make_shared<asio::cancellation_signal>();
  ping_cancel_ = sig;
  // A weak pointer, so that a pending wait does not keep an abandoned connection alive.
  std::weak_ptr<ClientConnection> weak = std::static_pointer_cast<ClientConnection>(shared_from_this());
  options_.time->wait_until(at, executor(), sig->slot(), [weak, sig](rt::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_ping_timer();
  });
}

void ClientConnection::on_ping_timer() {
  if (closed()) return;
  const rt::MonoTime now = options_.time->mono_now();
  if (ping_outstanding_) {
    // The reason has to be in place before close(), because on_closed() copies failure_ into the
    // open streams and puts in a general text only when it is empty.
    failure_ = fmt::format("connection lost: no PING ack within {} ms", options_.ping_timeout.count());
    NUSK_WARN(kTarget, "{}", failure_);
    close();
    return;
  }
  // After an ack the next PING is due one interval after it.
  if (ping_acked_at_ != rt::MonoTime{} && ping_acked_at_ + options_.ping_interval > now) {
    // With interval and timeout both 10 s, a PING sent at 10 s and acked at 10.3 s is checked at
    // 20 s, and the next is put off to 20.3 s. With 1 s and 2 s, a PING sent at 1 s and acked at
    // 1.1 s is checked at 3 s, when the next is already due and goes out at once.
    arm_ping(ping_acked_at_ + options_.ping_interval);
    return;
  }
  int rv = nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
  if (rv != 0) {
    failure_ = fmt::format("cannot send PING: {}", nghttp2_strerror(rv));
    close();
    return;
  }
  ping_outstanding_ = true;
  flush();
  // The same timer now stands for the ack's deadline; an ack does not cut it short but only clears
  // ping_outstanding_.
  if (!closed()) arm_ping(now + options_.ping_timeout);
}

Result<std::shared_ptr<ClientStream>> ClientConnection::open(const std::string& method,
                                                             const std::string& scheme,
                                                             const std::string& authority,
                                                             const std::string& path,
                                                             const Headers& headers) {
  if (!usable()) return make_error(failure_.empty() ? "connection closed" : failure_);
  auto s = std::make_shared<ClientStream>(executor());
  std::vector<nghttp2_nv> nva;
  nva.reserve(headers.size() + 4);
  // HTTP/2 requires the pseudo-header fields to come before the regular ones.
  nva.push_back(detail::make_nv(":method", method));
  nva.push_back(detail::make_nv(":scheme", scheme));
  nva.push_back(detail::make_nv(":authority", authority));
  nva.push_back(detail::make_nv(":path", path));
  detail::append_nv(nva, headers);
  nghttp2_data_provider prd{};
  prd.read_callback = &read_body;
  // nghttp2 keeps the raw stream pointer as user data for the callbacks; the shared pointer put in
  // streams_ below keeps the object alive until on_stream_close or on_closed.
  int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, s.get());
  if (id < 0) return make_error(fmt::format("cannot open stream: {}", nghttp2_strerror(id)));
  s->id_ = id;
  s->conn_ = std::static_pointer_cast<ClientConnection>(shared_from_this());
  streams_.emplace(id, s);
  // No body has been written yet, so a read_body call made now defers the stream until write()
  // resumes it.
  flush();
  return s;
}

void ClientConnection::resume(ClientStream& s) {
  if (closed() || s.closed) return;
  if (s.deferred_) {
    s.deferred_ = false;
    nghttp2_session_resume_data(session_, s.id_);
  }
  flush();
}

void ClientConnection::reset_stream(ClientStream& s, uint32_t code) {
  if (closed() || s.closed) return;
  // The stream is not marked closed here; on_stream_close does that when nghttp2 reports it gone.
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id_, code);
  flush();
}

void ClientConnection::shutdown() {
  if (closed()) return;
  failure_ = "connection shut down";
  close();
}

int ClientConnection::on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*) { return 0; }

int ClientConnection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                                size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = static_cast<ClientStream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s) return 0;
  auto n = detail::as_view(name, namelen);
  auto v = detail::as_view(value, valuelen);
  // The fields of a block arrive before on_frame_recv sees its frame, so those of the response
  // itself still find this flag unset. Once it is set, later fields are trailers.
  if (!s->headers_received) {
    if (n == ":status") {
      int st = 0;
      // Builds the number digit by digit: "404" gives 4, 40, 404.
      for (char ch : v) st = st * 10 + (ch - '0');
      s->status = st;
      return 0;
    }
    s->headers.push_back({std::string(n), std::string(v)});
  } else {
    s->trailers.push_back({std::string(n), std::string(v)});
  }
  return 0;
}

int ClientConnection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<ClientConnection*>(user);
  if (frame->hd.type == NGHTTP2_PING) {
    if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && self->ping_outstanding_) {
      self->ping_outstanding_ = false;
      self->ping_acked_at_ = self->options_.time->mono_now();
    }
    return 0;
  }
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    // Only new streams are refused from here on; those already open carry on and can still finish.
    self->goaway_received_ = true;
    if (self->failure_.empty()) self->failure_ = "connection closed by peer (GOAWAY)";
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* s = static_cast<ClientStream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (!s->headers_received && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
      // Informational (1xx) responses are skipped.
      if (s->status >= 200)
        s->headers_received = true;
      else
        s->headers.clear();
    } else if (s->headers_received) {
      s->trailers_received = true;
    }
  }
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->remote_ended = true;
  s->notify();
  return 0;
}

int ClientConnection::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                                    size_t len, void*) {
  auto* s = static_cast<ClientStream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (!s) return 0;
  s->data.append(reinterpret_cast<const char*>(data), len);
  s->notify();
  return 0;
}

int ClientConnection::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user) {
  auto* self = static_cast<ClientConnection*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  // Holds the stream past the erase, which may drop the last other reference.
  auto s = std::move(it->second);
  self->streams_.erase(it);
  s->closed = true;
  s->error_code = error_code;
  // A close without an error code still counts as abnormal if END_STREAM never came, since the
  // response may be cut short.
  if (error_code != NGHTTP2_NO_ERROR || !s->remote_ended)
    s->error = fmt::format("stream reset: {}", nghttp2_http2_strerror(error_code));
  s->notify();
  return 0;
}

ssize_t ClientConnection::read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                                    uint32_t* data_flags, nghttp2_data_source*, void*) {
  auto* s = static_cast<ClientStream*>(nghttp2_session_get_stream_user_data(session, stream_id));
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  // With 50,000 bytes queued and a length of 16,384 each time, the calls return three full pieces
  // and then 848.
  size_t n = std::min(length, s->out_.size() - s->out_off_);
  if (n) std::memcpy(buf, s->out_.data() + s->out_off_, n);
  s->out_off_ += n;
  if (s->out_off_ == s->out_.size()) {
    if (s->out_end_) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      // Tells resume() that nghttp2 has stopped asking for this stream's body and must be told
      // when there is more. An ended body never gets here: it sets EOF, even with zero bytes.
      s->deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

void ClientConnection::on_closed() {
  if (auto sig = std::exchange(ping_cancel_, nullptr)) sig->emit(asio::cancellation_type::all);
  if (failure_.empty()) failure_ = "connection closed";
  // Moved out first, so that streams_ is already empty while the streams are being ended.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->closed = true;
    s->error_code = NGHTTP2_CANCEL;
    s->error = failure_;
    s->connection_lost = true;
    s->notify();
  }
}

// ---- connect

asio::awaitable<Result<std::shared_ptr<ClientConnection>>> connect(asio::io_context& ctx, std::string host,
                                                                   uint16_t port, ClientOptions options) {
  struct Attempt {
    explicit Attempt(asio::io_context& c) : resolver(c), sock(c), timer(c) {}
    asio::ip::tcp::resolver resolver;
    asio::ip::tcp::socket sock;
    asio::steady_timer timer;
    bool timed_out = false;
  };
  // Shared with the timer's handler, which can run after this coroutine has returned.
  auto a = std::make_shared<Attempt>(ctx);
  a->timer.expires_after(options.connect_timeout);
  a->timer.async_wait([a](boost::system::error_code ec) {
    if (ec) return;
    a->timed_out = true;
    a->resolver.cancel();
    boost::system::error_code ignored;
    a->sock.close(ignored);
  });
  const std::string where = fmt::format("{}:{}", host, port);
  auto [rec, results] =
      co_await a->resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  if (rec) {
    a->timer.cancel();
    // Checked before the error, because a time-out shows up here as a cancelled lookup.
    if (a->timed_out) co_return make_error(fmt::format("connect to {}: timed out", where));
    co_return make_error(fmt::format("resolve {}: {}", where, rec.message()));
  }
  // The lookup may succeed just as the timer fires. Connecting then would open the closed socket
  // again with no time limit left.
  if (!a->timed_out) {
    auto [cec, ep] = co_await asio::async_connect(a->sock, results, asio::as_tuple(asio::use_awaitable));
    a->timer.cancel();
    if (a->timed_out) co_return make_error(fmt::format("connect to {}: timed out", where));
    if (cec) co_return make_error(fmt::format("connect to {}: {}", where, cec.message()));
  } else {
    co_return make_error(fmt::format("connect to {}: timed out", where));
  }
  if (options.tcp_nodelay) {
    boost::system::error_code ignored;
    a->sock.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  // The socket moves out of the attempt, so a timer handler already queued closes only the emptied
  // one.
  auto conn = std::make_shared<ClientConnection>(std::move(a->sock), options);
  // Kept out of the constructor because arm_ping() needs shared_from_this(), which works only once
  // a shared_ptr owns the object.
  conn->start();
  NUSK_DEBUG(kTarget, "connected to {}", where);
  co_return conn;
}

}  // namespace nusk::platform::http2

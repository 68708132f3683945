#include "platform/http2/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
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
  // Sends GOAWAY; the open streams finish. Before start() it is sent once
  // the session is started.
  void shutdown();
  // Closes the connection now; its open streams end with it.
  void force_close();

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
    // What the header list being received decodes to, and whether it went
    // over the bound (its fields are then dropped).
    size_t header_list_bytes = 0;
    bool header_list_over = false;
  };

  static int on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user);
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
  // Answers a stream whose header list went over the bound.
  void refuse_header_list(int32_t id);
  void send_goaway();
  void on_closed() override;
  bool inspect(std::string_view bytes) override;
  bool refuse_header(std::string text);
  std::string refusal() override;

  std::weak_ptr<Server> server_;
  std::shared_ptr<const RequestHandler> handler_;
  ServerOptions options_;
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams_;
  std::shared_ptr<MemoryBudget> budget_;
  bool goaway_ = false;
  bool settings_received_ = false;
  size_t header_block_bytes_ = 0;  // of the header block being received
  // The stream of the header block refused (refuse_code_ set).
  int32_t refused_stream_ = 0;

  // The lengths in header blocks, read off the wire before the session
  // decodes them: a header field longer than nghttp2 decodes would otherwise
  // end the connection with COMPRESSION_ERROR, which tells the peer nothing
  // of the limit it passed.
  struct Scan {
    enum class Hpack { Rep, IntCont, StrStart, StrLenCont, StrBytes };
    size_t preface_left = 24;
    uint8_t head[9];
    size_t head_have = 0;
    int32_t stream = 0;  // of the current frame
    size_t payload_left = 0;
    bool in_block = false;  // the payload is HPACK (HEADERS, CONTINUATION)
    size_t skip_front = 0;  // pad length byte, priority fields
    bool read_pad = false;
    size_t pad = 0;  // padding at the payload's end
    Hpack st = Hpack::Rep;
    int strings_left = 0;  // string literals of the current representation
    uint64_t len = 0;
    int shift = 0;

    size_t take_head(std::string_view bytes, size_t i);
    size_t pass_over(std::string_view bytes, size_t i);
    bool take_hpack_octet(uint8_t b, size_t limit);
  } scan_;
};

const nghttp2_session_callbacks* ServerConnection::callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    auto* c = detail::make_callbacks(&on_begin_headers, &on_header, &on_frame_recv, &on_data_chunk,
                                     &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, &on_frame_send);
    nghttp2_session_callbacks_set_on_begin_frame_callback(c, &on_begin_frame);
    return c;
  }();
  return cbs;
}

void ServerConnection::start(std::string preread) {
  // Closed before it started (a drain past its bound): nothing to serve.
  if (closed()) return;
  // The handshake bound; the wait holds the connection only weakly, so that
  // a closed connection goes at once.
  const auto& time = options_.time ? options_.time : rt::TimeSource::system();
  std::weak_ptr<ServerConnection> weak = self();
  time->wait_until(time->mono_now() + options_.handshake_timeout, executor(), {},
                   [weak](boost::system::error_code ec) {
                     auto conn = weak.lock();
                     if (ec || !conn || conn->closed() || conn->settings_received_) return;
                     NUSK_DEBUG(kTarget, "no connection preface and SETTINGS within the bound: closing");
                     conn->close();
                   });
  set_linger(time, options_.refused_linger);
  start_session(false, callbacks(), this, options_.initial_window_size, options_.connection_window_size,
                options_.max_concurrent_streams, preread,
                static_cast<uint32_t>(std::min<size_t>(options_.max_header_list, UINT32_MAX)));
  // The server's shutdown came first: the GOAWAY it asked for goes now.
  if (goaway_ && !closed()) send_goaway();
}

int ServerConnection::on_begin_frame(nghttp2_session*, const nghttp2_frame_hd* hd, void* user) {
  auto* self = static_cast<ServerConnection*>(user);
  if (hd->type == NGHTTP2_HEADERS)
    self->header_block_bytes_ = hd->length;
  else if (hd->type == NGHTTP2_CONTINUATION)
    self->header_block_bytes_ += hd->length;
  else
    return 0;
  if (self->header_block_bytes_ <= self->options_.max_header_block) return 0;
  self->refused_stream_ = hd->stream_id;
  self->refuse_code_ = kEnhanceYourCalm;
  self->refuse_text_ = fmt::format("header block larger than {} bytes", self->options_.max_header_block);
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

int ServerConnection::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (s && s->reset_after_answer && !s->request_ended)
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

int ServerConnection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<ServerConnection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    // The trailers: a header list of their own.
    if (auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id)))
      s->header_list_bytes = 0;
    return 0;
  }
  auto s = std::make_unique<Stream>();
  nghttp2_session_set_stream_user_data(self->session_, frame->hd.stream_id, s.get());
  self->streams_.emplace(frame->hd.stream_id, std::move(s));
  return 0;
}

int ServerConnection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                                size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<ServerConnection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
  if (!s || s->header_list_over) return 0;
  s->header_list_bytes += namelen + valuelen + 32;
  if (s->header_list_bytes > self->options_.max_header_list) {
    // What was kept of the list goes now; the rest is decoded and dropped.
    s->header_list_over = true;
    if (s->headers_done)
      Headers().swap(s->trailers);
    else
      s->request = Request();
    return 0;
  }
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
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK))
    self->settings_received_ = true;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto* s = static_cast<Stream*>(nghttp2_session_get_stream_user_data(session, id));
  if (!s) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->request_ended = true;
  if (frame->hd.type == NGHTTP2_HEADERS && s->header_list_over) {
    s->headers_done = true;
    self->refuse_header_list(id);
    return 0;
  }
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

void ServerConnection::refuse_header_list(int32_t id) {
  Stream* s = find(id);
  const std::string why = fmt::format("header list larger than {} bytes", options_.max_header_list);
  NUSK_DEBUG(kTarget, "stream {} refused: {}", id, why);
  Headers answer = options_.refused_answer ? options_.refused_answer(why) : Headers{};
  int status = 0;
  if (!answer.empty() && answer.front().name == ":status") {
    const std::string& v = answer.front().value;
    std::from_chars(v.data(), v.data() + v.size(), status);
  }
  // Trailers over the bound after an answer, or no answer to give: the
  // stream is reset.
  if (s->responded || status == 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, kEnhanceYourCalm);
    schedule_flush();
    return;
  }
  Response r;
  r.status = status;
  r.headers.assign(std::make_move_iterator(answer.begin() + 1), std::make_move_iterator(answer.end()));
  respond(id, std::move(r));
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
  // The start and the shutdown are posted from different threads, and the
  // shutdown may run first: the session does not exist yet, and start()
  // sends the GOAWAY once it does.
  if (!session_) return;
  send_goaway();
}

void ServerConnection::send_goaway() {
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  flush();
}

bool ServerConnection::refuse_header(std::string text) {
  refused_stream_ = scan_.stream;
  refuse_code_ = kEnhanceYourCalm;
  refuse_text_ = std::move(text);
  return false;
}

namespace {

// A header block of literal fields without indexing, names and values
// plain: it neither reads nor changes the compression state, which the
// session can no longer keep.
std::string plain_header_block(const Headers& headers) {
  std::string out;
  auto put_int = [&out](size_t v) {  // 7-bit prefix, no Huffman
    if (v < 127) {
      out.push_back(static_cast<char>(v));
      return;
    }
    out.push_back(static_cast<char>(127));
    for (v -= 127; v >= 128; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    out.push_back(static_cast<char>(v));
  };
  for (const Header& h : headers) {
    out.push_back(0);
    put_int(h.name.size());
    out += h.name;
    put_int(h.value.size());
    out += h.value;
  }
  return out;
}

}  // namespace

std::string ServerConnection::refusal() {
  int32_t last = nghttp2_session_get_last_proc_stream_id(session_);
  std::string out;
  // The request whose header block it was is answered: its client learns
  // why, and counts the stream as processed (not to be tried again
  // elsewhere). A block after the request's (trailers) is not: the stream
  // may have been answered already.
  bool request = false;
  if (const Stream* s = find(refused_stream_))
    request = !s->headers_done;
  else
    request = refused_stream_ > last && (refused_stream_ & 1) == 1;
  if (request && options_.refused_answer) {
    Headers answer = options_.refused_answer(refuse_text_);
    std::string block = plain_header_block(answer);
    // Within the smallest frame size a peer may announce.
    if (!answer.empty() && block.size() <= 16384) {
      out = raw_frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, refused_stream_,
                      block);
      last = std::max(last, refused_stream_);
    }
  }
  return out + goaway_frame(last, refuse_code_, refuse_text_);
}

// Takes the octets of a frame head; a whole head starts the frame's payload.
size_t ServerConnection::Scan::take_head(std::string_view bytes, size_t i) {
  if (head_have == 0 && bytes.size() - i >= sizeof head) {
    // A whole frame head in this read (nearly always): taken at once.
    std::memcpy(head, bytes.data() + i, sizeof head);
    i += sizeof head;
  } else {
    head[head_have++] = static_cast<uint8_t>(bytes[i++]);
    if (head_have < sizeof head) return i;
    head_have = 0;
  }
  payload_left = (size_t(head[0]) << 16) | (size_t(head[1]) << 8) | head[2];
  stream = static_cast<int32_t>(
      ((uint32_t(head[5]) << 24) | (uint32_t(head[6]) << 16) | (uint32_t(head[7]) << 8) | head[8]) &
      0x7fffffffu);
  const uint8_t type = head[3], flags = head[4];
  in_block = type == NGHTTP2_HEADERS || type == NGHTTP2_CONTINUATION;
  read_pad = type == NGHTTP2_HEADERS && (flags & NGHTTP2_FLAG_PADDED);
  skip_front = type == NGHTTP2_HEADERS && (flags & NGHTTP2_FLAG_PRIORITY) ? 5 : 0;
  pad = 0;
  if (type == NGHTTP2_HEADERS) {
    st = Hpack::Rep;
    strings_left = 0;
  }
  return i;
}

// Passes over the payload octets that need no look one by one: a payload
// outside a header block, the pad length, the priority fields, the padding,
// the octets of a string literal. Returns `i` when the next octet is one of
// HPACK's own.
size_t ServerConnection::Scan::pass_over(std::string_view bytes, size_t i) {
  const size_t avail = bytes.size() - i;
  size_t k = 0;
  if (!in_block) {
    k = std::min(payload_left, avail);
  } else if (read_pad) {
    read_pad = false;
    pad = static_cast<uint8_t>(bytes[i]);
    k = 1;
  } else if (skip_front) {
    k = std::min({skip_front, payload_left, avail});
    skip_front -= k;
  } else if (payload_left <= pad) {  // the padding: no HPACK in it
    k = std::min(payload_left, avail);
  } else if (st == Hpack::StrBytes) {
    k = std::min({size_t(len), payload_left - pad, avail});
    len -= k;
    if (len == 0) st = --strings_left > 0 ? Hpack::StrStart : Hpack::Rep;
  }
  payload_left -= k;
  return i + k;
}

// One octet of a header representation; false when it gives a string
// length over `limit`.
bool ServerConnection::Scan::take_hpack_octet(uint8_t b, size_t limit) {
  switch (st) {
    case Hpack::Rep: {
      // Indexed (7-bit index), literal with indexing (6), table size
      // update (5), literal without or never indexed (4).
      int bits = (b & 0x80) ? 7 : (b & 0x40) ? 6 : (b & 0x20) ? 5 : 4;
      const uint8_t mask = uint8_t((1u << bits) - 1);
      const bool literal = !(b & 0x80) && (bits != 5);
      strings_left = literal ? ((b & mask) == 0 ? 2 : 1) : 0;
      if ((b & mask) == mask && !(literal && (b & mask) == 0)) {
        st = Hpack::IntCont;
      } else {
        st = strings_left ? Hpack::StrStart : Hpack::Rep;
      }
      break;
    }
    case Hpack::IntCont:
      if (!(b & 0x80)) st = strings_left ? Hpack::StrStart : Hpack::Rep;
      break;
    case Hpack::StrStart:
      len = b & 0x7f;
      shift = 0;
      if (len == 0x7f) {
        st = Hpack::StrLenCont;
      } else if (len > 0) {
        st = Hpack::StrBytes;
      } else {
        st = --strings_left > 0 ? Hpack::StrStart : Hpack::Rep;
      }
      break;
    case Hpack::StrLenCont:
      len += uint64_t(b & 0x7f) << shift;
      shift += 7;
      if (len > limit || shift > 28) return false;
      if (!(b & 0x80)) st = Hpack::StrBytes;
      break;
    case Hpack::StrBytes:
      break;
  }
  return true;
}

bool ServerConnection::inspect(std::string_view bytes) {
  Scan& c = scan_;
  const size_t limit = options_.max_header_block;
  size_t i = 0;
  if (c.preface_left) {
    const size_t k = std::min(c.preface_left, bytes.size());
    c.preface_left -= k;
    i = k;
  }
  while (i < bytes.size()) {
    if (c.payload_left == 0) {
      i = c.take_head(bytes, i);
      continue;
    }
    if (size_t next = c.pass_over(bytes, i); next != i) {
      i = next;
      continue;
    }
    --c.payload_left;
    if (!c.take_hpack_octet(static_cast<uint8_t>(bytes[i++]), limit))
      return refuse_header(fmt::format("header field larger than {} bytes", limit));
  }
  return true;
}

void ServerConnection::force_close() {
  if (closed()) return;
  if (!session_) {  // not started yet: there is no session to end
    close();
    return;
  }
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  abort(true);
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

Result<asio::ip::tcp::acceptor> listen_on(asio::io_context& ctx, const asio::ip::tcp::endpoint& endpoint) {
  asio::ip::tcp::acceptor a(ctx);
  boost::system::error_code ec;
  auto fail = [&](std::string_view what) {
    return make_error(
        fmt::format("{} {}:{}: {}", what, endpoint.address().to_string(), endpoint.port(), ec.message()));
  };
  if (a.open(endpoint.protocol(), ec)) return fail("open socket for");
  a.set_option(asio::socket_base::reuse_address(true), ec);
  if (a.bind(endpoint, ec)) return fail("bind");
  if (a.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen on");
  return a;
}

Result<std::shared_ptr<Server>> Server::bind(asio::io_context& ctx, const asio::ip::tcp::endpoint& endpoint,
                                             ContextPicker picker, RequestHandler handler,
                                             ServerOptions options) {
  auto listener = listen_on(ctx, endpoint);
  if (!listener) return std::unexpected(std::move(listener).error());
  return on_listener(ctx, std::move(*listener), std::move(picker), std::move(handler), std::move(options));
}

std::shared_ptr<Server> Server::on_listener(asio::io_context& ctx, asio::ip::tcp::acceptor listener,
                                            ContextPicker picker, RequestHandler handler,
                                            ServerOptions options) {
  auto server = std::make_shared<Server>(ctx, std::move(picker), std::move(handler), options);
  server->acceptor_ = std::move(listener);
  boost::system::error_code ec;
  server->local_ = server->acceptor_.local_endpoint(ec);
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
  auto conn =
      std::make_shared<ServerConnection>(std::move(sock), weak_from_this(), handler_, options_, budget_);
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
        if (!ec) {
          self->on_accepted(std::move(sock));
        } else if (ec != asio::error::connection_aborted && ec != asio::error::connection_reset) {
          // Out of descriptors or memory: the pending connection stays in
          // the backlog, and accepting again at once would only spin on it.
          NUSK_WARN(kTarget, "accept error, pause 1s: {}", ec.message());
          const auto& time = self->options_.time ? self->options_.time : rt::TimeSource::system();
          time->wait_until(time->mono_now() + self->options_.accept_pause, self->ctx_.get_executor(), {},
                           [self](boost::system::error_code) {
                             if (self->acceptor_.is_open()) self->accept_next();
                           });
          return;
        }
        self->accept_next();
      });
}

void Server::on_accepted(asio::ip::tcp::socket sock) {
  if (options_.tcp_nodelay) {
    boost::system::error_code ignored;
    sock.set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  auto conn =
      std::make_shared<ServerConnection>(std::move(sock), weak_from_this(), handler_, options_, budget_);
  bool refuse;
  {
    std::lock_guard lk(mu_);
    refuse = shutting_down_;
    if (!refuse) conns_.insert(conn);
  }
  if (!refuse) asio::post(conn->executor(), [conn] { conn->start(); });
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
  const auto& time = options_.time ? options_.time : rt::TimeSource::system();
  time->wait_until(time->mono_now() + options_.drain_timeout, ctx_.get_executor(), {},
                   [weak = weak_from_this()](boost::system::error_code ec) {
                     if (auto self = weak.lock(); self && !ec) self->drain_expired();
                   });
}

void Server::drain_expired() {
  std::vector<std::shared_ptr<ServerConnection>> conns;
  {
    std::lock_guard lk(mu_);
    if (done_flag_) return;
    conns.assign(conns_.begin(), conns_.end());
  }
  if (conns.empty()) return;
  NUSK_WARN(kTarget, "drain: {} connections still open after {}s, closing them", conns.size(),
            std::chrono::duration_cast<std::chrono::seconds>(options_.drain_timeout).count());
  for (auto& c : conns) asio::post(c->executor(), [c] { c->force_close(); });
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

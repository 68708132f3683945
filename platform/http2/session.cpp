/*
 * Drives one nghttp2 session over a TCP socket with asynchronous reads and writes. Bytes read go
 * through inspect() into nghttp2, whose callbacks run inside that call; the frames nghttp2 queues
 * in reply are pulled out by flush(), which keeps one write in flight at a time. start_session()
 * has to come first, since it creates the session the rest works on. A connection ends through
 * close(), through abort() with one last write attempt, or through refuse(), which lingers so that
 * the peer can read the GOAWAY. Pending reads and writes hold a shared pointer, so the object
 * outlives them.
 */
#include "platform/http2/session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/log/log.hpp"

namespace nusk::platform::http2::detail {

namespace {
// Checked before each pull from nghttp2, so it is a threshold and not a cap: at 262143 buffered
// bytes one more piece is still appended whole.
constexpr size_t kWriteChunk = 256 * 1024;
}  // namespace

// The caller owns the result. nghttp2 copies the callbacks into each session created with them, so
// one set can serve many sessions.
nghttp2_session_callbacks* make_callbacks(nghttp2_on_begin_headers_callback begin_headers,
                                          nghttp2_on_header_callback header,
                                          nghttp2_on_frame_recv_callback frame_recv,
                                          nghttp2_on_data_chunk_recv_callback data_chunk,
                                          nghttp2_on_stream_close_callback stream_close) {
  nghttp2_session_callbacks* c;
  nghttp2_session_callbacks_new(&c);
  nghttp2_session_callbacks_set_on_begin_headers_callback(c, begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(c, header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(c, frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(c, stream_close);
  return c;
}

// The object must already be owned by a shared_ptr, because the flush and the read started here
// call shared_from_this(). A zero max_streams or max_header_list leaves that setting unannounced.
void SessionIo::start_session(bool client, const nghttp2_session_callbacks* callbacks, void* user,
                              uint32_t initial_window, uint32_t connection_window, uint32_t max_streams,
                              std::string_view preread, uint32_t max_header_list) {
  // Without limits on concurrent streams nghttp2 would otherwise keep every
  // closed stream for the priority tree: memory growing with every request.
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_closed_streams(opt, 1);
  if (client)
    nghttp2_session_client_new2(&session_, callbacks, user, opt);
  else
    nghttp2_session_server_new2(&session_, callbacks, user, opt);
  nghttp2_option_del(opt);
  // One fixed entry and up to three optional ones: a client that passes both limits fills all four
  // slots, n going from 1 to 4.
  nghttp2_settings_entry iv[4] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, initial_window}};
  size_t n = 1;
  if (client) iv[n++] = {NGHTTP2_SETTINGS_ENABLE_PUSH, 0};
  if (max_streams) iv[n++] = {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams};
  if (max_header_list) iv[n++] = {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list};
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, n);
  // Stream 0 means the connection as a whole; the initial window setting above governs single
  // streams only.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<int32_t>(connection_window));
  flush();
  if (!preread.empty()) {
    // On false the connection has already been ended, so no read may be started.
    if (!receive(preread.data(), preread.size())) return;
    schedule_flush();
  }
  read_next();
}

SessionIo::~SessionIo() {
  if (session_) nghttp2_session_del(session_);
}

void SessionIo::read_next() {
  sock_.async_read_some(asio::buffer(rbuf_),
                        [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                          // The connection may have ended while this read was pending; its bytes
                          // are dropped and the read loop stops.
                          if (self->closed_) return;
                          if (ec) {
                            if (ec != asio::error::eof && ec != asio::error::operation_aborted)
                              NUSK_DEBUG(kTarget, "read: {}", ec.message());
                            self->close();
                            return;
                          }
                          if (!self->receive(self->rbuf_.data(), n)) return;
                          // Handlers started by this read answer from posted handlers: flush
                          // after them, so that the whole batch leaves in one write.
                          self->schedule_flush();
                          self->read_next();
                        });
}

// Returns false once it has ended the connection; callers must then neither read nor flush.
// inspect() sees the bytes before nghttp2 does, so a refusal there can still send the frames the
// session has queued, while one after a failed mem_recv cannot.
bool SessionIo::receive(const char* data, size_t n) {
  if (!inspect(std::string_view(data, n))) {
    NUSK_DEBUG(kTarget, "connection refused: {}", refuse_text_);
    refuse(true, refusal());
    return false;
  }
  // nghttp2 forbids sending from within its callbacks; while this is set, flush() and
  // take_queued() leave the session alone.
  in_recv_ = true;
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(data), n);
  in_recv_ = false;
  if (rv < 0) {
    // A nonzero code marks a refusal, which is told to the peer with a GOAWAY; other receive
    // errors just close.
    if (refuse_code_ != 0) {
      NUSK_DEBUG(kTarget, "connection refused: {}", refuse_text_);
      refuse(false, refusal());
      return false;
    }
    NUSK_DEBUG(kTarget, "session recv: {}", nghttp2_strerror(static_cast<int>(rv)));
    close();
    return false;
  }
  return true;
}

void SessionIo::flush() {
  if (in_recv_ || closed_ || writing_) return;
  while (wbuf_.size() < kWriteChunk) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      NUSK_DEBUG(kTarget, "session send: {}", nghttp2_strerror(static_cast<int>(n)));
      close();
      return;
    }
    if (n == 0) break;
    // The pointer is valid only until the next mem_send call, hence the copy.
    wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (wbuf_.empty()) {
    // Nothing left to send and the session expects nothing more in either direction, as after a
    // GOAWAY whose last stream has closed.
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
    return;
  }
  writing_ = true;
  // inflight_ must stay untouched until the write completes. It was cleared by the previous
  // completion, so wbuf_ comes back empty with its capacity reused.
  std::swap(wbuf_, inflight_);
  asio::async_write(sock_, asio::buffer(inflight_),
                    [self = shared_from_this()](boost::system::error_code ec, size_t) {
                      self->writing_ = false;
                      self->inflight_.clear();
                      if (self->lingering_) {
                        // A refusal came while this write was out: its
                        // bytes follow now.
                        if (ec)
                          self->end_linger();
                        else
                          self->linger_write();
                        return;
                      }
                      if (self->closed_) return;
                      if (ec) {
                        NUSK_DEBUG(kTarget, "write: {}", ec.message());
                        self->close();
                        return;
                      }
                      // Picks up what was queued during the write or left behind at the chunk
                      // threshold.
                      self->flush();
                    });
}

void SessionIo::schedule_flush() {
  if (flush_scheduled_ || closed_) return;
  flush_scheduled_ = true;
  asio::post(executor(), [self = shared_from_this()] {
    // Cleared before flushing, so that a request made from then on posts a new flush. Until then,
    // further calls collapse into this one.
    self->flush_scheduled_ = false;
    self->flush();
  });
}

namespace {
void put32(std::string& f, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((v >> shift) & 0xff));
}
}  // namespace

// Builds the 9-byte HTTP/2 frame header by hand, then the payload. The length field has 24 bits,
// so the payload must stay below 16 MiB. A GOAWAY with 5 bytes of debug text has a 13-byte
// payload: length bytes 00 00 0d, 22 bytes in all.
std::string SessionIo::raw_frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload) {
  const size_t len = payload.size();
  std::string f;
  f.push_back(static_cast<char>((len >> 16) & 0xff));
  f.push_back(static_cast<char>((len >> 8) & 0xff));
  f.push_back(static_cast<char>(len & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  put32(f, static_cast<uint32_t>(stream) & 0x7fffffffu);
  f.append(payload);
  return f;
}

// Made without nghttp2, so it can be sent even after the session has failed.
std::string SessionIo::goaway_frame(int32_t last_stream_id, uint32_t error_code, std::string_view debug) {
  std::string payload;
  put32(payload, static_cast<uint32_t>(last_stream_id) & 0x7fffffffu);
  put32(payload, error_code);
  payload.append(debug);
  return raw_frame(NGHTTP2_GOAWAY, NGHTTP2_FLAG_NONE, 0, payload);
}

std::string SessionIo::refusal() {
  return goaway_frame(nghttp2_session_get_last_proc_stream_id(session_), refuse_code_, refuse_text_);
}

std::string SessionIo::take_queued(bool session_usable) {
  std::string out;
  if (session_usable && !in_recv_) {
    while (true) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
  }
  return out;
}

void SessionIo::refuse(bool session_usable, std::string_view tail) {
  if (closed_) return;
  if (!linger_time_ || linger_ <= rt::Duration::zero()) {
    abort(session_usable, tail);
    return;
  }
  // Queued frames go ahead of the tail, so answers already submitted reach the peer before the
  // GOAWAY.
  linger_out_ = take_queued(session_usable);
  linger_out_.append(tail);
  // The session is done with: nothing reads into it or writes from it
  // again, and its owner learns of the end now; the socket stays for the
  // linger, which holds this object until it ends.
  closed_ = true;
  lingering_ = true;
  // Weak, so the timer does not keep a finished connection alive until the bound passes.
  std::weak_ptr<SessionIo> weak = shared_from_this();
  linger_time_->wait_until(linger_time_->mono_now() + linger_, executor(), {},
                           [weak](boost::system::error_code) {
                             if (auto self = weak.lock()) self->end_linger();
                           });
  // A write in flight goes first; its completion writes the rest.
  if (!writing_) linger_write();
  // The closed_ check at the top of both refuse() and close() keeps the owner from being told
  // twice.
  on_closed();
}

void SessionIo::linger_write() {
  // The linger bound may have closed the socket while an earlier write was out.
  if (!sock_.is_open()) return;
  writing_ = true;
  asio::async_write(sock_, asio::buffer(linger_out_),
                    [self = shared_from_this()](boost::system::error_code ec, size_t) {
                      self->writing_ = false;
                      self->linger_out_.clear();
                      if (ec || !self->sock_.is_open()) {
                        self->end_linger();
                        return;
                      }
                      boost::system::error_code ignored;
                      // Closes only the sending side: the peer sees the end of the stream after
                      // the GOAWAY, while its own bytes can still be read.
                      self->sock_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
                      self->linger_read();
                    });
}

void SessionIo::linger_read() {
  sock_.async_read_some(asio::buffer(rbuf_),
                        [self = shared_from_this()](boost::system::error_code ec, size_t n) {
                          // The bytes are counted, not parsed. A peer that keeps sending is cut
                          // off by the byte limit even before the time bound.
                          self->linger_read_ += n;
                          if (ec || self->linger_read_ >= kLingerMaxBytes) {
                            self->end_linger();
                            return;
                          }
                          self->linger_read();
                        });
}

void SessionIo::end_linger() {
  // Reached from the timer and from completions alike; whichever comes second finds the socket
  // closed and does nothing.
  if (!sock_.is_open()) return;
  boost::system::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
}

void SessionIo::abort(bool session_usable, std::string_view tail) {
  if (closed_) return;
  std::string out = take_queued(session_usable);
  out.append(tail);
  // A write in flight would interleave with this one: then nothing more goes.
  if (!writing_ && !out.empty()) {
    boost::system::error_code ec;
    // The write must not block the thread: what fits into the socket's buffer goes out, the rest
    // is lost with the close.
    sock_.non_blocking(true, ec);
    if (!ec) sock_.write_some(asio::buffer(out), ec);
  }
  close();
}

void SessionIo::close() {
  if (closed_) return;
  // Set before the socket is closed and the owner told, so that a nested call returns at once and
  // pending completions see it and stop.
  closed_ = true;
  boost::system::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  on_closed();
}

}  // namespace nusk::platform::http2::detail

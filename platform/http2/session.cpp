#include "platform/http2/session.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/log/log.hpp"

namespace nusk::platform::http2::detail {

namespace {
constexpr std::string_view kLog = "nusk::platform::http2";
constexpr size_t kWriteChunk = 256 * 1024;
}  // namespace

SessionIo::~SessionIo() {
  if (session_) nghttp2_session_del(session_);
}

void SessionIo::read_next() {
  sock_.async_read_some(
      asio::buffer(rbuf_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
        if (self->closed_) return;
        if (ec) {
          if (ec != asio::error::eof && ec != asio::error::operation_aborted)
            NUSK_DEBUG(kLog, "read: {}", ec.message());
          self->close();
          return;
        }
        self->in_recv_ = true;
        ssize_t rv =
            nghttp2_session_mem_recv(self->session_, reinterpret_cast<const uint8_t*>(self->rbuf_.data()), n);
        self->in_recv_ = false;
        if (rv < 0) {
          NUSK_DEBUG(kLog, "session recv: {}", nghttp2_strerror(static_cast<int>(rv)));
          self->close();
          return;
        }
        // Handlers started by this read answer from posted handlers: flush
        // after them, so that the whole batch leaves in one write.
        self->schedule_flush();
        self->read_next();
      });
}

void SessionIo::flush() {
  if (in_recv_ || closed_ || writing_) return;
  while (wbuf_.size() < kWriteChunk) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      NUSK_DEBUG(kLog, "session send: {}", nghttp2_strerror(static_cast<int>(n)));
      close();
      return;
    }
    if (n == 0) break;
    wbuf_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  }
  if (wbuf_.empty()) {
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) close();
    return;
  }
  writing_ = true;
  std::swap(wbuf_, inflight_);
  asio::async_write(sock_, asio::buffer(inflight_),
                    [self = shared_from_this()](boost::system::error_code ec, size_t) {
                      self->writing_ = false;
                      self->inflight_.clear();
                      if (self->closed_) return;
                      if (ec) {
                        NUSK_DEBUG(kLog, "write: {}", ec.message());
                        self->close();
                        return;
                      }
                      self->flush();
                    });
}

void SessionIo::schedule_flush() {
  if (flush_scheduled_ || closed_) return;
  flush_scheduled_ = true;
  asio::post(executor(), [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

void SessionIo::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  sock_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock_.close(ec);
  on_closed();
}

}  // namespace nusk::platform::http2::detail

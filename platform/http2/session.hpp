#pragma once
// Internal: the socket pump shared by server and client connections. It feeds
// received bytes to the nghttp2 session and writes what the session produces,
// one write in flight at a time. Touched only on its io_context's thread.

#include <nghttp2/nghttp2.h>

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "platform/http2/types.hpp"

namespace nusk::platform::http2::detail {

// The callback table both sides install (each callback set once per side).
nghttp2_session_callbacks* make_callbacks(nghttp2_on_begin_headers_callback begin_headers,
                                          nghttp2_on_header_callback header,
                                          nghttp2_on_frame_recv_callback frame_recv,
                                          nghttp2_on_data_chunk_recv_callback data_chunk,
                                          nghttp2_on_stream_close_callback stream_close);

class SessionIo : public std::enable_shared_from_this<SessionIo> {
 public:
  explicit SessionIo(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {}
  virtual ~SessionIo();
  SessionIo(const SessionIo&) = delete;
  SessionIo& operator=(const SessionIo&) = delete;

  asio::io_context::executor_type executor() {
    return static_cast<asio::io_context&>(sock_.get_executor().context()).get_executor();
  }
  bool closed() const { return closed_; }

 protected:
  // Sends what the session has queued; a no-op while inside the session's
  // receive (nghttp2 forbids it), the caller flushes afterwards.
  // Creates the session with `user` as its user data, sends SETTINGS (push
  // off on a client) and the receive windows, and starts reading.
  // A non-zero max_streams is announced as SETTINGS_MAX_CONCURRENT_STREAMS.
  // `preread` holds bytes already taken off the socket (a sniffed
  // connection preface); they are fed to the session before reading on.
  void start_session(bool client, const nghttp2_session_callbacks* callbacks, void* user,
                     uint32_t initial_window, uint32_t connection_window, uint32_t max_streams = 0,
                     std::string_view preread = {});
  void flush();
  // Flushes from a handler posted once: answers completed by several
  // handlers in a row leave in one write.
  void schedule_flush();
  void read_next();
  // Feeds received bytes to the session; false when the connection closed.
  bool receive(const char* data, size_t n);
  // Closes the socket once, then calls on_closed().
  void close();
  virtual void on_closed() = 0;

  asio::ip::tcp::socket sock_;
  nghttp2_session* session_ = nullptr;

 private:
  std::array<char, 32 * 1024> rbuf_;
  std::string wbuf_;
  std::string inflight_;
  bool writing_ = false;
  bool in_recv_ = false;
  bool flush_scheduled_ = false;
  bool closed_ = false;
};

}  // namespace nusk::platform::http2::detail

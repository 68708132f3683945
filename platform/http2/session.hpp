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
#include "platform/runtime/time.hpp"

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
  // A non-zero max_streams is announced as SETTINGS_MAX_CONCURRENT_STREAMS,
  // a non-zero max_header_list as SETTINGS_MAX_HEADER_LIST_SIZE.
  // `preread` holds bytes already taken off the socket (a sniffed
  // connection preface); they are fed to the session before reading on.
  void start_session(bool client, const nghttp2_session_callbacks* callbacks, void* user,
                     uint32_t initial_window, uint32_t connection_window, uint32_t max_streams = 0,
                     std::string_view preread = {}, uint32_t max_header_list = 0);
  void flush();
  // Flushes from a handler posted once: answers completed by several
  // handlers in a row leave in one write.
  void schedule_flush();
  void read_next();
  // Feeds received bytes to the session; false when the connection closed.
  bool receive(const char* data, size_t n);
  // Closes the socket once, then calls on_closed().
  void close();
  // Ends the connection without waiting for the peer: what the session has
  // queued (only while `session_usable`) and then `tail` (raw frame bytes)
  // are written only as far as the socket takes them at once, then the
  // socket closes. For a peer that is not to be waited for: a drain past its
  // bound, a peer over a limit.
  void abort(bool session_usable, std::string_view tail = {});
  // Ends a connection whose peer went over a limit (refuse_code_ set): what
  // the session has queued (only while `session_usable`) and `tail` are
  // written, then our side of the stream is shut and the peer is read from
  // (its bytes dropped) until it closes, or at most `linger_` of
  // `linger_time_`, or kLingerMaxBytes; then the socket closes. Closing
  // with its bytes unread would reset the connection, and a peer that is
  // still sending would see the reset instead of the GOAWAY. Without a
  // linger set it is abort().
  void refuse(bool session_usable, std::string_view tail);
  void set_linger(rt::TimeRef time, rt::Duration bound) {
    linger_time_ = std::move(time);
    linger_ = bound;
  }
  // The most a refused peer's bytes are read and dropped.
  static constexpr size_t kLingerMaxBytes = size_t{16} << 20;
  // A frame as raw bytes, for a session that can no longer send.
  static std::string raw_frame(uint8_t type, uint8_t flags, int32_t stream, std::string_view payload);
  static std::string goaway_frame(int32_t last_stream_id, uint32_t error_code, std::string_view debug);
  // What a refused connection gets last (raw frame bytes, after what the
  // session has queued): by default a GOAWAY of refuse_code_ and
  // refuse_text_ naming the last stream the session processed.
  virtual std::string refusal();
  // Set by a receive callback that refuses the connection: receive() then
  // ends it with a GOAWAY of this code instead of nghttp2's own.
  uint32_t refuse_code_ = 0;
  std::string refuse_text_;
  virtual void on_closed() = 0;
  // Sees the received bytes before the session does; false refuses the
  // connection (refuse_code_ set): then the session never sees them.
  virtual bool inspect(std::string_view) { return true; }

  asio::ip::tcp::socket sock_;
  nghttp2_session* session_ = nullptr;

 private:
  // What the session has queued, taken at once (only outside its receive).
  std::string take_queued(bool session_usable);
  void linger_write();
  void linger_read();
  void end_linger();

  std::array<char, 32 * 1024> rbuf_;
  std::string wbuf_;
  std::string inflight_;
  bool writing_ = false;
  bool in_recv_ = false;
  bool flush_scheduled_ = false;
  bool closed_ = false;
  rt::TimeRef linger_time_;
  rt::Duration linger_{};
  bool lingering_ = false;
  std::string linger_out_;
  size_t linger_read_ = 0;
};

}  // namespace nusk::platform::http2::detail

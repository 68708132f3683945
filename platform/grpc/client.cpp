/*
 * Implements the client side of gRPC over HTTP/2: a Channel owns one connection, made on demand
 * and shared by its calls, and a ClientCall turns the state of one stream into messages and a
 * final status. Channel and call state has no lock; it is touched on the thread of the channel's
 * io_context, and the public coroutines hop there through on_context, while the functions ending
 * in _here expect to be there already. Received bytes flow through absorb, which queues messages
 * and settles the status, and the readers alternate between absorb and waiting on the stream. The
 * first status to settle a call stays, whether it comes from the server, the deadline, a cancel or
 * a broken stream.
 */
#include "platform/grpc/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "platform/log/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace nusk::platform::grpc {

namespace {

// Runs f (returning an awaitable) on ctx's thread, resuming the caller on its
// own executor. The caller's cancellation reaches f on ctx's thread (see
// rt::run_on); a call it ends is reset when the call is dropped.
template <class F>
auto on_context(asio::io_context& ctx, F f) -> decltype(f()) {
  // Already on the right thread, f runs without a hop. Either way f is held by value, because a
  // lambda coroutine reads its captures from the lambda object, which has to outlive it.
  if (ctx.get_executor().running_in_this_thread()) co_return co_await f();
  co_return co_await rt::run_on(ctx.get_executor(), std::move(f));
}

// Formats a grpc-timeout value, which may have at most eight digits, in the finest unit that fits.
// 150 s is 150,000,000 us, too long, so it becomes "150000m".
std::string encode_timeout(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(d).count();
  // A deadline already past is sent as "0u", since the format has no negative values.
  if (us < 0) us = 0;
  if (us < 100'000'000) return std::to_string(us) + "u";
  // Coarser units round up, so that the server is not told a shorter time than the caller gave:
  // 100,000,001 us becomes 100,001 ms.
  auto ms = (us + 999) / 1000;
  if (ms < 100'000'000) return std::to_string(ms) + "m";
  auto s = (ms + 999) / 1000;
  if (s < 100'000'000) return std::to_string(s) + "S";
  return std::to_string(std::min<int64_t>((s + 3599) / 3600, 99'999'999)) + "H";
}

// Returns nothing when the header is absent, which absorb reports separately. Text that is not
// wholly a number, such as "5x" or an empty value, gives Unknown instead of a partly read code.
std::optional<int> parse_status(const http2::Headers& h) {
  const auto* st = http2::find_header(h, "grpc-status");
  if (!st) return std::nullopt;
  int code = 0;
  auto [p, ec] = std::from_chars(st->value.data(), st->value.data() + st->value.size(), code);
  if (ec != std::errc() || p != st->value.data() + st->value.size()) return static_cast<int>(Code::Unknown);
  return code;
}
}  // namespace

// ---- Channel

Channel::Channel(asio::io_context& ctx, std::string host, uint16_t port, ChannelOptions options)
    : ctx_(ctx),
      host_(std::move(host)),
      port_(port),
      options_(options),
      connected_(ctx, asio::steady_timer::time_point::max()) {
  // start_deadline uses this time source without checking it, so it must be set here.
  if (!options_.time) options_.time = rt::TimeSource::system();
  // create strips the brackets from an IPv6 host, and the authority needs them back: host "::1"
  // with port 2379 gives "[::1]:2379".
  bool v6 = host_.find(':') != std::string::npos;
  authority_ = (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

Channel::~Channel() {
  // The last owner may let go on another thread, so the shutdown is posted; the handler owns the
  // connection until it has run.
  if (conn_) asio::post(ctx_, [conn = std::move(conn_)] { conn->shutdown(); });
}

Result<std::shared_ptr<Channel>> Channel::create(asio::io_context& ctx, std::string_view target,
                                                 ChannelOptions options) {
  std::string_view rest = target;
  if (rest.starts_with("http://")) rest.remove_prefix(7);
  auto bad = [&] { return make_error(fmt::format("invalid endpoint address: {}", target)); };
  if (rest.ends_with("/")) rest.remove_suffix(1);
  std::string host;
  std::string_view port_text;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return bad();
    host = rest.substr(1, close - 1);
    port_text = rest.substr(close + 2);
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return bad();
    host = rest.substr(0, colon);
    // An IPv6 address without brackets is refused, as its last group could be taken for the port:
    // "::1:2379" splits into "::1" and "2379", and the colon left in the host gives it away.
    if (host.find(':') != std::string::npos || host.find('/') != std::string::npos) return bad();
    port_text = rest.substr(colon + 1);
  }
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be digits, so "80a" fails, and 65536 is refused before the cast to 16 bits
  // could turn it into 0.
  if (ec != std::errc() || p != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return bad();
  return std::make_shared<Channel>(ctx, std::move(host), static_cast<uint16_t>(port), options);
}

// Runs on the channel's thread. Returns the live connection, joins an attempt under way, or starts
// one; connecting_ keeps attempts from overlapping.
asio::awaitable<Result<std::shared_ptr<http2::ClientConnection>>> Channel::connection() {
  if (conn_ && conn_->usable()) co_return conn_;
  if (connecting_) {
    // Join the attempt in progress and share its outcome.
    while (connecting_) co_await connected_.async_wait(asio::as_tuple(asio::use_awaitable));
    // If the attempt was dropped without a result, neither test may apply, and this caller goes on
    // to connect itself. The others woken with it then find connecting_ set again and wait on,
    // which is why the wait is a loop.
    if (conn_ && conn_->usable()) co_return conn_;
    if (connect_error_) co_return std::unexpected(*connect_error_);
  }
  connecting_ = true;
  // A caller cancelled during the connect leaves by exception: the attempt
  // must still end, or the calls joining it would wait for ever.
  struct Attempt {
    Channel& ch;
    bool settled = false;
    ~Attempt() {
      if (settled) return;
      ch.connecting_ = false;
      ch.connected_.cancel();
    }
  } attempt{*this};
  http2::ClientOptions o;
  o.connect_timeout = options_.connect_timeout;
  o.ping_interval = options_.ping_interval;
  o.ping_timeout = options_.ping_timeout;
  o.time = options_.time;
  auto r = co_await http2::connect(ctx_, host_, port_, o);
  // From here to the cancel below nothing suspends, so the waiters see the outcome complete when
  // they resume.
  attempt.settled = true;
  connecting_ = false;
  if (r) {
    conn_ = *r;
    connect_error_.reset();
  } else {
    // Drops the old, unusable connection; a later call will try afresh.
    conn_.reset();
    connect_error_ = r.error();
    NUSK_DEBUG(kTarget, "channel {}: {}", authority_, r.error().message());
  }
  // The timer's expiry is set to the maximum, so cancelling it is what wakes the waiters.
  connected_.cancel();
  if (!r) co_return std::unexpected(r.error());
  co_return conn_;
}

asio::awaitable<nusk::Status> Channel::ready() {
  auto self = shared_from_this();
  auto fn = [self]() -> asio::awaitable<nusk::Status> {
    auto c = co_await self->connection();
    if (!c) co_return std::unexpected(c.error());
    co_return nusk::Status{};
  };
  co_return co_await on_context(ctx_, fn);
}

// Opens the stream on the channel's thread. Failing to connect or to open a stream is reported as
// Unavailable.
asio::awaitable<RpcResult<std::shared_ptr<ClientCall>>> Channel::start_here(std::string path,
                                                                            CallOptions options) {
  auto c = co_await connection();
  if (!c) co_return rpc_error(Code::Unavailable, c.error().message());
  http2::Headers h;
  h.reserve(4 + options.metadata.size());
  h.push_back({"content-type", "application/grpc"});
  h.push_back({"te", "trailers"});
  if (options.timeout) h.push_back({"grpc-timeout", encode_timeout(*options.timeout)});
  for (auto& m : options.metadata) h.push_back(std::move(m));
  auto s = (*c)->open("POST", "http", authority_, path, h);
  if (!s) co_return rpc_error(Code::Unavailable, s.error().message());
  auto call = std::make_shared<ClientCall>(shared_from_this(), *s, options_.max_message);
  // The deadline starts once the stream is open, so time spent connecting does not count against
  // it. It cannot start in the constructor, because it takes a weak pointer to the call, which
  // needs the shared owner to exist.
  if (options.timeout) call->start_deadline(*options.timeout);
  co_return call;
}

asio::awaitable<RpcResult<std::shared_ptr<ClientCall>>> Channel::start_call(std::string path,
                                                                            CallOptions options) {
  auto self = shared_from_this();
  auto fn = [self, path = std::move(path),
             options =
                 std::move(options)]() mutable -> asio::awaitable<RpcResult<std::shared_ptr<ClientCall>>> {
    co_return co_await self->start_here(std::move(path), std::move(options));
  };
  co_return co_await on_context(ctx_, std::move(fn));
}

// Sends the single request and ends the request side in the same write, then collects the answer.
asio::awaitable<RpcResult<RawResponse>> Channel::unary_here(std::string path, std::string request,
                                                            CallOptions options) {
  auto started = co_await start_here(std::move(path), std::move(options));
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto call = std::move(*started);
  std::string framed = frame_message(request);
  call->stream_->write(framed, true);
  co_return co_await call->unary_result_here();
}

// The whole call runs in one hop to the channel's thread, rather than one for each step.
asio::awaitable<RpcResult<RawResponse>> Channel::unary(std::string path, std::string request,
                                                       CallOptions options) {
  auto self = shared_from_this();
  auto fn = [self, path = std::move(path), request = std::move(request),
             options = std::move(options)]() mutable -> asio::awaitable<RpcResult<RawResponse>> {
    co_return co_await self->unary_here(std::move(path), std::move(request), std::move(options));
  };
  co_return co_await on_context(ctx_, std::move(fn));
}

// ---- ClientCall

ClientCall::ClientCall(std::shared_ptr<Channel> channel, std::shared_ptr<http2::ClientStream> stream,
                       size_t max_message)
    : channel_(std::move(channel)), stream_(std::move(stream)), reader_(max_message, "receiving response") {}

// May run on any thread. The stream and signal are moved into the handler, so it does not touch
// this object, which may be gone by then.
ClientCall::~ClientCall() {
  // The stream and the deadline belong to the channel's thread: end them
  // there.
  auto end = [stream = std::move(stream_), deadline = std::move(deadline_)]() mutable {
    if (deadline) deadline->emit(asio::cancellation_type::all);
    if (!stream->closed) stream->reset(http2::kCancel);
  };
  if (channel_->ctx_.get_executor().running_in_this_thread())
    end();
  else
    asio::post(channel_->ctx_, std::move(end));
}

// Arms a timer that ends the call with DeadlineExceeded. The handler holds the call weakly, so a
// pending deadline does not keep a dropped call alive, but shares the signal, whose slot it still
// has to clear.
void ClientCall::start_deadline(std::chrono::steady_clock::duration timeout) {
  const rt::TimeRef& time = channel_->options_.time;
  auto sig = std::make_shared<asio::cancellation_signal>();
  deadline_ = sig;
  time->wait_until(time->mono_now() + timeout, channel_->ctx_.get_executor(), sig->slot(),
                   [weak = weak_from_this(), sig](rt::error_code ec) {
                     // A timer's wait leaves its handler in the slot: a later
                     // emit (the call ending) would reach a timer that is gone.
                     sig->slot().clear();
                     // An error means the wait was cancelled because the call ended first.
                     if (ec) return;
                     auto self = weak.lock();
                     if (!self || self->final_) return;
                     self->end_with(RpcStatus(Code::DeadlineExceeded, "Deadline Exceeded"), true);
                   });
}

// Settles the call once; later attempts, such as a cancel after the server's answer, change
// nothing.
void ClientCall::end_with(RpcStatus status, bool reset) {
  if (final_) return;
  final_ = std::move(status);
  if (auto sig = std::exchange(deadline_, nullptr)) sig->emit(asio::cancellation_type::all);
  // An OK status resets with kNoError, since the server simply finished before the request side
  // did; other statuses tell it the call was abandoned.
  if (reset && !stream_->closed) stream_->reset(final_->ok() ? http2::kNoError : http2::kCancel);
  // A deadline or a cancel brings no stream event, so a coroutine waiting on the stream has to be
  // woken here to see the status.
  stream_->notify();
}

// Takes in what the stream has gathered since the last time. Data comes before the end of the
// stream, so messages that arrived along with the trailers are queued before the status settles.
void ClientCall::absorb() {
  if (final_) return;
  auto& s = *stream_;
  if (!s.data.empty()) {
    auto err = reader_.feed(s.data, [this](std::string_view m) { messages_.emplace_back(m); });
    s.data.clear();
    if (err) return end_with(std::move(*err), true);
  }
  // The stream closed without a proper end: a lost connection gives Unavailable, a reset is mapped
  // from its error code.
  if (!s.remote_ended) {
    if (!s.closed) return;
    if (s.connection_lost) return end_with(RpcStatus(Code::Unavailable, s.error), false);
    return end_with(status_from_reset(s.error_code), false);
  }
  if (s.status != 200) return end_with(status_from_http(s.status), true);
  // A server that fails at once may send a single header block, which then carries the status in
  // place of trailers.
  const http2::Headers& block = s.trailers_received ? s.trailers : s.headers;
  auto code = parse_status(block);
  if (!code) return end_with(RpcStatus(Code::Unknown, "missing grpc-status in the response"), true);
  // A message cut short contradicts only an OK status; an error code from the server is passed on
  // as it is.
  if (*code == 0 && reader_.mid_frame())
    return end_with(RpcStatus(Code::Internal, "Unexpected EOF decoding stream."), true);
  RpcStatus st(*code, "");
  if (const auto* m = http2::find_header(block, "grpc-message")) st.message = percent_decode(m->value);
  for (const auto& h : block)
    if (h.name != "grpc-status" && h.name != "grpc-message" && h.name != "content-type")
      st.metadata.push_back(h);
  // A server that answered before our request side ended: stop sending.
  end_with(std::move(st), !s.local_ended());
}

// Queued messages are handed out before the end is reported. If two messages and the trailers
// arrive together, three reads give the first, the second and then nothing; finish tells why the
// call ended.
asio::awaitable<std::optional<std::string>> ClientCall::read_here() {
  while (true) {
    absorb();
    if (!messages_.empty()) {
      std::string m = std::move(messages_.front());
      messages_.pop_front();
      co_return m;
    }
    if (final_) co_return std::nullopt;
    co_await stream_->wait();
  }
}

// Does not take messages from the queue, so those left unread can still be read afterwards.
asio::awaitable<RpcStatus> ClientCall::finish_here() {
  while (true) {
    absorb();
    if (final_) co_return *final_;
    co_await stream_->wait();
  }
}

// A failed status wins even if a message arrived, and OK without a message becomes Internal.
// Messages after the first are ignored.
asio::awaitable<RpcResult<RawResponse>> ClientCall::unary_result_here() {
  auto first = co_await read_here();
  auto status = co_await finish_here();
  if (!status.ok()) co_return std::unexpected(std::move(status));
  if (!first) co_return rpc_error(Code::Internal, "Missing response message.");
  co_return RawResponse{std::move(*first), stream_->headers};
}

asio::awaitable<RpcResult<RawResponse>> ClientCall::unary_result() {
  auto self = shared_from_this();
  auto fn = [self]() -> asio::awaitable<RpcResult<RawResponse>> {
    co_return co_await self->unary_result_here();
  };
  co_return co_await on_context(channel_->ctx_, std::move(fn));
}

// Returns false once the call has a status or the request side has ended. True means the message
// was handed to the stream, not that the server has received it.
asio::awaitable<bool> ClientCall::write(std::string message, bool last) {
  auto self = shared_from_this();
  auto fn = [self, message = std::move(message), last]() -> asio::awaitable<bool> {
    // Notices a status that has already arrived but that no reader has taken in yet.
    self->absorb();
    if (self->final_ || self->stream_->local_ended()) co_return false;
    self->stream_->write(frame_message(message), last);
    co_return true;
  };
  co_return co_await on_context(channel_->ctx_, std::move(fn));
}

asio::awaitable<void> ClientCall::writes_done() {
  auto self = shared_from_this();
  auto fn = [self]() -> asio::awaitable<bool> {
    // An empty write marked as last ends the request side without adding a message.
    if (!self->final_) self->stream_->write({}, true);
    co_return true;
  };
  co_await on_context(channel_->ctx_, std::move(fn));
}

asio::awaitable<std::optional<std::string>> ClientCall::read() {
  auto self = shared_from_this();
  auto fn = [self]() -> asio::awaitable<std::optional<std::string>> { co_return co_await self->read_here(); };
  co_return co_await on_context(channel_->ctx_, std::move(fn));
}

asio::awaitable<RpcStatus> ClientCall::finish() {
  auto self = shared_from_this();
  auto fn = [self]() -> asio::awaitable<RpcStatus> { co_return co_await self->finish_here(); };
  co_return co_await on_context(channel_->ctx_, std::move(fn));
}

// Posts even when called on the channel's thread, so the call is still open when this returns; the
// handler keeps it alive until then.
void ClientCall::cancel() {
  asio::post(channel_->ctx_, [self = shared_from_this()] {
    self->end_with(RpcStatus(Code::Cancelled, "call cancelled"), true);
  });
}

}  // namespace nusk::platform::grpc

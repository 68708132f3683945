#pragma once
// Typed client calls over the protobuf codec.
//
//   auto r = co_await unary_call<PutResponse>(*channel, "/etcdserverpb.KV/Put", req, opts);
//   if (!r) ... r.error().code, r.error().message ...; else r->message, r->metadata
//
//   auto p = co_await start_unary<CampaignResponse>(*channel, path, req);   // cancellable
//   ... (*p)->cancel(); auto r = co_await (*p)->result();
//
//   auto s = co_await open_stream<WatchRequest, WatchResponse>(*channel, "/etcdserverpb.Watch/Watch");
//   co_await s->write(req); auto next = co_await s->read(); ... s->cancel();

#include "platform/grpc/client.hpp"
#include "platform/grpc/server.hpp"
#include "platform/proto/codec.hpp"

namespace nusk::platform::grpc {

// Decodes a reply; a decode failure is status 13 with the decoder's text.
template <class M>
RpcResult<M> decode_reply(std::string_view bytes) {
  auto m = proto::decode<M>(bytes);
  if (!m) return rpc_error(Code::Internal, m.error().message());
  return std::move(*m);
}

template <class Resp>
RpcResult<Response<Resp>> typed_response(RpcResult<RawResponse> raw) {
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto m = decode_reply<Resp>(raw->message);
  if (!m) return std::unexpected(std::move(m.error()));
  return Response<Resp>{std::move(*m), std::move(raw->metadata)};
}

template <class Resp, class Req>
asio::awaitable<RpcResult<Response<Resp>>> unary_call(Channel& channel, std::string path, const Req& request,
                                                      CallOptions options = {}) {
  auto raw = co_await channel.unary(std::move(path), proto::encode(request), std::move(options));
  co_return typed_response<Resp>(std::move(raw));
}

// A unary call that can be cancelled while it waits (a call that may block
// for long, such as an election campaign): the request is sent at start.
template <class Resp>
class PendingUnary {
 public:
  explicit PendingUnary(std::shared_ptr<ClientCall> call) : call_(std::move(call)) {}
  // The reply, or the status (CANCELLED after cancel()).
  asio::awaitable<RpcResult<Response<Resp>>> result() {
    auto raw = co_await call_->unary_result();
    co_return typed_response<Resp>(std::move(raw));
  }
  // Thread-safe; resets the stream.
  void cancel() { call_->cancel(); }

 private:
  std::shared_ptr<ClientCall> call_;
};

template <class Resp, class Req>
asio::awaitable<RpcResult<std::shared_ptr<PendingUnary<Resp>>>> start_unary(Channel& channel,
                                                                            std::string path,
                                                                            const Req& request,
                                                                            CallOptions options = {}) {
  auto call = co_await channel.start_call(std::move(path), std::move(options));
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_await (*call)->write(proto::encode(request), true);
  co_return std::make_shared<PendingUnary<Resp>>(std::move(*call));
}

// A bidirectional stream of Req messages out and Resp messages in.
template <class Req, class Resp>
class Stream {
 public:
  explicit Stream(std::shared_ptr<ClientCall> call) : call_(std::move(call)) {}

  // False once the call is over (finish() tells why).
  asio::awaitable<bool> write(const Req& m, bool last = false) {
    return call_->write(proto::encode(m), last);
  }
  asio::awaitable<void> writes_done() { return call_->writes_done(); }
  // The next message; nullopt when the server ended the stream with OK; an
  // error for any other end (a reply that does not decode cancels the call).
  asio::awaitable<RpcResult<std::optional<Resp>>> read() {
    auto bytes = co_await call_->read();
    if (!bytes) {
      auto st = co_await call_->finish();
      if (!st.ok()) co_return std::unexpected(std::move(st));
      co_return std::optional<Resp>{};
    }
    auto m = decode_reply<Resp>(*bytes);
    if (!m) {
      call_->cancel();
      co_return std::unexpected(std::move(m.error()));
    }
    co_return std::optional<Resp>(std::move(*m));
  }
  asio::awaitable<RpcStatus> finish() { return call_->finish(); }
  void cancel() { call_->cancel(); }
  ClientCall& call() { return *call_; }

 private:
  std::shared_ptr<ClientCall> call_;
};

template <class Req, class Resp>
asio::awaitable<RpcResult<std::unique_ptr<Stream<Req, Resp>>>> open_stream(Channel& channel, std::string path,
                                                                           CallOptions options = {}) {
  auto call = co_await channel.start_call(std::move(path), std::move(options));
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return std::make_unique<Stream<Req, Resp>>(std::move(*call));
}

}  // namespace nusk::platform::grpc

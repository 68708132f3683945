#pragma once
// etcd v3 client over one gRPC channel: every request is its own HTTP/2
// stream on the one connection, so requests run concurrently and a Campaign
// that waits at the server for its election holds nothing else up.
//
// Every method may be awaited from any executor. Cancelling the awaiting
// coroutine (terminal cancellation, e.g. TaskHandle::abort) resets the call's
// stream; a Campaign that is cancelled this way withdraws at the server.
//
// Failures are gRPC statuses as received (a transport failure is status 14);
// etcd 3.4 answers election errors as status 2 with the plain error text
// ("election: no leader").

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/etcd/messages.hpp"
#include "platform/grpc/client.hpp"
#include "platform/grpc/typed.hpp"

namespace nusk::platform::etcd {

namespace asio = boost::asio;
using grpc::RpcStatus;

template <class T>
using EtcdResult = std::expected<T, RpcStatus>;

// The text of a failed request: "etcd request failed: status=2, message=...".
std::string error_text(const RpcStatus& status);
// The same as an Error whose code is the gRPC status code.
Error to_error(const RpcStatus& status);

// The range end that selects every key beginning with `prefix`: the prefix
// with its last byte below 0xFF incremented and what follows dropped; "\0"
// (every key) when there is no such byte.
std::string prefix_range_end(std::string_view prefix);

template <class Req, class Resp>
using RawStream = grpc::Stream<Req, Resp>;

// Sending side of a lease keep-alive stream.
class LeaseKeeper {
 public:
  LeaseKeeper(std::shared_ptr<RawStream<LeaseKeepAliveRequest, LeaseKeepAliveResponse>> s, int64_t id)
      : stream_(std::move(s)), id_(id) {}
  int64_t id() const { return id_; }
  // Sends one keep-alive request for the lease.
  asio::awaitable<EtcdResult<void>> keep_alive();

 private:
  std::shared_ptr<RawStream<LeaseKeepAliveRequest, LeaseKeepAliveResponse>> stream_;
  int64_t id_;
};

// Receiving side of a lease keep-alive stream.
class LeaseKeepAliveStream {
 public:
  explicit LeaseKeepAliveStream(std::shared_ptr<RawStream<LeaseKeepAliveRequest, LeaseKeepAliveResponse>> s)
      : stream_(std::move(s)) {}
  // The next response; nullopt when the server ended the stream.
  asio::awaitable<EtcdResult<std::optional<LeaseKeepAliveResponse>>> message() { return stream_->read(); }

 private:
  std::shared_ptr<RawStream<LeaseKeepAliveRequest, LeaseKeepAliveResponse>> stream_;
};

// Sending side of a watch stream: the watch id and further requests.
class Watcher {
 public:
  Watcher(std::shared_ptr<RawStream<WatchRequest, WatchResponse>> s, int64_t id)
      : stream_(std::move(s)), watch_id_(id) {}
  int64_t watch_id() const { return watch_id_; }
  // Asks for a progress notification.
  asio::awaitable<EtcdResult<void>> request_progress();
  // Cancels the watch; the server answers with a canceled response.
  asio::awaitable<EtcdResult<void>> cancel();

 private:
  std::shared_ptr<RawStream<WatchRequest, WatchResponse>> stream_;
  int64_t watch_id_;
};

// Receiving side of a watch stream.
class WatchStream {
 public:
  explicit WatchStream(std::shared_ptr<RawStream<WatchRequest, WatchResponse>> s) : stream_(std::move(s)) {}
  // The next response; nullopt when the server ended the stream.
  asio::awaitable<EtcdResult<std::optional<WatchResponse>>> message() { return stream_->read(); }

 private:
  std::shared_ptr<RawStream<WatchRequest, WatchResponse>> stream_;
};

class Client {
 public:
  // A client of one endpoint ("http://host:port" or "host:port") whose
  // connection lives on `ctx`. Connects before it returns; the error is the
  // connect failure. The channel options set the connection's liveness
  // PINGs (a lost connection ends every call on it with UNAVAILABLE).
  static asio::awaitable<Result<std::shared_ptr<Client>>> connect(asio::io_context& ctx,
                                                                  std::string_view endpoint);
  static asio::awaitable<Result<std::shared_ptr<Client>>> connect(asio::io_context& ctx,
                                                                  std::string_view endpoint,
                                                                  grpc::ChannelOptions options);

  // ---- KV
  asio::awaitable<EtcdResult<PutResponse>> put(PutRequest request);
  asio::awaitable<EtcdResult<RangeResponse>> range(RangeRequest request);
  asio::awaitable<EtcdResult<DeleteRangeResponse>> delete_range(DeleteRangeRequest request);
  asio::awaitable<EtcdResult<TxnResponse>> txn(TxnRequest request);

  // ---- Lease. `timeout` bounds the whole request, connecting included, on
  // the channel's time.
  asio::awaitable<EtcdResult<LeaseGrantResponse>> lease_grant(int64_t ttl, int64_t id = 0);
  asio::awaitable<EtcdResult<LeaseRevokeResponse>> lease_revoke(
      int64_t id, std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt);
  // Opens a keep-alive stream for lease `id`; nothing is sent yet.
  asio::awaitable<EtcdResult<std::pair<LeaseKeeper, LeaseKeepAliveStream>>> lease_keep_alive(int64_t id);

  // ---- Watch: opens a stream, sends the create request and waits for the
  // server's confirmation (a refused creation is status 2 with its reason).
  asio::awaitable<EtcdResult<std::pair<Watcher, WatchStream>>> watch(WatchCreateRequest request);

  // ---- Election
  // Waits at the server until this value leads the election (no time-out).
  asio::awaitable<EtcdResult<CampaignResponse>> campaign(std::string name, std::string value, int64_t lease);
  asio::awaitable<EtcdResult<LeaderResponse>> leader(std::string name);
  asio::awaitable<EtcdResult<ResignResponse>> resign(LeaderKey leader);

  const std::string& endpoint() const { return endpoint_; }

  Client(std::shared_ptr<grpc::Channel> channel, std::string endpoint)
      : channel_(std::move(channel)), endpoint_(std::move(endpoint)) {}

 private:
  template <class Resp, class Req>
  asio::awaitable<EtcdResult<Resp>> unary(std::string path, const Req& request,
                                          grpc::CallOptions options = {});

  std::shared_ptr<grpc::Channel> channel_;
  std::string endpoint_;
};

}  // namespace nusk::platform::etcd

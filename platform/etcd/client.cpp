/*
 * Turns etcd requests into gRPC calls on one shared channel and returns failures as the gRPC
 * status inside a std::expected. Simple requests fill a message and pass through unary, which
 * hands back the message of the reply. Leases and watches can also open a two-way stream, split
 * into a sending and a receiving half that share ownership of it; a send reports just that the
 * write went through, and the answer is read from the other half. The connect functions wait for
 * the channel to be ready before they build a Client.
 */
#include "platform/etcd/client.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace nusk::platform::etcd {

namespace {
// These are gRPC method paths, "/package.Service/Method", and must match the server's names to the
// letter. The election calls belong to a different package from the rest.
constexpr const char* kPut = "/etcdserverpb.KV/Put";
constexpr const char* kRange = "/etcdserverpb.KV/Range";
constexpr const char* kDeleteRange = "/etcdserverpb.KV/DeleteRange";
constexpr const char* kTxn = "/etcdserverpb.KV/Txn";
constexpr const char* kWatch = "/etcdserverpb.Watch/Watch";
constexpr const char* kLeaseGrant = "/etcdserverpb.Lease/LeaseGrant";
constexpr const char* kLeaseRevoke = "/etcdserverpb.Lease/LeaseRevoke";
constexpr const char* kLeaseKeepAlive = "/etcdserverpb.Lease/LeaseKeepAlive";
constexpr const char* kCampaign = "/v3electionpb.Election/Campaign";
constexpr const char* kLeader = "/v3electionpb.Election/Leader";
constexpr const char* kResign = "/v3electionpb.Election/Resign";

// A failed stream write yields just false, so the status is supplied here. The bare
// std::unexpected converts to whichever EtcdResult the caller returns.
std::unexpected<RpcStatus> closed_stream() {
  return std::unexpected(RpcStatus(grpc::Code::Unavailable, "stream is closed"));
}
}  // namespace

std::string error_text(const RpcStatus& status) {
  return fmt::format("etcd request failed: status={}, message={}", status.code, status.message);
}

Error to_error(const RpcStatus& status) { return Error(error_text(status), status.code); }

std::string prefix_range_end(std::string_view prefix) {
  std::string end(prefix);
  // Trailing 0xFF bytes cannot be incremented and are dropped: "a\xFF\xFF" shrinks to "a" and
  // becomes "b".
  while (!end.empty()) {
    // Where plain char is signed, 0xFF reads as -1 and would pass the test below, hence the
    // unsigned view of the byte.
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last < 0xFF) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  // Built by count because the literal "\0" would convert to an empty string, which etcd takes as
  // a request for a single key.
  return std::string(1, '\0');
}

// ---- streams

asio::awaitable<EtcdResult<void>> LeaseKeeper::keep_alive() {
  LeaseKeepAliveRequest req;
  req.id = id_;
  if (!co_await stream_->write(req)) co_return closed_stream();
  co_return EtcdResult<void>{};
}

asio::awaitable<EtcdResult<void>> Watcher::request_progress() {
  WatchRequest r;
  // Presence of the field is what marks the kind of request; it needs no content.
  r.progress_request.emplace();
  if (!co_await stream_->write(r)) co_return closed_stream();
  co_return EtcdResult<void>{};
}

asio::awaitable<EtcdResult<void>> Watcher::cancel() {
  WatchRequest r;
  // Uses the id the server gave in its creation response. The stream stays open after this, so
  // that the canceled response can still be read.
  r.cancel_request.emplace().watch_id = watch_id_;
  if (!co_await stream_->write(r)) co_return closed_stream();
  co_return EtcdResult<void>{};
}

// ---- client

asio::awaitable<Result<std::shared_ptr<Client>>> Client::connect(asio::io_context& ctx,
                                                                 std::string_view endpoint) {
  grpc::ChannelOptions options;
  auto r = co_await connect(ctx, endpoint, options);
  co_return r;
}

asio::awaitable<Result<std::shared_ptr<Client>>> Client::connect(asio::io_context& ctx,
                                                                 std::string_view endpoint,
                                                                 grpc::ChannelOptions options) {
  // The endpoint view is read again after the wait for ready(), so the text behind it must live
  // until this coroutine ends.
  auto channel = grpc::Channel::create(ctx, endpoint, options);
  if (!channel) co_return std::unexpected(channel.error());
  // Waiting here makes an unreachable server fail in connect, with the endpoint in the error,
  // rather than in the first request.
  auto ready = co_await (*channel)->ready();
  if (!ready)
    co_return std::unexpected(
        ready.error().context(fmt::format("failed to connect to etcd at {}", endpoint)));
  co_return std::make_shared<Client>(std::move(*channel), std::string(endpoint));
}

// The request is held by reference across the wait, so the caller must keep it alive until the
// result is in. Callers name Resp, and Req is deduced.
template <class Resp, class Req>
asio::awaitable<EtcdResult<Resp>> Client::unary(std::string path, const Req& request,
                                                grpc::CallOptions options) {
  auto r = co_await grpc::unary_call<Resp>(*channel_, std::move(path), request, std::move(options));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return std::move(r->message);
}

// Taking the request by value keeps it in this coroutine's frame while unary refers to it; range,
// delete_range and txn rely on the same.
asio::awaitable<EtcdResult<PutResponse>> Client::put(PutRequest request) {
  co_return co_await unary<PutResponse>(kPut, request);
}

asio::awaitable<EtcdResult<RangeResponse>> Client::range(RangeRequest request) {
  co_return co_await unary<RangeResponse>(kRange, request);
}

asio::awaitable<EtcdResult<DeleteRangeResponse>> Client::delete_range(DeleteRangeRequest request) {
  co_return co_await unary<DeleteRangeResponse>(kDeleteRange, request);
}

asio::awaitable<EtcdResult<TxnResponse>> Client::txn(TxnRequest request) {
  co_return co_await unary<TxnResponse>(kTxn, request);
}

asio::awaitable<EtcdResult<LeaseGrantResponse>> Client::lease_grant(int64_t ttl, int64_t id) {
  LeaseGrantRequest req;
  req.ttl = ttl;
  // An id of 0 asks the server to choose one; the response carries it.
  req.id = id;
  co_return co_await unary<LeaseGrantResponse>(kLeaseGrant, req);
}

asio::awaitable<EtcdResult<LeaseRevokeResponse>> Client::lease_revoke(
    int64_t id, std::optional<std::chrono::steady_clock::duration> timeout) {
  LeaseRevokeRequest req;
  req.id = id;
  if (!timeout) co_return co_await unary<LeaseRevokeResponse>(kLeaseRevoke, req);
  // The deadline covers connecting too, on the channel's time: the loser of
  // the race is cancelled, which resets the call's stream.
  using namespace asio::experimental::awaitable_operators;
  // Nothing is sent yet: the coroutine starts when the combined wait below is awaited. It refers
  // to req, which outlives the race.
  auto revoking = unary<LeaseRevokeResponse>(kLeaseRevoke, req);
  auto timing_out = channel_->time()->sleep_for(*timeout);
  // The result is a variant, with index 0 for the revoke and 1 for the timer. A revoke that fails
  // with a status has still finished, so it wins the race and its status is returned.
  auto outcome = co_await (std::move(revoking) || std::move(timing_out));
  // After a time-out the caller cannot tell whether the server revoked the lease, as the request
  // may already have reached it.
  if (outcome.index() == 1)
    co_return std::unexpected(RpcStatus(grpc::Code::DeadlineExceeded, "Deadline Exceeded"));
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<EtcdResult<std::pair<LeaseKeeper, LeaseKeepAliveStream>>> Client::lease_keep_alive(
    int64_t id) {
  auto s =
      co_await grpc::open_stream<LeaseKeepAliveRequest, LeaseKeepAliveResponse>(*channel_, kLeaseKeepAlive);
  if (!s) co_return std::unexpected(std::move(s.error()));
  std::shared_ptr<RawStream<LeaseKeepAliveRequest, LeaseKeepAliveResponse>> shared(std::move(*s));
  co_return std::pair{LeaseKeeper(shared, id), LeaseKeepAliveStream(shared)};
}

asio::awaitable<EtcdResult<std::pair<Watcher, WatchStream>>> Client::watch(WatchCreateRequest request) {
  auto s = co_await grpc::open_stream<WatchRequest, WatchResponse>(*channel_, kWatch);
  if (!s) co_return std::unexpected(std::move(s.error()));
  std::shared_ptr<RawStream<WatchRequest, WatchResponse>> shared(std::move(*s));
  WatchRequest create;
  create.create_request = std::move(request);
  // When the write fails, finish() tells why. An ok status cannot serve as an error, so
  // Unavailable takes its place.
  if (!co_await shared->write(create)) {
    auto st = co_await shared->finish();
    co_return std::unexpected(st.ok() ? RpcStatus(grpc::Code::Unavailable, "watch stream closed")
                                      : std::move(st));
  }
  // A read has three outcomes: an error, an empty optional when the server ended the stream, or a
  // response.
  auto first = co_await shared->read();
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!*first) co_return std::unexpected(RpcStatus(grpc::Code::Unavailable, "watch stream closed"));
  const WatchResponse& r = **first;
  // Both flags count: a response with created and canceled set together is a refusal too. No
  // Watcher exists yet to end the stream, so it is cancelled here.
  if (!r.created || r.canceled) {
    shared->cancel();
    co_return std::unexpected(
        RpcStatus(grpc::Code::Unknown, fmt::format("watch not created: {}", r.cancel_reason)));
  }
  co_return std::pair{Watcher(shared, r.watch_id), WatchStream(shared)};
}

asio::awaitable<EtcdResult<CampaignResponse>> Client::campaign(std::string name, std::string value,
                                                               int64_t lease) {
  CampaignRequest req;
  req.name = std::move(name);
  req.value = std::move(value);
  // The candidacy is tied to this lease: if the lease ends, etcd deletes the candidate's key and
  // the place in the election is lost.
  req.lease = lease;
  co_return co_await unary<CampaignResponse>(kCampaign, req);
}

asio::awaitable<EtcdResult<LeaderResponse>> Client::leader(std::string name) {
  LeaderRequest req;
  req.name = std::move(name);
  co_return co_await unary<LeaderResponse>(kLeader, req);
}

asio::awaitable<EtcdResult<ResignResponse>> Client::resign(LeaderKey leader) {
  // The key comes from the response of the campaign that was won and identifies which candidacy to
  // give up.
  ResignRequest req;
  req.leader = std::move(leader);
  co_return co_await unary<ResignResponse>(kResign, req);
}

}  // namespace nusk::platform::etcd

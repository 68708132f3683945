#pragma once
// gRPC serving over the HTTP/2 server: a router by service name with the
// unimplemented fallback, and the unary call path (request checks, framing,
// dispatch to an asynchronous operation, answer with trailers or as a
// trailers-only status).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/grpc/frame.hpp"
#include "platform/grpc/status.hpp"
#include "platform/http2/server.hpp"
#include "platform/proto/codec.hpp"

namespace nusk::platform::grpc {

namespace asio = boost::asio;

// What one call holds of the server's request memory budget: its buffered
// request bytes and the allocations of decoding them. Given back when the
// hold is destroyed. Refusals end the call with RESOURCE_EXHAUSTED.
class BudgetHold final : public proto::DecodeBudget {
 public:
  BudgetHold() = default;
  explicit BudgetHold(std::shared_ptr<http2::MemoryBudget> budget) : budget_(std::move(budget)) {}
  BudgetHold(BudgetHold&& o) noexcept : budget_(std::move(o.budget_)), held_(std::exchange(o.held_, 0)) {}
  BudgetHold& operator=(BudgetHold&&) = delete;
  ~BudgetHold() override { give_back(held_); }

  bool take(size_t bytes) override;
  void give_back(size_t bytes);
  size_t held() const { return held_; }

 private:
  std::shared_ptr<http2::MemoryBudget> budget_;
  size_t held_ = 0;
};

// The status of a call refused for want of request memory.
RpcStatus budget_exhausted(const http2::MemoryBudget* budget);

// A decoded request with the call's metadata (request headers, then any
// trailers the client sent after its message).
template <class M>
struct Request {
  M message;
  Metadata metadata;
};

// A reply message with the reply metadata sent as headers.
template <class M>
struct Response {
  M message;
  Metadata metadata;
};

template <class M>
using UnaryResult = RpcResult<Response<M>>;

// Something that answers every request whose path lies under one mount point.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::unique_ptr<http2::StreamHandler> call(http2::StreamRef ref, http2::Request& request) = 0;
};

// Path part of a request target: up to a "?", "/" when empty.
std::string_view request_path(std::string_view target);

// HTTP 200, "grpc-status: 12", "content-type: application/grpc", no body.
void respond_unimplemented(const http2::StreamRef& ref);
// The answer to a request whose header block the HTTP/2 server refused
// (http2::ServerOptions::refused_answer): trailers-only RESOURCE_EXHAUSTED,
// as gRPC answers metadata over its limit, with the refusal's text.
http2::Headers refused_request_answer(std::string_view why);
// A trailers-only answer: content-type, the status metadata, grpc-status and,
// when the text is not empty, the percent-encoded grpc-message.
void respond_status(const http2::StreamRef& ref, const RpcStatus& status);
// A reply: headers (content-type, metadata), one frame, trailers grpc-status 0.
void respond_message(const http2::StreamRef& ref, Metadata metadata, std::string framed);

class Router {
 public:
  // Routes "/" + name + "/" + anything to the service.
  void mount(std::string service_name, std::shared_ptr<Service> service);
  // The handler for the HTTP/2 server (a copy of the routes mounted so far);
  // every other path gets the unimplemented answer.
  http2::RequestHandler handler();

 private:
  std::vector<std::pair<std::string, std::shared_ptr<Service>>> routes_;
};

// The request side of one unary call: checks the encoding, reads the frames
// (the first is decoded into the request, later ones are validated and
// dropped), merges client trailers into the metadata, then starts the
// operation. Subclasses decode and run the operation.
class UnaryCallBase : public http2::StreamHandler {
 public:
  UnaryCallBase(http2::StreamRef ref, size_t max_message)
      : ref_(std::move(ref)), reader_(max_message, "sending request"), hold_(ref_.budget()) {}

  // Checks the request's grpc-encoding; answers and returns false when the
  // call cannot go on.
  bool accept_headers(http2::Request& request);

  void on_data(std::string_view chunk) override;
  void on_end(http2::Headers trailers) override;

 protected:
  // Decodes the first message into the request, its allocations charged to
  // `hold`; later messages are decoded and discarded. A status ends the call.
  virtual std::optional<RpcStatus> decode(std::string_view message, bool first, BudgetHold& hold) = 0;
  // The status of a failed decode: RESOURCE_EXHAUSTED when the budget
  // refused, else 13 with the decoder's text.
  RpcStatus decode_status(const proto::DecodeFailure& failure) const;
  // What the call holds of the budget, handed to the operation's completion.
  BudgetHold take_hold() { return std::move(hold_); }
  const std::shared_ptr<http2::MemoryBudget>& budget() const { return ref_.budget(); }
  // Starts the operation; the call's part ends here.
  virtual void invoke(http2::StreamRef ref, Metadata metadata) = 0;

 private:
  void fail(const RpcStatus& status);

  http2::StreamRef ref_;
  FrameReader reader_;
  BudgetHold hold_;
  size_t held_bytes_ = 0;  // of hold_: the request bytes the reader buffers
  Metadata metadata_;
  bool failed_ = false;
  size_t messages_ = 0;
};

std::string describe_exception(std::exception_ptr e);
// Reply headers, then a status in the trailers (a reply too large to frame).
void respond_headers_then_status(const http2::StreamRef& ref, Metadata metadata, const RpcStatus& status);

// One unary call of a method with request Req and reply Resp. `Op` is a
// callable taking Request<Req>&& and returning
// asio::awaitable<UnaryResult<Resp>>.
template <class Req, class Resp, class Op>
class UnaryCall final : public UnaryCallBase {
 public:
  UnaryCall(http2::StreamRef ref, size_t max_message, Op op)
      : UnaryCallBase(std::move(ref), max_message), op_(std::move(op)) {}

 protected:
  std::optional<RpcStatus> decode(std::string_view message, bool first, BudgetHold& hold) override {
    proto::DecodeFailure failure;
    if (first) {
      if (proto::merge_raw(request_, message, &failure, &hold)) return std::nullopt;
      return decode_status(failure);
    }
    // Held only while the discarded message exists.
    BudgetHold scratch_hold(budget());
    Req scratch{};
    if (proto::merge_raw(scratch, message, &failure, &scratch_hold)) return std::nullopt;
    return decode_status(failure);
  }

  void invoke(http2::StreamRef ref, Metadata metadata) override {
    // The operation runs to its end even when the client resets the call
    // meanwhile; only the answer is then dropped.
    // The completion keeps the operation's owner (the adapter with its
    // reference to the implementation) alive until the operation is done.
    // The request's share of the memory budget goes back once the
    // operation, which owns the request, has ended.
    auto ex = ref.executor();
    auto task = op_(Request<Req>{std::move(request_), std::move(metadata)});
    asio::co_spawn(ex, std::move(task),
                   [ref = std::move(ref), keep = std::move(op_), hold = take_hold()](
                       std::exception_ptr e, UnaryResult<Resp> result) {
                     (void)keep;
                     (void)hold;
                     if (e) return respond_status(ref, RpcStatus(Code::Unknown, describe_exception(e)));
                     if (!result) return respond_status(ref, result.error());
                     const Resp& m = result->message;
                     const size_t len = proto::encoded_len(m);
                     if (len > kMaxFrameLength) {
                       return respond_headers_then_status(ref, std::move(result->metadata),
                                                          reply_too_large(len));
                     }
                     std::string framed;
                     framed.reserve(kFrameHeader + len);
                     append_frame_header(framed, static_cast<uint32_t>(len));
                     proto::encode(m, framed);
                     respond_message(ref, std::move(result->metadata), std::move(framed));
                   });
  }

 private:
  Op op_;
  Req request_{};
};

}  // namespace nusk::platform::grpc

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
      : ref_(std::move(ref)), reader_(max_message, "sending request") {}

  // Checks the request's grpc-encoding; answers and returns false when the
  // call cannot go on.
  bool accept_headers(http2::Request& request);

  void on_data(std::string_view chunk) override;
  void on_end(http2::Headers trailers) override;

 protected:
  // Decodes the first message into the request; later messages are decoded
  // and discarded. An error text ends the call with status 13.
  virtual std::optional<std::string> decode(std::string_view message, bool first) = 0;
  // Starts the operation; the call's part ends here.
  virtual void invoke(http2::StreamRef ref, Metadata metadata) = 0;

 private:
  void fail(const RpcStatus& status);

  http2::StreamRef ref_;
  FrameReader reader_;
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
  std::optional<std::string> decode(std::string_view message, bool first) override {
    if (first) return error_text(proto::merge(request_, message));
    Req scratch{};
    return error_text(proto::merge(scratch, message));
  }

  void invoke(http2::StreamRef ref, Metadata metadata) override {
    // The operation runs to its end even when the client resets the call
    // meanwhile; only the answer is then dropped.
    // The completion keeps the operation's owner (the adapter with its
    // reference to the implementation) alive until the operation is done.
    auto ex = ref.executor();
    auto task = op_(Request<Req>{std::move(request_), std::move(metadata)});
    asio::co_spawn(
        ex, std::move(task),
        [ref = std::move(ref), keep = std::move(op_)](std::exception_ptr e, UnaryResult<Resp> result) {
          (void)keep;
          if (e) return respond_status(ref, RpcStatus(Code::Unknown, describe_exception(e)));
          if (!result) return respond_status(ref, result.error());
          const Resp& m = result->message;
          const size_t len = proto::encoded_len(m);
          if (len > kMaxFrameLength) {
            return respond_headers_then_status(ref, std::move(result->metadata), reply_too_large(len));
          }
          std::string framed;
          framed.reserve(kFrameHeader + len);
          append_frame_header(framed, static_cast<uint32_t>(len));
          proto::encode(m, framed);
          respond_message(ref, std::move(result->metadata), std::move(framed));
        });
  }

 private:
  static std::optional<std::string> error_text(const nusk::Status& st) {
    if (st) return std::nullopt;
    return st.error().message();
  }

  Op op_;
  Req request_{};
};

}  // namespace nusk::platform::grpc

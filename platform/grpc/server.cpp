/*
 * Routes each request by path prefix to a mounted service, or answers it as unimplemented, and
 * runs the receiving side of a unary call. In UnaryCallBase the calls must come in order:
 * accept_headers stores the metadata, on_data feeds chunks to the frame reader and decodes
 * messages, and on_end adds the trailers and starts the operation. Once failed_ is set, later data
 * and the end of the stream are ignored, so a call is not answered twice. Request bytes and
 * decoding allocations are charged to one BudgetHold, which moves on to the operation's
 * completion.
 */
#include "platform/grpc/server.hpp"

#include <fmt/format.h>

namespace nusk::platform::grpc {

namespace {
const std::string kContentType = "content-type";
const std::string kGrpc = "application/grpc";

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  return true;
}

// Also used for trailers, so it adds only the status fields; an empty message yields no
// grpc-message at all.
void push_status(http2::Headers& h, const RpcStatus& status) {
  h.push_back({"grpc-status", std::to_string(status.code)});
  if (!status.message.empty()) h.push_back({"grpc-message", percent_encode(status.message)});
}
}  // namespace

// The result is a view into target, which must outlive it. "/a.B/M?x=1" gives "/a.B/M", and "?x=1"
// gives "/".
std::string_view request_path(std::string_view target) {
  auto q = target.find('?');
  if (q != std::string_view::npos) target = target.substr(0, q);
  return target.empty() ? std::string_view("/") : target;
}

http2::Headers refused_request_answer(std::string_view why) {
  // The result is a bare header list, not an http2::Response, so :status has to be spelled out
  // here.
  http2::Headers h = {{":status", "200"}, {kContentType, kGrpc}};
  push_status(h, RpcStatus(Code::ResourceExhausted, std::string(why)));
  return h;
}

void respond_unimplemented(const http2::StreamRef& ref) {
  http2::Response r;
  r.headers = {{"grpc-status", "12"}, {kContentType, kGrpc}};
  ref.respond(std::move(r));
}

void respond_status(const http2::StreamRef& ref, const RpcStatus& status) {
  http2::Response r;
  // Three covers content-type, grpc-status and the optional grpc-message.
  r.headers.reserve(3 + status.metadata.size());
  r.headers.push_back({kContentType, kGrpc});
  for (const auto& m : status.metadata) r.headers.push_back(m);
  push_status(r.headers, status);
  ref.respond(std::move(r));
}

void respond_message(const http2::StreamRef& ref, Metadata metadata, std::string framed) {
  http2::Response r;
  r.headers.reserve(1 + metadata.size());
  r.headers.push_back({kContentType, kGrpc});
  for (auto& m : metadata) r.headers.push_back(std::move(m));
  r.body = std::move(framed);
  r.has_trailers = true;
  // The status goes in the trailers because it must follow the body, which the caller has already
  // framed.
  r.trailers.push_back({"grpc-status", "0"});
  ref.respond(std::move(r));
}

void respond_headers_then_status(const http2::StreamRef& ref, Metadata metadata, const RpcStatus& status) {
  http2::Response r;
  r.headers.push_back({kContentType, kGrpc});
  for (auto& m : metadata) r.headers.push_back(std::move(m));
  r.has_trailers = true;
  push_status(r.trailers, status);
  ref.respond(std::move(r));
}

// Rethrowing is the only way to look inside an exception_ptr; e must not be null, which the
// completion in UnaryCall::invoke checks first.
std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// ---- budget

bool BudgetHold::take(size_t bytes) {
  // Without a budget nothing is counted, so held_ stays 0 and give_back has nothing to return.
  if (!budget_) return true;
  if (!budget_->try_take(bytes)) return false;
  held_ += bytes;
  return true;
}

void BudgetHold::give_back(size_t bytes) {
  // Capped at what is held, so the budget never gets back more than this hold took from it.
  bytes = std::min(bytes, held_);
  if (!budget_ || bytes == 0) return;
  held_ -= bytes;
  budget_->give_back(bytes);
}

RpcStatus budget_exhausted(const http2::MemoryBudget* budget) {
  return RpcStatus(Code::ResourceExhausted,
                   fmt::format("the server's memory for requests in flight ({} bytes) is exhausted; "
                               "retry later or send a smaller request",
                               budget ? budget->limit() : 0));
}

// ---- Router

void Router::mount(std::string service_name, std::shared_ptr<Service> service) {
  // The closing slash keeps service "a.B" from matching "/a.BC/M".
  routes_.emplace_back("/" + service_name + "/", std::move(service));
}

http2::RequestHandler Router::handler() {
  return
      [routes = routes_](http2::StreamRef ref, http2::Request& req) -> std::unique_ptr<http2::StreamHandler> {
        std::string_view path = request_path(req.path);
        // The first match in mount order wins. The path must be longer than the prefix, so "/a.B/"
        // with no method name falls through to the unimplemented answer.
        for (auto& [prefix, service] : routes)
          if (path.size() > prefix.size() && path.starts_with(prefix))
            return service->call(std::move(ref), req);
        respond_unimplemented(ref);
        return nullptr;
      };
}

// ---- UnaryCallBase

bool UnaryCallBase::accept_headers(http2::Request& request) {
  // Only the first grpc-encoding counts; a value with other than visible
  // ASCII and tabs counts as absent.
  if (const auto* enc = http2::find_header(request.headers, "grpc-encoding");
      enc && visible_ascii(enc->value) && enc->value != "identity") {
    failed_ = true;
    respond_status(ref_,
                   RpcStatus(Code::Unimplemented,
                             fmt::format("Content is compressed with `{}` which isn't supported", enc->value),
                             {{"grpc-accept-encoding", "identity"}}));
    return false;
  }
  // Takes the headers out of the request, so the caller finds them gone after a true return.
  metadata_ = std::move(request.headers);
  return true;
}

void UnaryCallBase::fail(const RpcStatus& status) {
  failed_ = true;
  respond_status(ref_, status);
}

RpcStatus UnaryCallBase::decode_status(const proto::DecodeFailure& failure) const {
  if (failure.reason == proto::Reason::MemoryBudget) return budget_exhausted(budget().get());
  return RpcStatus(Code::Internal, failure.text());
}

void UnaryCallBase::on_data(std::string_view chunk) {
  if (failed_) return;
  // The chunk is held while it is read; afterwards only what the reader
  // keeps buffered of it stays charged.
  if (!hold_.take(chunk.size())) return fail(budget_exhausted(budget().get()));
  std::optional<RpcStatus> bad;
  auto err = reader_.feed(chunk, [&](std::string_view msg) {
    // The reader may deliver more messages from this chunk after a failure; they are skipped so
    // that the first failure is kept.
    if (bad) return;
    bad = decode(msg, messages_ == 0, hold_);
    ++messages_;
  });
  // Settles the charge to what the reader now buffers. With 100 bytes held before and a chunk of
  // 50, 150 are charged: a buffer of 120 gives back 30, while one of 200 takes 50 more. Charges
  // made by decode stay in the hold.
  const size_t buffered = reader_.buffered_capacity();
  if (buffered > held_bytes_ + chunk.size()) {
    if (!hold_.take(buffered - held_bytes_ - chunk.size())) return fail(budget_exhausted(budget().get()));
  } else {
    hold_.give_back(held_bytes_ + chunk.size() - buffered);
  }
  held_bytes_ = buffered;
  // A message that did not decode came before any header fault that the same
  // chunk carried after it: the first fault decides the status.
  if (bad) return fail(std::move(*bad));
  if (err) return fail(*err);
}

void UnaryCallBase::on_end(http2::Headers trailers) {
  if (failed_) return;
  // Checked before the message count, so a stream cut inside its first frame is reported as an
  // unexpected end and not as a missing message.
  if (reader_.mid_frame()) return fail(RpcStatus(Code::Internal, "Unexpected EOF decoding stream."));
  if (messages_ == 0) return fail(RpcStatus(Code::Internal, "Missing request message."));
  for (auto& t : trailers) metadata_.push_back(std::move(t));
  failed_ = true;  // nothing more to do for this handler
  invoke(ref_, std::move(metadata_));
}

}  // namespace nusk::platform::grpc

#pragma once
// gRPC status codes, the status value of a call, and the percent-encoding of
// the "grpc-message" header.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/http2/types.hpp"
#include "platform/log/log.hpp"

namespace nusk::platform::grpc {

inline constexpr std::string_view kTarget = log::kGrpcTarget;

using Metadata = http2::Headers;

enum class Code : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The outcome of a call that did not produce a reply: a code (any int, as
// received), a text and metadata sent along with it.
struct RpcStatus {
  int code = 0;
  std::string message;
  Metadata metadata;

  RpcStatus() = default;
  RpcStatus(Code c, std::string msg, Metadata md = {})
      : code(static_cast<int>(c)), message(std::move(msg)), metadata(std::move(md)) {}
  RpcStatus(int c, std::string msg) : code(c), message(std::move(msg)) {}

  bool ok() const { return code == 0; }
  bool is(Code c) const { return code == static_cast<int>(c); }
};

template <class T>
using RpcResult = std::expected<T, RpcStatus>;

inline std::unexpected<RpcStatus> rpc_error(Code code, std::string message) {
  return std::unexpected<RpcStatus>(RpcStatus(code, std::move(message)));
}

// Bytes outside 0x20..0x7E and '%' become %XX (upper-case hex).
std::string percent_encode(std::string_view text);
// Reverses percent_encode; a '%' not followed by two hex digits stays as is.
std::string percent_decode(std::string_view text);

// The status of an HTTP/2 stream reset, as a gRPC client reports it.
RpcStatus status_from_reset(uint32_t h2_error_code);
// The status of a response whose HTTP status is not 200.
RpcStatus status_from_http(int http_status);

}  // namespace nusk::platform::grpc

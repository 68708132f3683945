/*
 * Converts status text to and from its percent-encoded header form, and maps HTTP/2 reset codes
 * and HTTP statuses to gRPC statuses. The functions keep no state and do not depend on each other.
 */
#include "platform/grpc/status.hpp"

#include <fmt/format.h>

#include "platform/base/hex.hpp"

namespace nusk::platform::grpc {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that c >> 4 stays within 0..15 as an index into kHex. Byte 0xE9 becomes "%E9",
  // and '%' itself becomes "%25".
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7E && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // With the loop's own step this passes all three characters. Decoded output is not scanned
        // again: "%2541" gives "%41", not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

RpcStatus status_from_reset(uint32_t code) {
  switch (code) {
    case 0x7:  // REFUSED_STREAM
      return {Code::Unavailable, "stream refused by the server"};
    case 0x8:  // CANCEL
      return {Code::Cancelled, "stream cancelled by the server"};
    case 0xb:  // ENHANCE_YOUR_CALM
      return {Code::ResourceExhausted, "stream reset by the server: ENHANCE_YOUR_CALM"};
    case 0xc:  // INADEQUATE_SECURITY
      return {Code::PermissionDenied, "stream reset by the server: INADEQUATE_SECURITY"};
    default:
      // Keeps the number in the text, since all other reset codes share Internal.
      return {Code::Internal, fmt::format("stream reset by the server with error code {}", code)};
  }
}

RpcStatus status_from_http(int http_status) {
  // Stays Unknown for any status not listed below, such as 500; the text still carries the number.
  Code c = Code::Unknown;
  switch (http_status) {
    case 400:
      c = Code::Internal;
      break;
    case 401:
      c = Code::Unauthenticated;
      break;
    case 403:
      c = Code::PermissionDenied;
      break;
    case 404:
      c = Code::Unimplemented;
      break;
    case 429:
    case 502:
    case 503:
    case 504:
      c = Code::Unavailable;
      break;
    default:
      break;
  }
  return {c, fmt::format("HTTP status {} in a gRPC response", http_status)};
}

}  // namespace nusk::platform::grpc

#pragma once
// Plain values exchanged between the HTTP/2 sessions and their users.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log/log.hpp"

namespace nusk::platform::http2 {

inline constexpr std::string_view kTarget = log::kHttp2Target;

namespace asio = boost::asio;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name (names are lower case on the wire).
const Header* find_header(const Headers& headers, std::string_view name);

// A request as the server received it: pseudo-headers apart, the other
// headers in the order they were sent.
struct Request {
  std::string method;
  std::string scheme;
  std::string authority;
  std::string path;
  Headers headers;
};

// A whole response. With an empty body and no trailers the header block ends
// the stream; with trailers they follow the body in a second header block.
struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  bool has_trailers = false;
  Headers trailers;
};

// Chooses the io_context a new connection lives on.
using ContextPicker = std::function<asio::io_context&()>;

// RST_STREAM / GOAWAY error codes used by this layer's users.
inline constexpr uint32_t kNoError = 0x0;
inline constexpr uint32_t kProtocolError = 0x1;
inline constexpr uint32_t kInternalError = 0x2;
inline constexpr uint32_t kRefusedStream = 0x7;
inline constexpr uint32_t kCancel = 0x8;
inline constexpr uint32_t kEnhanceYourCalm = 0xb;

}  // namespace nusk::platform::http2

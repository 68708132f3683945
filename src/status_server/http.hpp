#pragma once
// The request and response values every endpoint of the status port works
// with, whichever protocol (HTTP/1.1 or HTTP/2) carried them.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nusk::status_server {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Bodies are read up to this size; the rest is not kept.
inline constexpr size_t kMaxBodyBytes = 64 * 1024;

struct StatusRequest {
  std::string method;
  std::string target;   // the request target as received ("/path?query")
  std::string version;  // "HTTP/1.1", "HTTP/2.0"
  HeaderList headers;   // in the order received
  std::string body;     // at most kMaxBodyBytes
  bool body_truncated = false;

  // The value of the first header with that name (case-insensitive), or
  // nullptr.
  const std::string* header(std::string_view name) const;
  // The path component without the query; an empty path reads as "/", a
  // target that is not a path (an authority, "*") gives the empty text.
  std::string path() const;
  // The text after the first "?", or empty.
  std::string_view query() const;
};

struct StatusResponse {
  int status = 200;
  HeaderList headers;
  std::string body;
};

// A status with a plain-text body and no headers.
StatusResponse make_response(int status, std::string body);

// The query parsed as application/x-www-form-urlencoded: "&" separates pairs,
// the first "=" name and value, "+" is a space, percent escapes are decoded;
// a repeated name keeps its last value. Never fails.
std::map<std::string, std::string> parse_query(std::string_view query);

// The request for the not-found body: method, target, version, headers and
// body, with the values of credential headers replaced.
std::string render_request(const StatusRequest& req);

// Rust-style integer parsing with its error texts ("cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit
// in target type", "number too small to fit in target type"). A leading "+"
// is accepted, a "-" only for signed types.
struct ParseIntResult {
  bool ok = false;
  long long s = 0;
  unsigned long long u = 0;
  std::string error;
};
ParseIntResult parse_u64(std::string_view text);
ParseIntResult parse_i64(std::string_view text);
ParseIntResult parse_i32(std::string_view text);

// A text in double quotes with backslash escapes for quotes, backslashes and
// control characters.
std::string quote_debug(std::string_view s);

}  // namespace nusk::status_server

/*
 * Takes apart the text of a status request and renders it for people to read. An endpoint
 * typically passes query() to parse_query and the values it finds to one of the integer parsers,
 * which report bad input through an error text instead of throwing. The three public parsers share
 * one routine and differ in their bounds and in whether "-" is accepted.
 */
#include "src/status_server/http.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <limits>

#include "platform/base/hex.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"

namespace nusk::status_server {

namespace {

// The casts matter: std::tolower is undefined for a negative char other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Decodes in one pass, so "%2B" yields a "+" that is not turned into a space afterwards. An
// incomplete or non-hexadecimal escape such as "%4" or "%zz" is copied as it stands.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Names whose values render_request hides, matched without regard to case.
constexpr std::array<std::string_view, 3> kCredentialHeaders = {"authorization", "proxy-authorization",
                                                                "cookie"};

// Collects the magnitude unsigned and applies the sign at the end, because the smallest signed
// value has a magnitude one above the largest. For unsigned types a "-" stays among the digits and
// is refused there.
ParseIntResult parse_int(std::string_view text, bool is_signed, long long min, unsigned long long max) {
  ParseIntResult r;
  if (text.empty()) {
    r.error = "cannot parse integer from empty string";
    return r;
  }
  bool neg = false;
  std::string_view digits = text;
  if (digits[0] == '+' || (is_signed && digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
    if (digits.empty()) {
      r.error = "invalid digit found in string";
      return r;
    }
  }
  unsigned long long mag = 0;
  // Adding 1 before negating avoids overflow on the minimum: for 32 bits, -2147483648 becomes
  // 2147483647, then 2147483648.
  const unsigned long long limit = neg ? static_cast<unsigned long long>(-(min + 1)) + 1 : max;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      r.error = "invalid digit found in string";
      return r;
    }
    unsigned d = static_cast<unsigned>(c - '0');
    // Checks before multiplying. With limit 2147483647 and mag 214748364, the digit 7 gives
    // 214748364 and passes, while 8 gives 214748363 and is refused.
    if (mag > (limit - d) / 10) {
      r.error = neg ? "number too small to fit in target type" : "number too large to fit in target type";
      return r;
    }
    mag = mag * 10 + d;
  }
  r.ok = true;
  // The magnitude without its sign: "-5" gives u = 5 and s = -5, so callers of the signed parsers
  // must read s.
  r.u = mag;
  r.s = neg ? static_cast<long long>(0ULL - mag) : static_cast<long long>(mag);
  return r;
}

}  // namespace

// The pointer refers into `headers` and lives no longer than that entry.
const std::string* StatusRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return &v;
  return nullptr;
}

std::string StatusRequest::path() const {
  std::string_view t = target;
  if (t.empty() || t[0] == '?') return "/";
  if (t[0] != '/') {
    // An absolute form carries its path after the authority.
    auto scheme = t.find("://");
    if (scheme == std::string_view::npos) return "";
    auto slash = t.find_first_of("/?", scheme + 3);
    if (slash == std::string_view::npos || t[slash] == '?') return "/";
    t.remove_prefix(slash);
  }
  return std::string(t.substr(0, t.find('?')));
}

std::string_view StatusRequest::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

StatusResponse make_response(int status, std::string body) {
  return StatusResponse{status, {}, std::move(body)};
}

// Splits before decoding, so an escaped "&" or "=" stays inside its name or value. "a=1&&b&a=2"
// gives a = "2" and b = "".
std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string name = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    out[std::move(name)] = std::move(value);
  }
  return out;
}

std::string quote_debug(std::string_view s) {
  std::string out;
  debug_fmt::append_quoted(out, s);
  return out;
}

std::string render_request(const StatusRequest& req) {
  std::string out = fmt::format("Request {{ method: {}, uri: {}, version: {}, headers: {{", req.method,
                                req.target, req.version);
  bool first = true;
  for (const auto& [n, v] : req.headers) {
    bool secret = false;
    for (auto c : kCredentialHeaders) secret = secret || iequals(n, c);
    // The first header follows a space and later ones a comma; with no headers the braces close as
    // "{}".
    out += first ? " " : ", ";
    first = false;
    out += quote_debug(n);
    out += ": ";
    out += secret ? std::string("\"<redacted>\"") : quote_debug(v);
  }
  out += first ? "}" : " }";
  out += ", body: ";
  out += quote_debug(req.body);
  if (req.body_truncated) out += " (truncated)";
  out += " }";
  return out;
}

ParseIntResult parse_u64(std::string_view text) {
  return parse_int(text, false, 0, std::numeric_limits<unsigned long long>::max());
}
ParseIntResult parse_i64(std::string_view text) {
  return parse_int(text, true, std::numeric_limits<long long>::min(),
                   static_cast<unsigned long long>(std::numeric_limits<long long>::max()));
}
ParseIntResult parse_i32(std::string_view text) {
  return parse_int(text, true, std::numeric_limits<int32_t>::min(),
                   static_cast<unsigned long long>(std::numeric_limits<int32_t>::max()));
}

}  // namespace nusk::status_server

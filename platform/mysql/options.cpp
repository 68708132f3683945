#include "platform/mysql/options.hpp"

#include <fmt/format.h>

#include <charconv>

#include "platform/base/hex.hpp"

namespace nusk::mysql {
namespace {

Result<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return make_error("bad percent escape");
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return make_error("bad percent escape");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

template <class T>
Result<T> parse_number(std::string_view key, std::string_view v) {
  T n{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty())
    return make_error(fmt::format("option {} wants a whole number, got {:?}", key, std::string(v)));
  return n;
}

Result<bool> parse_bool(std::string_view key, std::string_view v) {
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  return make_error(fmt::format("option {} wants true or false, got {:?}", key, std::string(v)));
}

Status apply_option(Options& o, std::string_view key, std::string_view value, std::string& ssl_mode) {
  if (key == "pool_max") {
    auto n = NUSK_TRY(parse_number<uint32_t>(key, value));
    if (n == 0) return make_error("option pool_max must be at least 1");
    o.pool_max = n;
  } else if (key == "connect_timeout") {
    o.connect_timeout = std::chrono::seconds(NUSK_TRY(parse_number<uint32_t>(key, value)));
  } else if (key == "read_timeout") {
    o.read_timeout = std::chrono::seconds(NUSK_TRY(parse_number<uint32_t>(key, value)));
  } else if (key == "write_timeout") {
    o.write_timeout = std::chrono::seconds(NUSK_TRY(parse_number<uint32_t>(key, value)));
  } else if (key == "query_timeout") {
    o.query_timeout = std::chrono::seconds(NUSK_TRY(parse_number<uint32_t>(key, value)));
  } else if (key == "acquire_timeout") {
    o.acquire_timeout = std::chrono::seconds(NUSK_TRY(parse_number<uint32_t>(key, value)));
  } else if (key == "compress" || key == "compression") {
    o.compress = NUSK_TRY(parse_bool(key, value));
  } else if (key == "ssl-mode" || key == "ssl_mode" || key == "sslmode") {
    if (value != "disabled" && value != "verify_identity")
      return make_error(
          fmt::format("option {} wants disabled or verify_identity, got {:?}", key, std::string(value)));
    ssl_mode = value;
  } else if (key == "ssl-ca" || key == "ssl_ca") {
    if (value.empty()) return make_error(fmt::format("option {} wants a path", key));
    o.tls = TlsOptions{std::string(value)};
  } else {
    return make_error(fmt::format("unknown option {:?}", std::string(key)));
  }
  return {};
}

Result<Options> parse_inner(std::string_view url) {
  constexpr std::string_view scheme = "mysql://";
  if (!url.starts_with(scheme)) return make_error("the scheme must be mysql://");
  std::string_view rest = url.substr(scheme.size());
  Options o;

  // The user part ends at the last "@": a password may hold "/", "?" and
  // "@" unencoded, a host cannot (an "@" in the database name or an option
  // is written %40).
  std::string_view userinfo;
  bool has_userinfo = false;
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    has_userinfo = true;
  }
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view path;
  if (auto s = rest.find('/'); s != std::string_view::npos) {
    path = rest.substr(s + 1);
    rest = rest.substr(0, s);
  }
  std::string_view hostport = rest;
  if (has_userinfo) {
    auto colon = userinfo.find(':');
    auto user = NUSK_TRY(percent_decode(userinfo.substr(0, colon)));
    if (user.empty()) return make_error("the user name is empty");
    o.user = std::move(user);
    if (colon != std::string_view::npos) o.password = NUSK_TRY(percent_decode(userinfo.substr(colon + 1)));
  }
  std::string_view host = hostport, port;
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return make_error("unclosed [ in the host");
    host = hostport.substr(1, close - 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return make_error("unexpected text after the host");
      port = after.substr(1);
    }
  } else if (auto colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (!host.empty()) o.host = NUSK_TRY(percent_decode(host));
  if (!port.empty()) {
    auto p = NUSK_TRY(parse_number<uint16_t>("port", port));
    if (p == 0) return make_error("the port must not be 0");
    o.port = p;
  }
  o.database = NUSK_TRY(percent_decode(path));
  if (o.database.find('/') != std::string::npos) return make_error("the database name holds a /");

  std::string ssl_mode;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = NUSK_TRY(percent_decode(pair.substr(0, eq)));
    auto value = eq == std::string_view::npos ? std::string() : NUSK_TRY(percent_decode(pair.substr(eq + 1)));
    NUSK_TRY(apply_option(o, key, value, ssl_mode));
  }
  if (ssl_mode == "disabled") {
    o.tls.reset();
  } else if (ssl_mode == "verify_identity" && !o.tls) {
    return make_error("ssl-mode=verify_identity needs ssl-ca");
  }
  return o;
}

}  // namespace

Result<Options> parse_url(std::string_view url) {
  auto r = parse_inner(url);
  if (!r) return make_error(fmt::format("invalid MySQL URL {}: {}", redact_url(url), r.error().message()));
  return r;
}

std::string redact_url(std::string_view url) {
  auto start = url.find("://");
  size_t from = start == std::string_view::npos ? 0 : start + 3;
  // The user part ends at the last "@", as parse_url reads it.
  auto at = url.rfind('@');
  if (at == std::string_view::npos || at < from) return std::string(url);
  auto colon = url.substr(from, at - from).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}***{}", url.substr(0, from + colon + 1), url.substr(at));
}

std::string Options::redacted() const {
  std::string host_part = host.find(':') != std::string::npos ? fmt::format("[{}]", host) : host;
  std::string out =
      fmt::format("mysql://{}{}@{}:{}/{}", user, password.empty() ? "" : ":***", host_part, port, database);
  return out;
}

}  // namespace nusk::mysql

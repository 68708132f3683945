/*
 * Turns address text into a SocketAddr and back. parse_socket_addr() moves a Cursor over the text,
 * whose readers put the position back on failure so that another form can be tried at the same
 * place; it succeeds only when the whole text is used. The listen address and the leader value
 * both go through this parser, and the leader value is then written back by to_string(), so
 * different spellings of one address give the same string.
 */
#include "src/common/server_util.hpp"

#include <algorithm>
#include <optional>

#include "platform/base/hex.hpp"

namespace nusk::common::server_util {
namespace {

constexpr const char* kInvalid = "invalid socket address syntax";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text; every reader either consumes what it read or
// leaves the position unchanged.
struct Cursor {
  std::string_view s;
  size_t i = 0;

  bool done() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }

  // A decimal number of at most `max_digits` digits (0: any) not above `max`.
  std::optional<uint64_t> decimal(uint64_t max, size_t max_digits, bool allow_leading_zero) {
    size_t start = i;
    uint64_t v = 0;
    while (i < s.size() && is_digit(s[i])) {
      // Digits past the limit stay unread for the caller: of "1234" with a limit of 3, the 4
      // remains and fails the check for '.' or ':'.
      if (max_digits != 0 && i - start == max_digits) break;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      ++i;
      // Checked after each digit, so v is at most `max` before the next multiplication and a long
      // digit string cannot overflow 64 bits.
      if (v > max) {
        i = start;
        return std::nullopt;
      }
    }
    size_t len = i - start;
    if (len == 0 || (!allow_leading_zero && len > 1 && s[start] == '0')) {
      i = start;
      return std::nullopt;
    }
    return v;
  }

  // Reads four parts of 0 to 255. On failure the position is restored, but `out` may already hold
  // some parts, so use it only after true.
  bool ipv4(uint8_t* out) {
    size_t start = i;
    for (int k = 0; k < 4; ++k) {
      if (k > 0 && !eat('.')) {
        i = start;
        return false;
      }
      auto part = decimal(255, 3, false);
      if (!part) {
        i = start;
        return false;
      }
      out[k] = static_cast<uint8_t>(*part);
    }
    return true;
  }

  // Up to `limit` groups "h:h:...": returns the count read; a trailing IPv4
  // address counts two groups and ends the run (`dotted` tells it did).
  size_t groups(uint16_t* out, size_t limit, bool& dotted) {
    size_t n = 0;
    dotted = false;
    while (n < limit) {
      size_t start = i;
      if (n + 2 <= limit) {
        uint8_t v4[4];
        if (ipv4(v4)) {
          out[n] = static_cast<uint16_t>(v4[0] << 8 | v4[1]);
          out[n + 1] = static_cast<uint16_t>(v4[2] << 8 | v4[3]);
          dotted = true;
          return n + 2;
        }
      }
      int digits = 0;
      uint32_t v = 0;
      // A fifth hex digit stays unread, and the address then fails because neither ':' nor its end
      // follows.
      while (i < s.size() && digits < 4 && hex_value(s[i]) >= 0) {
        v = v * 16 + static_cast<uint32_t>(hex_value(s[i]));
        ++i, ++digits;
      }
      if (digits == 0) {
        i = start;
        break;
      }
      out[n++] = static_cast<uint16_t>(v);
      // A group is followed by ':' unless it is the last; a "::" belongs to
      // the caller.
      if (n == limit || i >= s.size() || s[i] != ':' || (i + 1 < s.size() && s[i + 1] == ':')) break;
      size_t colon = i++;
      // A colon with no group after it is handed back, so the caller refuses it as leftover text.
      if (i >= s.size() || (hex_value(s[i]) < 0)) {
        i = colon;
        break;
      }
    }
    return n;
  }

  bool ipv6(uint8_t* out) {
    size_t start = i;
    uint16_t head[8] = {}, tail[8] = {};
    bool dotted = false;
    size_t nh = groups(head, 8, dotted);
    size_t nt = 0;
    // Eight groups are already a full address; fewer need a "::" to fill the gap.
    if (nh < 8) {
      // A dotted IPv4 part can only end the address, never stand before "::".
      if (dotted || !(eat(':') && eat(':'))) {
        i = start;
        return false;
      }
      // "::" stands for at least one zero group.
      nt = groups(tail, 7 - nh, dotted);
    }
    // Head groups go to the front and tail groups to the back, with zeros between: "fe80::1" sets
    // all[0] to 0xfe80 and all[7] to 1.
    uint16_t all[8] = {};
    for (size_t k = 0; k < nh; ++k) all[k] = head[k];
    for (size_t k = 0; k < nt; ++k) all[8 - nt + k] = tail[k];
    for (int k = 0; k < 8; ++k) {
      out[2 * k] = static_cast<uint8_t>(all[k] >> 8);
      out[2 * k + 1] = static_cast<uint8_t>(all[k] & 0xff);
    }
    return true;
  }
};

}  // namespace

Result<SocketAddr> parse_socket_addr(std::string_view text) {
  Cursor c{text};
  SocketAddr a;
  if (c.eat('[')) {
    a.family = SocketAddr::Family::V6;
    if (!c.ipv6(a.bytes.data())) return make_error(kInvalid);
    if (c.eat('%')) {
      auto zone = c.decimal(UINT32_MAX, 0, true);
      if (!zone) return make_error(kInvalid);
      a.zone = static_cast<uint32_t>(*zone);
    }
    if (!c.eat(']')) return make_error(kInvalid);
  } else {
    a.family = SocketAddr::Family::V4;
    if (!c.ipv4(a.bytes.data())) return make_error(kInvalid);
  }
  if (!c.eat(':')) return make_error(kInvalid);
  auto port = c.decimal(65535, 0, true);
  // Text after the port makes the address invalid.
  if (!port || !c.done()) return make_error(kInvalid);
  a.port = static_cast<uint16_t>(*port);
  return a;
}

std::string SocketAddr::ip_string() const {
  if (is_v4())
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
           std::to_string(bytes[3]);
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
  // IPv4-mapped addresses keep their IPv4 part in dotted form.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff)
    return "::ffff:" + std::to_string(bytes[12]) + "." + std::to_string(bytes[13]) + "." +
           std::to_string(bytes[14]) + "." + std::to_string(bytes[15]);
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int best = -1, best_len = 0;
  // For 1:0:0:2:0:0:0:3 the run at 1 has length 2 and the run at 4 has length 3, so best becomes 4
  // and the text is "1:0:0:2::3".
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int j = k;
    while (j < 8 && g[j] == 0) ++j;
    if (j - k > best_len && j - k >= 2) best = k, best_len = j - k;
    k = j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  auto group = [](uint16_t v) {
    std::string out;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xf;
      // Leading zeros are dropped, but the last digit is kept: 0x0db8 gives "db8" and 0 gives "0".
      if (d != 0 || started || shift == 0) {
        out += hex[d];
        started = true;
      }
    }
    return out;
  };
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      // The loop's own ++k steps over the last group of the run.
      k += best_len - 1;
      continue;
    }
    // No separator is added after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += group(g[k]);
  }
  return out;
}

std::string SocketAddr::to_string() const {
  std::string out;
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (!is_v4()) out.push_back('[');
  out.append(ip_string());
  if (!is_v4()) {
    if (zone != 0) out.append("%").append(std::to_string(zone));
    out.push_back(']');
  }
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

Result<SocketAddr> grpc_listen_addr(std::string_view addr) {
  std::string_view text = "127.0.0.1:8500";
  if (addr.starts_with("http://")) text = addr.substr(7);
  return parse_socket_addr(text);
}

boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddr& a) {
  namespace ip = boost::asio::ip;
  if (a.is_v4()) {
    ip::address_v4::bytes_type b;
    // The bytes are in network order on both sides, so they are copied without swapping.
    std::copy_n(a.bytes.begin(), 4, b.begin());
    return {ip::address_v4(b), a.port};
  }
  ip::address_v6::bytes_type b;
  std::copy_n(a.bytes.begin(), 16, b.begin());
  return {ip::address_v6(b, a.zone), a.port};
}

Result<std::string> get_valid_leader_value(std::string_view advertise_addr) {
  constexpr std::string_view prefix = "http://";
  while (advertise_addr.starts_with(prefix)) advertise_addr.remove_prefix(prefix.size());
  // The prefix is optional here and there is no default, so an empty address fails.
  SocketAddr a = NUSK_TRY(parse_socket_addr(advertise_addr));
  return a.to_string();
}

}  // namespace nusk::common::server_util

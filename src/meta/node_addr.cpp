#include "src/meta/node_addr.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "platform/debug_fmt/debug_fmt.hpp"

namespace nusk::meta {

namespace {

constexpr std::string_view kScheme = "http://";
constexpr size_t kMaxLabelLen = 63;

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Letters, digits and hyphens, 1 to 63 bytes, no hyphen at either end.
bool is_label(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLen) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return is_alnum(c) || c == '-'; });
}

// A name of dot-separated labels whose last label is not all digits: a
// dotted form of digits is an IPv4 address or nothing, and a resolver reads
// short forms such as "127.1" as one. Nor is it a name when the resolver
// reads the whole as a number (hexadecimal and octal parts included).
bool is_host_name(std::string_view host) {
  const std::string whole(host);
  std::string_view last;
  while (true) {
    size_t dot = host.find('.');
    last = host.substr(0, dot);
    if (!is_label(last)) return false;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (std::all_of(last.begin(), last.end(), is_digit)) return false;
  in_addr number;
  return inet_aton(whole.c_str(), &number) == 0;
}

std::optional<boost::asio::ip::address> ip_literal(std::string_view host) {
  const bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::address ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || ip.is_v6() != v6) return std::nullopt;
  return ip;
}

std::optional<unsigned> port_number(std::string_view port) {
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || err != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535)
    return std::nullopt;
  return value;
}

// The address taken apart, or why it is refused; `canonical` (when given)
// receives its one spelling.
std::optional<std::string> parse(std::string_view addr, NodeRole role, std::string* canonical) {
  if (addr.empty()) return "empty address";
  if (addr.size() > kMaxNodeAddrLen)
    return fmt::format("address of {} bytes, more than {}", addr.size(), kMaxNodeAddrLen);
  const std::string_view form = role == NodeRole::Worker ? "not an http://host:port address"
                                                         : "not a host:port or http://host:port address";
  // Blanks, control bytes and anything beyond ASCII have no place in any
  // part of the address (nor in an IPv6 zone, which the parser would take).
  if (!std::all_of(addr.begin(), addr.end(), [](char c) { return c > ' ' && c < 0x7f; }))
    return std::string(form);
  std::string_view rest = addr;
  const bool scheme = rest.starts_with(kScheme);
  if (scheme)
    rest.remove_prefix(kScheme.size());
  else if (role == NodeRole::Worker)
    return std::string(form);
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return std::string(form);
  std::string_view host = rest.substr(0, colon);
  std::optional<unsigned> port = port_number(rest.substr(colon + 1));
  if (!port) return std::string(form);
  std::string host_form;
  if (std::optional<boost::asio::ip::address> ip = ip_literal(host)) {
    host_form = ip->is_v6() ? "[" + ip->to_string() + "]" : ip->to_string();
  } else {
    // A name may end in one dot (the root): the same name without it.
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    if (!is_host_name(host)) return std::string(form);
    host_form.reserve(host.size());
    for (char c : host) host_form.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  if (canonical) *canonical = fmt::format("{}{}:{}", scheme ? kScheme : "", host_form, *port);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> node_addr_refusal(std::string_view addr, NodeRole role) {
  return parse(addr, role, nullptr);
}

std::string canonical_node_addr(std::string_view addr) {
  // A reader's form takes a worker's as well.
  std::string out;
  if (parse(addr, NodeRole::Reader, &out)) return std::string(addr);
  return out;
}

std::string node_addr_for_log(std::string_view addr) {
  std::string shown(addr.substr(0, kNodeAddrLogCut));
  if (addr.size() <= kNodeAddrLogCut) return fmt::format("{:?}", debug_fmt::dbg(shown));
  return fmt::format("{:?}.. ({} bytes)", debug_fmt::dbg(shown), addr.size());
}

}  // namespace nusk::meta

#include "src/meta/node_addr.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <charconv>

#include "platform/debug_fmt/debug_fmt.hpp"

namespace nusk::meta {

std::optional<std::string> node_addr_refusal(std::string_view addr) {
  if (addr.empty()) return "empty address";
  if (addr.size() > kMaxNodeAddrLen)
    return fmt::format("address of {} bytes, more than {}", addr.size(), kMaxNodeAddrLen);
  constexpr std::string_view kScheme = "http://";
  if (!addr.starts_with(kScheme)) return "not an http://IP:port address";
  std::string_view rest = addr.substr(kScheme.size());
  size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return "not an http://IP:port address";
  std::string_view host = rest.substr(0, colon);
  std::string_view port = rest.substr(colon + 1);
  bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  boost::asio::ip::address ip = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || ip.is_v6() != v6) return "not an http://IP:port address";
  unsigned value = 0;
  auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || err != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535)
    return "not an http://IP:port address";
  return std::nullopt;
}

std::string node_addr_for_log(std::string_view addr) {
  std::string shown(addr.substr(0, kMaxNodeAddrLen));
  if (addr.size() <= kMaxNodeAddrLen) return fmt::format("{:?}", debug_fmt::dbg(shown));
  return fmt::format("{:?}.. ({} bytes)", debug_fmt::dbg(shown), addr.size());
}

}  // namespace nusk::meta

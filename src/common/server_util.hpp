#pragma once
// Address helpers of the server: the socket-address parser shared by the
// listen addresses and the election value derived from the advertise address.

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace nusk::common::server_util {

inline constexpr std::string_view kTarget = "nusk::common::server_util";

// A numeric socket address: IPv4 or IPv6 (with an optional numeric zone).
struct SocketAddr {
  enum class Family { V4, V6 };

  Family family = Family::V4;
  std::array<uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4
  uint16_t port = 0;
  uint32_t zone = 0;  // IPv6 scope id; 0 means none

  bool is_v4() const { return family == Family::V4; }
  // "a.b.c.d" or the RFC 5952 text form of the IPv6 address (no brackets,
  // no zone).
  std::string ip_string() const;
  // "a.b.c.d:port" or "[v6]:port", "[v6%zone]:port" when the zone is not 0.
  std::string to_string() const;

  bool operator==(const SocketAddr&) const = default;
};

// Parses "a.b.c.d:port" or "[v6]:port" / "[v6%zone]:port": numeric addresses
// only (no host names), IPv4 parts without leading zeros, a decimal port
// 0..65535 (leading zeros allowed), nothing before or after. The error is
// "invalid socket address syntax".
Result<SocketAddr> parse_socket_addr(std::string_view text);

// The listen address of the gRPC server for `addr`: the text after a leading
// "http://", otherwise 127.0.0.1:8500. Fails with "invalid socket address
// syntax".
Result<SocketAddr> grpc_listen_addr(std::string_view addr);

// The TCP endpoint of a socket address (IPv6 with its zone as scope id).
boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr);

// The election value of this instance: the advertise address with every
// leading "http://" removed, parsed as a socket address and written back in
// canonical form.
Result<std::string> get_valid_leader_value(std::string_view advertise_addr);

}  // namespace nusk::common::server_util

#pragma once
// The address a worker or reader node reports in its heartbeats. It becomes a
// registry key, a client endpoint, a stored shard writer and a part of every
// log line about that node, so it is taken only in the one form the nodes
// use: "http://" then an IP address (IPv6 between brackets) and a port.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nusk::meta {

// The longest address taken; the longest IPv6 form with a port fits.
inline constexpr size_t kMaxNodeAddrLen = 64;

// Why `addr` is not taken, none when it is "http://IP:port" (port 1 to 65535)
// of at most kMaxNodeAddrLen bytes.
std::optional<std::string> node_addr_refusal(std::string_view addr);

// The address as a log line shows a refused one: quoted, cut to its first
// kMaxNodeAddrLen bytes with its length, whatever the peer sent.
std::string node_addr_for_log(std::string_view addr);

}  // namespace nusk::meta

#pragma once
// The address a worker or reader node reports in its heartbeats. It becomes a
// registry key, a client endpoint, a stored shard writer and a part of every
// log line about that node, so it is taken only in the forms the nodes may
// use: "http://" then a host and a port, where the host is an IP address
// (IPv6 between brackets) or a host name; a reader may leave out the
// "http://" (it is dialled with it put in front). The address is kept as
// sent: two forms of one endpoint are two nodes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nusk::meta {

// The longest address taken: what the shard_writer column holds.
inline constexpr size_t kMaxNodeAddrLen = 255;
// How much of a refused address a log line shows.
inline constexpr size_t kNodeAddrLogCut = 64;

enum class NodeRole { Worker, Reader };

// Why `addr` is not taken from a node of `role`, none when it is
// "http://host:port" (a reader's also "host:port") with a port of 1 to 65535
// and at most kMaxNodeAddrLen bytes. The host is an IPv4 address in its
// dotted form, an IPv6 address between brackets, or a host name of labels of
// letters, digits and inner hyphens (1 to 63 bytes each, dot-separated,
// the last one not all digits).
std::optional<std::string> node_addr_refusal(std::string_view addr, NodeRole role);

// The address as a log line shows a refused one: quoted, cut to its first
// kNodeAddrLogCut bytes with its length, whatever the peer sent.
std::string node_addr_for_log(std::string_view addr);

}  // namespace nusk::meta

#pragma once
// The address a worker or reader node reports in its heartbeats. It becomes a
// registry key, a client endpoint, a stored shard writer and a part of every
// log line about that node, so it is taken only in the forms the nodes may
// use: "http://" then a host and a port, where the host is an IP address
// (IPv6 between brackets) or a host name; a reader may leave out the
// "http://" (it is dialled with it put in front). Before it becomes a key it
// takes its one spelling (canonical_node_addr), so that one endpoint is one
// node however it was written.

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
// letters, digits and inner hyphens (1 to 63 bytes each, dot-separated, with
// at most one dot at the end), the last one not all digits and the whole
// not a number a resolver reads as an IPv4 address (0x7f000001, 0x7f.0x1).
std::optional<std::string> node_addr_refusal(std::string_view addr, NodeRole role);

// The one spelling of an address that node_addr_refusal takes: a host name
// in lower case without its trailing dot, an IP address in its canonical
// text (IPv6 between brackets), the port in plain decimal; "http://" in
// front as it was sent. An address it refuses comes back as it is. Stored
// shard writers are compared with node addresses in this form.
std::string canonical_node_addr(std::string_view addr);

// The address as a log line shows a refused one: quoted, cut to its first
// kNodeAddrLogCut bytes with its length, whatever the peer sent.
std::string node_addr_for_log(std::string_view addr);

}  // namespace nusk::meta

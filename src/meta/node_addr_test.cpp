/*
 * Pins down which node addresses are taken, how they are normalised and how they are logged. The
 * first two tests run tables of literal addresses through node_addr_refusal and
 * canonical_node_addr, and the second also ties the two together: normalising must not change
 * whether an address is taken. The functions keep no state, so rows are independent and can be
 * added in any order.
 */
#include "src/meta/node_addr.hpp"

#include <gtest/gtest.h>

namespace nusk::meta {
namespace {

// Each row is tried in both roles. The rows sit at the edges of the rules, so a change to the
// parser that widens or narrows the accepted forms should turn one of them.
TEST(NodeAddr, HttpHostPortForWorkersAndAlsoBareForReadersOfBoundedLength) {
  struct Case {
    std::string addr;
    bool worker;  // taken from a worker
    bool reader;  // taken from a reader
  };
  // The longest label allowed; the row that appends one more letter to it must be refused.
  const std::string label63(63, 'a');
  // "http://" + 244 bytes of name + ":9000" = 256 bytes; one less fits.
  std::string long_name;
  while (long_name.size() < 244) long_name += label63.substr(0, 60) + ".";
  // Each round of the loop adds 60 letters and a dot, so four rounds give exactly 244 bytes and
  // this keeps the length exact should the pieces change.
  long_name.resize(244);
  // Replaces the final dot, which would otherwise be dropped as the root. The last label becomes
  // 61 bytes, still within 63, so only the total length can get the name refused.
  long_name.back() = 'b';
  std::vector<Case> cases = {
      {"http://127.0.0.1:9000", true, true},
      {"http://10.1.2.3:1", true, true},
      {"http://[::1]:65535", true, true},
      {"http://[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:65535", true, true},
      {"http://localhost:7001", true, true},
      {"http://worker-0.workers.svc:7003", true, true},
      {"http://Worker-0.EXAMPLE.com:7003", true, true},
      {"http://0abc.svc:1", true, true},
      {"http://deadbeef:1", true, true},
      // One dot at the end of a name: the root.
      {"http://a.:80", true, true},
      {"http://localhost.:80", true, true},
      {"http://worker-0.workers.svc.:7003", true, true},
      {"http://" + label63 + ".x:1", true, true},
      {"http://" + long_name.substr(1) + ":9000", true, true},
      // A reader may leave out the scheme; a worker may not.
      {"127.0.0.1:7001", false, true},
      {"[::1]:7001", false, true},
      {"localhost:7001", false, true},
      {"reader-1.readers.svc:7001", false, true},
      // Refused from both.
      {"", false, false},
      {"w1", false, false},
      {"localhost", false, false},
      {"https://127.0.0.1:9000", false, false},
      {"https://localhost:9000", false, false},
      {"HTTP://127.0.0.1:9000", false, false},
      {"grpc://host:1", false, false},
      {"http://", false, false},
      {"http://:80", false, false},
      {"http://127.0.0.1", false, false},
      {"http://127.0.0.1:", false, false},
      {"http://127.0.0.1:0", false, false},
      {"http://127.0.0.1:65536", false, false},
      {"http://127.0.0.1:+80", false, false},
      {"http://127.0.0.1:80/", false, false},
      {"http://127.0.0.1:80 ", false, false},
      {" http://127.0.0.1:80", false, false},
      {"http://127.0.0.1.5:80", false, false},
      {"http://127.1:80", false, false},
      {"http://::1:80", false, false},
      {"::1:80", false, false},
      {"http://[127.0.0.1]:80", false, false},
      {"http://[localhost]:80", false, false},
      {"http://[::1%\n]:80", false, false},
      {"http://-host:80", false, false},
      {"http://host-:80", false, false},
      {"http://a..b:80", false, false},
      {"http://.a:80", false, false},
      {"http://a_b:80", false, false},
      {"http://a b:80", false, false},
      {"http://a\tb:80", false, false},
      {"http://h\xc3\xa9:80", false, false},
      {"http://user@host:80", false, false},
      {"http://host/x:80", false, false},
      {"http://a..:80", false, false},
      {"http://.:80", false, false},
      {"http://127.0.0.1.:80", false, false},
      {"http://[::1].:80", false, false},
      // Names that a resolver reads as an IPv4 address.
      {"http://0x7f000001:80", false, false},
      {"http://0X7F000001:80", false, false},
      {"http://0x7f.0x1:80", false, false},
      {"http://0x7f.0.0.0x1:80", false, false},
      {"http://0xdead:80", false, false},
      {"0x7f000001:80", false, false},
      {"http://" + label63 + "a.x:1", false, false},
      {"http://" + long_name + ":9000", false, false},
      {"http://127.0.0.1:9000" + std::string(240, '0'), false, false},
      {"http://1.2.3.4:5" + std::string(1 << 20, 'x'), false, false},
      {std::string("http://1.2.3.4:5\0", 17), false, false},
  };
  // No value means the address is taken, hence the negations. The messages cut the address to 80
  // bytes because one row is over a megabyte long.
  for (const auto& c : cases) {
    std::optional<std::string> as_worker = node_addr_refusal(c.addr, NodeRole::Worker);
    std::optional<std::string> as_reader = node_addr_refusal(c.addr, NodeRole::Reader);
    EXPECT_EQ(!as_worker, c.worker) << c.addr.substr(0, 80) << ": " << as_worker.value_or("");
    EXPECT_EQ(!as_reader, c.reader) << c.addr.substr(0, 80) << ": " << as_reader.value_or("");
  }
  // Shows that the long accepted row sits exactly on the limit: 7 + 243 + 5 = 255 bytes.
  EXPECT_EQ(("http://" + long_name.substr(1) + ":9000").size(), kMaxNodeAddrLen);
  EXPECT_EQ(node_addr_refusal("", NodeRole::Reader), "empty address");
  // Length is tested before form, so an oversized address is reported by its size even when it is
  // otherwise well formed.
  EXPECT_EQ(node_addr_refusal("http://" + long_name + ":9000", NodeRole::Worker),
            "address of 256 bytes, more than 255");
  // The same text fails at different steps: a worker's for the absent scheme, a reader's for the
  // port "x". The message depends on the role only.
  EXPECT_EQ(node_addr_refusal("w1:x", NodeRole::Worker), "not an http://host:port address");
  EXPECT_EQ(node_addr_refusal("w1:x", NodeRole::Reader), "not a host:port or http://host:port address");
}

// Every spelling of one endpoint gives one address: host names in lower
// case without the trailing dot, IP addresses in their canonical text, the
// port in plain decimal, "http://" as sent. A refused address stays as it is.
TEST(NodeAddr, EachEndpointHasOneSpelling) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://localhost:7001", "http://localhost:7001"},
      {"http://LOCALHOST:7001", "http://localhost:7001"},
      {"http://LocalHost.:7001", "http://localhost:7001"},
      {"http://Worker-0.EXAMPLE.com:07003", "http://worker-0.example.com:7003"},
      {"http://127.0.0.1:00080", "http://127.0.0.1:80"},
      {"http://[::1]:1", "http://[::1]:1"},
      {"http://[0:0:0:0:0:0:0:1]:1", "http://[::1]:1"},
      {"http://[0000:0000::0001]:1", "http://[::1]:1"},
      {"http://[FE80:0:0:0:0:0:0:AB]:1", "http://[fe80::ab]:1"},
      {"http://[::FFFF:7F00:1]:1", "http://[::ffff:127.0.0.1]:1"},
      {"Reader-1.Readers.svc:0042", "reader-1.readers.svc:42"},
      {"[0::1]:7001", "[::1]:7001"},
      // Refused: as they are.
      {"w1", "w1"},
      {"", ""},
      {"http://0x7f000001:80", "http://0x7f000001:80"},
      {"HTTP://LOCALHOST:1", "HTTP://LOCALHOST:1"},
  };
  for (const auto& [addr, want] : cases) {
    // Both functions share one parser, but a refused address must come back unchanged and not as
    // an empty string.
    EXPECT_EQ(canonical_node_addr(addr), want) << addr;
    // The one spelling is its own, and taken from whom the original is.
    EXPECT_EQ(canonical_node_addr(want), want) << addr;
    // Reader is the wider role, so rows without a scheme are compared as well.
    EXPECT_EQ(!node_addr_refusal(want, NodeRole::Reader), !node_addr_refusal(addr, NodeRole::Reader)) << addr;
  }
}

// A peer chooses the address, so the logged text must stay short however much it sends.
TEST(NodeAddr, LogFormIsBounded) {
  // Within the cut, so the text is only quoted and no length is added.
  EXPECT_EQ(node_addr_for_log("w1"), "\"w1\"");
  std::string big(1 << 20, 'a');
  std::string shown = node_addr_for_log(big);
  // 64 letters, 2 quotes and the 18 bytes of ".. (1048576 bytes)" make 84. Bytes that need
  // escaping would take more room.
  EXPECT_LT(shown.size(), 100u);
  // The length given is that of the whole address, not of the part shown.
  EXPECT_TRUE(shown.ends_with(".. (1048576 bytes)")) << shown;
}

}  // namespace
}  // namespace nusk::meta

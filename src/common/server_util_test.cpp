/*
 * Checks the address helpers through tables of input and expected output. The leader value tests
 * drive the parser and the formatter together, since the value is parsed and written back; the
 * other two look at the parsed fields and at the endpoint built from a listen address. No socket
 * is opened.
 */
#include "src/common/server_util.hpp"

#include <gtest/gtest.h>

namespace nusk::common::server_util {
namespace {

TEST(LeaderValue, CanonicalAddresses) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8500", "127.0.0.1:8500"},
      {"127.0.0.1:8500", "127.0.0.1:8500"},
      {"http://http://10.0.0.1:1", "10.0.0.1:1"},
      {"http://10.0.0.1:08500", "10.0.0.1:8500"},
      {"http://[0000:0000:0000:0000:0000:0000:0000:0001]:9000", "[::1]:9000"},
      {"[::]:0", "[::]:0"},
      {"[2001:DB8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},     // first of two equal runs
      {"[2001:db8:0:1:1:1:1:1]:1", "[2001:db8:0:1:1:1:1:1]:1"},  // one zero group stays
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},                 // longest run wins
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
      {"[::ffff:0102:0304]:80", "[::ffff:1.2.3.4]:80"},
      {"[1:2:3:4:5:6:1.2.3.4]:80", "[1:2:3:4:5:6:102:304]:80"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"[fe80::1%0]:80", "[fe80::1]:80"},
      {"[1:2:3:4:5:6:7:8]:65535", "[1:2:3:4:5:6:7:8]:65535"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"255.255.255.255:00000000080", "255.255.255.255:80"},
  };
  for (const Case& c : cases) {
    auto v = get_valid_leader_value(c.in);
    // Stops at the first failure, since *v below needs a value.
    ASSERT_TRUE(v) << c.in << ": " << v.error().message();
    EXPECT_EQ(*v, c.out) << c.in;
  }
}

// Each input breaks one rule of the syntax, and all must give the same message whichever step
// refuses them. "[1:2:3:4::5:6:7:8]:1" fails because four head groups leave room for three after
// "::", so ":8" is left where ']' must stand.
TEST(LeaderValue, Rejected) {
  const char* cases[] = {
      "https://127.0.0.1:8500",  // another scheme
      "http://localhost:8500",   // host name
      "http://127.0.0.1",        // no port
      "http://",
      "",
      " 127.0.0.1:8500",
      "127.0.0.1:8500 ",
      "127.0.0.1:8500/",
      "127.0.0.1:65536",
      "127.0.0.1:",
      "127.0.0.01:80",  // leading zero in an IPv4 part
      "127.0.0.256:80",
      "127.0.1:80",
      "::1:80",  // IPv6 without brackets
      "[::1]",
      "[::1]:",
      "[1:2:3:4:5:6:7:8:9]:1",
      "[1:2:3:4::5:6:7:8]:1",  // "::" must stand for a group
      "[1::2::3]:1",
      "[12345::]:1",
      "[::1%]:1",
      "[::1%eth0]:1",
      "[127.0.0.1]:1",
      "[1.2.3.4::]:80",  // a dotted part only at the end
      "[::1.2.3.4::]:80",
      "[1:2:3:4:5:1.2.3.4::]:80",
      "HTTP://127.0.0.1:1",
  };
  for (const char* c : cases) {
    auto v = get_valid_leader_value(c);
    // The message reads *v only when the assertion fails, which is when v holds a value.
    ASSERT_FALSE(v) << c << " gave " << *v;
    EXPECT_EQ(v.error().message(), "invalid socket address syntax") << c;
  }
}

// Looks at the fields directly, so that a parser error cannot be hidden by a matching formatter
// error.
TEST(SocketAddrParse, Fields) {
  auto a = parse_socket_addr("[fe80::a%7]:8501");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->is_v4());
  EXPECT_EQ(a->port, 8501);
  EXPECT_EQ(a->zone, 7u);
  EXPECT_EQ(a->bytes[0], 0xfe);
  // The group after "::" must land in the last two bytes, low byte last.
  EXPECT_EQ(a->bytes[15], 0x0a);
  EXPECT_EQ(a->ip_string(), "fe80::a");
  auto b = parse_socket_addr("10.1.2.3:5");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->is_v4());
  EXPECT_EQ(b->ip_string(), "10.1.2.3");
}

// The gRPC listen address: the text after "http://" (anything else means
// the default), and the endpoint the server binds from it.
TEST(GrpcListenAddr, EndpointOfTheAddress) {
  struct Case {
    std::string_view addr;
    std::string ip;  // "" = refused
    unsigned long scope;
    uint16_t port;
  };
  const Case cases[] = {
      {"http://10.1.2.3:9000", "10.1.2.3", 0, 9000},
      {"http://[::1]:0", "::1", 0, 0},
      {"http://[fe80::1%3]:80", "fe80::1", 3, 80},
      {"10.1.2.3:9000", "127.0.0.1", 0, 8500},
      {"", "127.0.0.1", 0, 8500},
      {"http://localhost:80", "", 0, 0},
      {"http://10.1.2.3", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto a = grpc_listen_addr(c.addr);
    // An empty ip marks a refused address; the other columns are then not looked at.
    if (c.ip.empty()) {
      ASSERT_FALSE(a) << c.addr;
      EXPECT_EQ(a.error().message(), "invalid socket address syntax") << c.addr;
      continue;
    }
    ASSERT_TRUE(a) << c.addr;
    auto ep = to_endpoint(*a);
    EXPECT_EQ(ep.port(), c.port) << c.addr;
    if (ep.address().is_v6()) {
      auto v6 = ep.address().to_v6();
      EXPECT_EQ(v6.scope_id(), c.scope) << c.addr;
      // The scope was compared above and is cleared here because to_string() would add it to the
      // text, while the ip column has no zone.
      v6.scope_id(0);
      EXPECT_EQ(v6.to_string(), c.ip) << c.addr;
    } else {
      EXPECT_EQ(ep.address().to_string(), c.ip) << c.addr;
    }
  }
}

}  // namespace
}  // namespace nusk::common::server_util

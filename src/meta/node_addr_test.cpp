#include "src/meta/node_addr.hpp"

#include <gtest/gtest.h>

namespace nusk::meta {
namespace {

TEST(NodeAddr, OnlyHttpIpPortOfSaneLengthIsTaken) {
  struct Case {
    std::string addr;
    bool taken;
  };
  std::vector<Case> cases = {
      {"http://127.0.0.1:9000", true},
      {"http://10.1.2.3:1", true},
      {"http://[::1]:65535", true},
      {"http://[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:65535", true},
      {"", false},
      {"w1", false},
      {"127.0.0.1:9000", false},
      {"https://127.0.0.1:9000", false},
      {"http://localhost:9000", false},
      {"http://127.0.0.1", false},
      {"http://127.0.0.1:", false},
      {"http://127.0.0.1:0", false},
      {"http://127.0.0.1:65536", false},
      {"http://127.0.0.1:+80", false},
      {"http://127.0.0.1:80/", false},
      {"http://127.0.0.1:80 ", false},
      {"http://127.0.0.1.5:80", false},
      {"http://::1:80", false},
      {"http://[127.0.0.1]:80", false},
      {"http://127.0.0.1:9000" + std::string(60, '0'), false},
      {"http://1.2.3.4:5" + std::string(1 << 20, 'x'), false},
  };
  for (const auto& c : cases) {
    std::optional<std::string> why = node_addr_refusal(c.addr);
    EXPECT_EQ(!why, c.taken) << c.addr.substr(0, 80) << ": " << why.value_or("");
  }
  EXPECT_EQ(node_addr_refusal(""), "empty address");
}

TEST(NodeAddr, LogFormIsBounded) {
  EXPECT_EQ(node_addr_for_log("w1"), "\"w1\"");
  std::string big(1 << 20, 'a');
  std::string shown = node_addr_for_log(big);
  EXPECT_LT(shown.size(), 100u);
  EXPECT_TRUE(shown.ends_with(".. (1048576 bytes)")) << shown;
}

}  // namespace
}  // namespace nusk::meta

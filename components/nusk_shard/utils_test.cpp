/*
 * Checks the build line's layout on fixed inputs, then the shape of this build's own line.
 */
#include "components/nusk_shard/utils.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace nusk_shard::utils {
namespace {

TEST(BuildInfo, Layout) {
  EXPECT_EQ(build_info({"2026-01-02T03:04:05.123456Z", "ab", "release", "GNU=12.2.0"}),
            "build_time=2026-01-02T03:04:05 commit=ab build=release(opt=3) GNU=12.2.0");
  EXPECT_EQ(build_info({"2026-01-02T03:04:05Z", "ab", "debug", "c=1"}),
            "build_time=2026-01-02T03:04:05Z commit=ab build=debug(opt=3) c=1");
  // A Z before " commit" would not match, so this build's time needs its fraction for the cut to
  // drop it.
  std::regex own(
      R"(build_time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d commit=[0-9a-f]{40} build=\w+\(opt=3\) \w+=[0-9.]+)");
  EXPECT_TRUE(std::regex_match(build_info(), own)) << build_info();
}

}  // namespace
}  // namespace nusk_shard::utils

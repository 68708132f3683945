#include "platform/base/error.hpp"

#include <gtest/gtest.h>

namespace nusk {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return make_error("not positive", 7);
  return v;
}

Result<int> doubled(int v) {
  int x = NUSK_TRY(parse_positive(v));
  return x * 2;
}

TEST(Error, ReportLayouts) {
  struct Case {
    Error e;
    std::string want;
  };
  Case cases[] = {
      {Error("plain"), "plain"},
      {Error("root").context("outer"), "outer\n\nCaused by:\n    root"},
      {Error("root").context("mid").context("outer"), "outer\n\nCaused by:\n    0: mid\n    1: root"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.report(), c.want);
}

TEST(Error, ContextKeepsCodeAndChain) {
  auto e = Error("duplicate entry", 1062).context("insert failed");
  EXPECT_EQ(e.code(), 1062);
  EXPECT_EQ(e.chain(), "insert failed: duplicate entry");
}

TEST(Error, TryPropagates) {
  EXPECT_EQ(doubled(3).value(), 6);
  auto r = doubled(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not positive");
  EXPECT_EQ(r.error().code(), 7);
}

}  // namespace
}  // namespace nusk

#include "platform/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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
  auto typed = Error("no such file", std::errc::no_such_file_or_directory).context("open failed");
  EXPECT_EQ(typed.code(), std::errc::no_such_file_or_directory);
}

// A code is its source and its number: equal numbers of two sources differ,
// a bare number has no source, and a number compares as the number alone.
constexpr ErrorCategory kOtherErrors{"other"};

TEST(Error, TypedCodesTellTheirSourcesApart) {
  const ErrCode os(std::errc::no_such_file_or_directory);
  EXPECT_EQ(os.category(), &kOsErrors);
  EXPECT_EQ(os.value(), ENOENT);
  EXPECT_EQ(os, ErrCode(kOsErrors, ENOENT));
  EXPECT_NE(os, ErrCode(kOtherErrors, ENOENT));
  EXPECT_NE(os, ErrCode::uncategorized(ENOENT));
  EXPECT_NE(os, std::errc::is_a_directory);
  EXPECT_NE(ErrCode(kOtherErrors, ENOENT), std::errc::no_such_file_or_directory);
  // The number alone, as callers that write codes as numbers compare them.
  EXPECT_EQ(os, ENOENT);
  EXPECT_EQ(ErrCode(kOtherErrors, ENOENT), ENOENT);
  EXPECT_EQ(static_cast<int64_t>(os), ENOENT);
  // A bare number, and no code at all.
  EXPECT_EQ(Error("x", 7).code(), ErrCode::uncategorized(7));
  EXPECT_EQ(Error("x").code(), ErrCode());
  EXPECT_EQ(Error("x").code(), 0);
  EXPECT_NE(Error("x", std::errc::is_a_directory), Error("x", EISDIR));
  EXPECT_EQ(::testing::PrintToString(os), "os:" + std::to_string(ENOENT));
  EXPECT_EQ(::testing::PrintToString(ErrCode::uncategorized(-1)), "-1");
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

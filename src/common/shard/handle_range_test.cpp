/*
 * Checks the ordering of range bounds, their byte and log forms, and the overlap and containment
 * tests that the manifest code relies on. Most cases sit on an edge where the half-open shard
 * range [start, end) and the closed fragment interval [min, max] give different answers. Empty
 * byte strings recur because they mean an unbounded side in raw handles, but a real, smallest key
 * inside a RangeBound key.
 */
#include "src/common/shard/handle_range.hpp"

#include <gtest/gtest.h>

namespace nusk::common::shard {
namespace {

// Builds a real key even from "", unlike from_start_bytes and from_end_bytes, which turn "" into
// an infinity.
RangeBound K(std::string s) { return RangeBound::key(std::move(s)); }

TEST(RangeBound, TotalOrder) {
  // Ascending order; the empty key sits between -inf and every other key, a
  // prefix sorts first and bytes compare unsigned.
  std::vector<RangeBound> asc = {RangeBound::neg_inf(),
                                 K(""),
                                 K(std::string(1, '\0')),
                                 K(std::string(2, '\0')),
                                 K("a"),
                                 K("ab"),
                                 K("b"),
                                 K("\x7f"),
                                 K("\x80"),
                                 K("\xff\xff"),
                                 RangeBound::pos_inf()};
  // Every ordered pair is compared, so i > j also proves that a larger bound never tests as less.
  for (size_t i = 0; i < asc.size(); ++i)
    for (size_t j = 0; j < asc.size(); ++j) {
      EXPECT_EQ(i < j, asc[i] < asc[j]) << i << " " << j;
      EXPECT_EQ(i == j, asc[i] == asc[j]) << i << " " << j;
    }
}

TEST(RangeBound, BytesAndLogForm) {
  EXPECT_EQ(RangeBound::from_start_bytes(""), RangeBound::neg_inf());
  EXPECT_EQ(RangeBound::from_end_bytes(""), RangeBound::pos_inf());
  EXPECT_EQ(RangeBound::from_start_bytes("k"), K("k"));
  EXPECT_EQ(RangeBound::from_end_bytes("k"), K("k"));
  // Both infinities store as "", so the stored form doesn't tell which one it was; a reader must
  // know which side it is loading.
  EXPECT_EQ(RangeBound::neg_inf().to_bytes(), "");
  EXPECT_EQ(RangeBound::pos_inf().to_bytes(), "");
  EXPECT_EQ(K("\x01\xab").to_bytes(), "\x01\xab");

  EXPECT_EQ(RangeBound::neg_inf().log_form(), "-inf");
  EXPECT_EQ(RangeBound::pos_inf().log_form(), "inf");
  EXPECT_EQ(K("").log_form(), "");
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // literal at once.
  EXPECT_EQ(K(std::string("\x00\x0f\xa0\xff", 4)).log_form(), "000fa0ff");
  EXPECT_EQ(fmt::format("{}", HandleRange::whole()), "-inf..inf");
  EXPECT_EQ(fmt::format("{}", HandleRange{K("\x01"), K("\x02")}), "01..02");
}

struct Case {
  const char* name;
  HandleRange range;
  // Raw handle bytes, where an empty min is -inf and an empty max is +inf.
  std::string min, max;
  bool contains, overlaps;
};

TEST(HandleRange, ContainsAndOverlapsFragment) {
  // With [b, d), the interval [c, d] overlaps through c but isn't contained, since d itself is
  // outside; [d, e] shares nothing.
  HandleRange b{K("b"), K("d")};
  std::vector<Case> cases = {
      {"whole space, bounded max", HandleRange::whole(), "", "z", true, true},
      {"whole space, empty max", HandleRange::whole(), "a", "", false, true},
      {"empty max above start", b, "c", "", false, true},
      {"empty max at end", b, "d", "", false, false},
      {"inside", b, "b", "c", true, true},
      {"max equals end", b, "c", "d", false, true},
      {"min equals end", b, "d", "e", false, false},
      {"max equals start", b, "a", "b", false, true},
      {"before start", b, "a", "az", false, false},
      {"straddles both", b, "a", "e", false, true},
      {"empty min, before end", b, "", "c", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.range.range_contains_minmax(HandleRange::minmax(c.min, c.max)), c.contains) << c.name;
    EXPECT_EQ(c.range.range_overlaps_minmax(c.min, c.max), c.overlaps) << c.name;
  }
}

TEST(HandleRange, OverlapsQueriedRange) {
  HandleRange r{K("b"), K("d")};
  // Two empty arguments query the whole key space.
  EXPECT_TRUE(r.range_overlaps_range("", ""));
  EXPECT_TRUE(r.range_overlaps_range("c", "x"));
  EXPECT_TRUE(r.range_overlaps_range("a", "c"));
  EXPECT_FALSE(r.range_overlaps_range("d", "e"));  // adjacent after
  EXPECT_FALSE(r.range_overlaps_range("a", "b"));  // adjacent before
  EXPECT_TRUE(HandleRange::whole().range_overlaps_range("x", "y"));
}

TEST(HandleRange, MinmaxOverlapsMinmax) {
  auto ab = HandleRange::minmax("a", "b");
  EXPECT_TRUE(ab.minmax_overlaps_minmax("b", "c"));  // touching at one key
  // "ba" sorts after its prefix "b", so [a, b] ends just before [ba, c] begins.
  EXPECT_FALSE(ab.minmax_overlaps_minmax("ba", "c"));
  EXPECT_TRUE(ab.minmax_overlaps_minmax("", "a"));
  EXPECT_TRUE(HandleRange::minmax("x", "").minmax_overlaps_minmax("y", "z"));  // open max
}

}  // namespace
}  // namespace nusk::common::shard

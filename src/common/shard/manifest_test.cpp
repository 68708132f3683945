/*
 * Checks how a ShardManifest keeps one flat fragment list divided into three levels by two
 * indices: base entries lie before first_l1, level 1 between first_l1 and first_l0, and level 0
 * from first_l0 on. Small builders make fragments and manifests with short recognisable paths, so
 * a test can compare the order of paths and the two indices after appending, splicing, trimming or
 * merging. Other tests cover split points, the level 1 compaction trigger, size estimates and log
 * texts. Failed operations are also compared with a copy taken beforehand, since they must leave
 * the manifest as it was.
 */
#include "src/common/shard/manifest.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nusk::common::shard {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The second property figure is size / 10 in integer division, so the default 100 gives 10 and a
// size of 3 gives 0. Segments are named s0, s1 and so on.
FragMeta frag(std::string path, std::string min = "a", std::string max = "z", uint64_t size = 100,
              std::string mid = "m", size_t segs = 1) {
  FragMeta f;
  f.format_version = 1;
  f.frag_path = std::move(path);
  for (size_t i = 0; i < segs; ++i) f.segs.push_back({fmt::format("s{}", i), ""});
  f.property = FragProperty{size, size / 10, std::move(min), std::move(mid), std::move(max)};
  return f;
}

// Uses the fixed pair {1, 1} for c, so entries built with equal arguments compare equal, which the
// splice tests need when they rebuild an input.
SplittableFrag sf(std::string path, std::string min = "a", std::string max = "z", double p = 1.0) {
  return SplittableFrag{frag(std::move(path), std::move(min), std::move(max)), {1, 1}, p};
}

std::vector<std::string> paths(const ShardManifest& m) {
  std::vector<std::string> out;
  for (const auto& e : m.fragments) out.push_back(e.f.frag_path);
  return out;
}

// Base b..., level 1 l..., level 0 z... with the given counts.
ShardManifest leveled(size_t base, size_t l1, size_t l0) {
  // The indices follow from the counts: leveled(3, 2, 4) gives first_l1 = 3 and first_l0 = 3 + 2 =
  // 5. An empty level simply makes two neighbouring boundaries meet.
  ShardManifest m;
  for (size_t i = 0; i < base; ++i) m.fragments.push_back(sf("b" + std::to_string(i)));
  for (size_t i = 0; i < l1; ++i) m.fragments.push_back(sf("l" + std::to_string(i)));
  for (size_t i = 0; i < l0; ++i) m.fragments.push_back(sf("z" + std::to_string(i)));
  m.first_l1 = base;
  m.first_l0 = base + l1;
  return m;
}

// Copies n entries as a splice input. There is no bounds check, so from + n must not exceed the
// fragment count.
std::vector<SplittableFrag> run(const ShardManifest& m, size_t from, size_t n) {
  return {m.fragments.begin() + from, m.fragments.begin() + from + n};
}

// The pair {1, 9} differs from the {1, 1} of sf, so an output is never equal to an entry made by
// sf.
std::vector<SplittableFrag> outputs(std::initializer_list<const char*> names) {
  std::vector<SplittableFrag> out;
  for (auto n : names) out.push_back(SplittableFrag{frag(n), {1, 9}, 1.0});
  return out;
}

TEST(ShardManifest, DescribeLevelAndAppends) {
  ShardManifest m;
  EXPECT_EQ(m.describe_level(), "[0],0[0],0[0]");
  EXPECT_EQ(leveled(3, 2, 4).describe_level(), "[3],3[2],5[4]");

  // Base fragments go in at the front in their given order and push both indices up by their
  // number: 0 to 2 here, then 2 to 4 with n1 and n2. A delta fragment goes to the end and moves
  // neither index.
  m.append_base_fragments({frag("x"), frag("y")}, {7, 0});
  EXPECT_EQ(m.first_l1, 2u);
  EXPECT_EQ(m.first_l0, 2u);
  m.append_delta_fragments({frag("d1")}, {7, 1});
  m.append_base_fragments({frag("n1"), frag("n2")}, {7, 1});
  EXPECT_EQ(paths(m), (std::vector<std::string>{"n1", "n2", "x", "y", "d1"}));
  EXPECT_EQ(m.describe_level(), "[4],4[0],4[1]");
  EXPECT_EQ(m.fragments.back().c, (std::pair<uint64_t, uint64_t>{7, 1}));
  EXPECT_EQ(m.fragments.back().p, 1.0);
  EXPECT_EQ(m.l0_cloned().size(), 1u);
}

TEST(ShardManifest, SpliceMovesLevelIndices) {
  // Level 0: the first three of five become two level-1 entries at the end of level 1.
  auto m = leveled(1, 2, 5);
  // Positions 3 to 5 hold z0, z1 and z2. The two outputs take the place where level 0 began, so
  // first_l0 goes from 3 to 5 and they count as level 1.
  ASSERT_TRUE(m.splice(run(m, 3, 3), outputs({"o1", "o2"})));
  EXPECT_EQ(paths(m), (std::vector<std::string>{"b0", "l0", "l1", "o1", "o2", "z3", "z4"}));
  EXPECT_EQ(m.describe_level(), "[1],1[4],5[2]");

  // Level 1: three into one, in place.
  m = leveled(1, 4, 1);
  // Replacing l1, l2 and l3 by one entry shrinks level 1 by two: first_l0 goes from 5 to 3, while
  // first_l1 stays at 1.
  ASSERT_TRUE(m.splice(run(m, 2, 3), outputs({"o"})));
  EXPECT_EQ(paths(m), (std::vector<std::string>{"b0", "l0", "o", "z0"}));
  EXPECT_EQ(m.describe_level(), "[1],1[2],3[1]");

  // Base: more outputs than inputs move both indices up.
  m = leveled(2, 1, 1);
  ASSERT_TRUE(m.splice(run(m, 0, 1), outputs({"o1", "o2", "o3"})));
  EXPECT_EQ(paths(m), (std::vector<std::string>{"o1", "o2", "o3", "b1", "l0", "z0"}));
  EXPECT_EQ(m.describe_level(), "[4],4[1],5[1]");
}

TEST(ShardManifest, SpliceFailuresLeaveManifestUnchanged) {
  auto m = leveled(2, 2, 2);
  const auto before = m;
  // The run holds b1 and l0, and first_l1 = 2 falls inside its range [1..3], so no single level
  // could take the output.
  auto across = m.splice(run(m, 1, 2), outputs({"o"}));
  ASSERT_FALSE(across);
  EXPECT_THAT(across.error().message(),
              StartsWith("shard_manifest: can't splice between two layers, input=[SF { p: 1.0, c: (1, 1), "
                         "path: \"b1\""));
  EXPECT_THAT(across.error().message(), HasSubstr("range: [1..3], l0_offset=4, frags=["));

  auto missing = m.splice({sf("nope")}, outputs({"o"}));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), StartsWith("shard_manifest: splice input not match, fragments [SF"));
  EXPECT_THAT(missing.error().message(), HasSubstr(", output=[SF"));

  // The recorded entry differs from the one standing there now (another share).
  auto changed = run(m, 2, 2);
  changed[1].p = 0.5;
  auto differ = m.splice(changed, outputs({"o"}));
  ASSERT_FALSE(differ);
  EXPECT_THAT(differ.error().message(), HasSubstr("] removed fragments=[SF { p: 1.0"));

  // Another segment list, and a run reaching past the end.
  auto segs = run(m, 4, 1);
  segs[0].f.segs.push_back({"extra", ""});
  EXPECT_FALSE(m.splice(segs, outputs({"o"})));
  // The run starts at z0, and the manifest ends after z1, so a third entry has nothing to match.
  // The empty input that follows is refused as well.
  auto past = run(m, 4, 2);
  past.push_back(sf("z9"));
  EXPECT_FALSE(m.splice(past, outputs({"o"})));
  EXPECT_FALSE(m.splice({}, outputs({"o"})));
  EXPECT_EQ(m, before);
}

TEST(ShardManifest, TrimForSplitChildren) {
  ShardManifest m;
  // One fragment per level, placed so that the split key k cuts the first range and leaves the
  // other two wholly on one side.
  m.fragments = {sf("base-all", "a", "y"), sf("l1-left", "a", "c"), sf("l0-right", "m", "p")};
  m.first_l1 = 1;
  m.first_l0 = 2;
  HandleRange left{RangeBound::neg_inf(), RangeBound::key("k")};
  HandleRange right{RangeBound::key("k"), RangeBound::pos_inf()};

  auto l = m;
  // The share of a fragment cut by the child's range is divided by the count of 2, giving 0.5. A
  // fragment outside the range is dropped, and the indices fall with it.
  l.trim_fragments(left, 2);
  EXPECT_EQ(paths(l), (std::vector<std::string>{"base-all", "l1-left"}));
  EXPECT_EQ(l.fragments[0].p, 0.5);  // straddles the split key
  EXPECT_EQ(l.fragments[1].p, 1.0);  // wholly inside
  EXPECT_EQ(l.describe_level(), "[1],1[1],2[0]");

  auto r = m;
  r.trim_fragments(right, 2);
  EXPECT_EQ(paths(r), (std::vector<std::string>{"base-all", "l0-right"}));
  EXPECT_EQ(r.fragments[0].p, 0.5);
  EXPECT_EQ(r.describe_level(), "[1],1[0],1[1]");

  auto none = m;
  // With no fragment left, both indices must return to 0, or the result would not equal a default
  // manifest.
  none.trim_fragments({RangeBound::key("zz"), RangeBound::pos_inf()}, 2);
  EXPECT_EQ(none, ShardManifest{});
}

TEST(ShardManifest, MergeKeepsBasesAndFoldsTheRestIntoLevel0) {
  ShardManifest a;
  a.fragments = {sf("a1", "a", "b"), sf("a2", "c", "d"), sf("a3", "e", "f")};
  a.first_l1 = 1;
  a.first_l0 = 2;
  ShardManifest b;
  b.fragments = {sf("b1", "g", "h"), sf("b2", "i", "j")};
  b.first_l1 = 1;
  b.first_l0 = 1;
  // Bases come first, a's before b's, giving first_l1 = 1 + 1 = 2. The level 1 entry a2 is demoted
  // to level 0 together with a3 and b2, so level 1 ends up empty and first_l0 equals first_l1.
  ASSERT_TRUE(a.merge(b));
  EXPECT_EQ(paths(a), (std::vector<std::string>{"a1", "b1", "a2", "a3", "b2"}));
  EXPECT_EQ(a.first_l1, 2u);
  EXPECT_EQ(a.first_l0, 2u);
}

TEST(ShardManifest, MergeRefusesOverlappingFragments) {
  // Ranges include both ends, so a..c and c..e overlap at c. An empty max means no upper limit and
  // an empty min no lower one: x with an open max reaches y..z, while an open min up to a stays
  // below m..n.
  struct Case {
    const char* name;
    std::string amin, amax, bmin, bmax;
    bool overlap;
  } cases[] = {
      {"touch at one key", "a", "c", "c", "e", true}, {"disjoint", "a", "c", "d", "e", false},
      {"contained", "a", "z", "c", "d", true},        {"open max reaches", "x", "", "y", "z", true},
      {"open min reaches", "m", "n", "", "a", false}, {"open min overlaps", "b", "c", "", "b", true},
  };
  for (const auto& c : cases) {
    ShardManifest a, b;
    a.fragments = {sf("a", c.amin, c.amax)};
    b.fragments = {sf("b", c.bmin, c.bmax)};
    auto before = a;
    auto r = a.merge(b);
    EXPECT_EQ(!r, c.overlap) << c.name;
    if (!r) {
      EXPECT_THAT(r.error().message(),
                  StartsWith("fragments overlapped: SF { p: 1.0, c: (1, 1), path: \"a\""));
      EXPECT_THAT(r.error().message(), HasSubstr(" <====> SF { p: 1.0, c: (1, 1), path: \"b\""));
      EXPECT_EQ(a, before);
    }
  }
}

TEST(ShardManifest, MergeReportsFirstOverlappingPairInOrder) {
  ShardManifest a, b;
  for (int i = 0; i < 50; ++i) {
    // Zero padding makes text order match number order. The fragments cover the single keys 000,
    // 002 up to 098.
    std::string k = fmt::format("{:03}", i * 2);
    a.fragments.push_back(sf("a" + k, k, k));
  }
  // Both entries collide, with a090 and a010. The one reported is the pair met first in key order,
  // although b-late stands first in b's list.
  b.fragments = {sf("b-late", "090", "090"), sf("b-early", "010", "010")};
  auto r = a.merge(b);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("path: \"a010\""));
  EXPECT_THAT(r.error().message(), HasSubstr("<====> SF { p: 1.0, c: (1, 1), path: \"b-early\""));
}

TEST(ShardManifest, SplitKey) {
  HandleRange r{RangeBound::key("c"), RangeBound::key("x")};
  ShardManifest m;
  EXPECT_TRUE(m.compute_split_points(r).empty());
  // The middle handle c equals the start of the range and would leave an empty left side, and an
  // empty one is skipped. Both k and m lie inside the range, but only the first usable one, k, is
  // returned.
  m.fragments = {
      SplittableFrag{frag("at-start", "a", "z", 1, "c")}, SplittableFrag{frag("empty-mid", "a", "z", 1, "")},
      SplittableFrag{frag("inside", "a", "z", 1, "k")}, SplittableFrag{frag("later", "a", "z", 1, "m")}};
  m.fragments[0].f.property->mid_handle = "c";
  EXPECT_EQ(m.compute_split_points(r), std::vector<std::string>{"k"});
  // An empty middle handle never becomes a key, not even in the whole key space.
  ShardManifest e;
  e.fragments = {SplittableFrag{frag("empty-mid", "a", "z", 1, "")}};
  EXPECT_TRUE(e.compute_split_points(HandleRange::whole()).empty());
}

TEST(ShardManifest, Level1Test) {
  auto m = leveled(0, 3, 0);
  nusk::config::LeveledCompactionConfig cfg;
  // The fragment limit is inclusive: three level 1 entries do not trigger at 4, four do. The two
  // level 0 entries in the second manifest do not matter.
  cfg.l1_compaction_fragments = 4;
  cfg.l1_compaction_segs = 0;
  EXPECT_FALSE(m.should_compact_l1(cfg));
  m = leveled(0, 4, 2);
  EXPECT_TRUE(m.should_compact_l1(cfg));
  cfg.l1_compaction_fragments = 0;
  // The segment limit is exclusive, unlike the fragment limit: 4 + 6 = 10 does not trigger, 11
  // does. Setting a limit to 0 switches its test off.
  cfg.l1_compaction_segs = 10;
  m = ShardManifest{};
  m.fragments = {SplittableFrag{frag("x", "a", "z", 1, "m", 4)},
                 SplittableFrag{frag("y", "a", "z", 1, "m", 6)}};
  m.first_l0 = 2;                          // both in level 1
  EXPECT_FALSE(m.should_compact_l1(cfg));  // 10 segments: not above the limit
  m.fragments[1].f.segs.push_back({"s", ""});
  EXPECT_TRUE(m.should_compact_l1(cfg));
  cfg.l1_compaction_segs = 0;
  EXPECT_FALSE(m.should_compact_l1(cfg));
}

TEST(ShardManifest, EstimatesAndLogForms) {
  std::vector<SplittableFrag> v = {SplittableFrag{frag("a", "a", "z", 3), {1, 1}, 0.5},
                                   SplittableFrag{frag("b", "a", "z", 2), {1, 1}, 0.25},
                                   SplittableFrag{frag("c", "a", "z", 1000), {1, 1}, 0.5}};
  // Each fragment is rounded before adding: 3 * 0.5 = 1.5 counts as 2 and 2 * 0.25 = 0.5 as 1.
  // Rounding only the exact sum would give 502, not 503.
  EXPECT_EQ(estimated_bytes(v), 2u + 1u + 500u);
  // A fragment without a property adds nothing to the estimate, and its log form shows zero
  // figures and leaves out the range and the middle handle.
  v[0].f.property.reset();
  EXPECT_EQ(estimated_bytes(v), 501u);
  EXPECT_EQ(v[0].log_form(), "SF { p: 0.5, c: (1, 1), path: \"a\", stats: (0, 0, 1), d: false }");
  // Handles are raw bytes, so the log form prints them in hex, while a quote in the path is
  // escaped. The stats are size 10, 10 / 10 = 1 and two segments.
  SplittableFrag full{frag("p\"q", std::string("\x01", 1), "\xab", 10, "\x05", 2), {3, 4}, 1.0};
  full.f.has_deleted_set = true;
  EXPECT_EQ(full.log_form(),
            "SF { p: 1.0, c: (3, 4), path: \"p\\\"q\", stats: (10, 1, 2), range: \"01..ab\", mid: \"05\", d: "
            "true }");
  ShardManifest m;
  EXPECT_EQ(m.log_form(), "ShardManifest { fragments: [], first_l0: 0, first_l1: 0 }");
}

}  // namespace
}  // namespace nusk::common::shard

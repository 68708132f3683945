/*
 * Checks how change-data file names are parsed, merged, stored and logged. The cases go from
 * get_cdc_seq, whose numbers decide a merge, through the stored document and back, to the debug
 * text. Running compactions are put into the progress on purpose, to show that a merge leaves them
 * alone and a stored document drops them.
 */
#include "src/meta/writer/cdc_mgr/cdc_mgr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nusk::meta::writer::cdc_mgr {
namespace {

// The parser takes a leading plus but no minus, and the name must end in .json.
// 18446744073709551615 is the largest value that fits; one more is an error, not a wrap to 0.
TEST(CdcSeq, Parses) {
  struct {
    const char* name;
    std::optional<uint64_t> seq;
  } cases[] = {
      {"t_5/cdc/CDC00042.json", 42},
      {"CDC7.json", 7},
      {"x/CDC+7.json", 7},
      {"CDC18446744073709551615.json", UINT64_MAX},
      {"CDC18446744073709551616.json", std::nullopt},
      {"x/", std::nullopt},
      {"CDC7.json.tmp", std::nullopt},
      {"CDC-7.json", std::nullopt},
      {"CDC+.json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = get_cdc_seq(c.name);
    EXPECT_EQ(r ? std::optional<uint64_t>(*r) : std::nullopt, c.seq) << c.name;
  }
  // The message quotes the name, so the quote inside it comes out escaped.
  EXPECT_EQ(get_cdc_seq("a\"/x").error().message(), "can't parse cdc seq: \"a\\\"/x\"");
}

TEST(ShardBuildProgress, MergeKeepsSmallerSequence) {
  struct {
    const char *mine, *other, *result;
  } cases[] = {
      {"a/CDC5.json", "b/CDC3.json", "b/CDC3.json"},
      {"a/CDC5.json", "b/CDC5.json", "a/CDC5.json"},
      {"a/CDC2.json", "b/CDC5.json", "a/CDC2.json"},
      {"a/CDC5.json", "", ""},
      {"", "b/CDC3.json", ""},
      {"a/CDC5.json", "b/bad", ""},
  };
  for (const auto& c : cases) {
    ShardBuildProgress p{c.mine, {}};
    // An entry on the receiving side only: it must survive even the merges that empty the file
    // name.
    p.compaction_state[CompactionStateKey{"a", "b", "w", 1, 2}] = CompactionState{};
    p.merge(ShardBuildProgress{c.other, {}});
    EXPECT_EQ(p.cdc_s3_last_file, c.result) << c.mine << " + " << c.other;
    EXPECT_EQ(p.compaction_state.size(), 1u);
  }
}

TEST(ProgressDocument, RoundTripAndForms) {
  // The quotes in the name force escaping on the way out and unescaping on the way back.
  ShardBuildProgress p{"t/CDC\"1\".json", {}};
  p.compaction_state[CompactionStateKey{"a", "b", "w", 1, 2}] = CompactionState{};
  auto doc = write_progress_document(p);
  EXPECT_EQ(doc, R"({"cdc_s3_last_file":"t/CDC\"1\".json"})");
  auto back = read_progress_document(doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cdc_s3_last_file, p.cdc_s3_last_file);
  EXPECT_TRUE(back->compaction_state.empty());

  // The array form carries the file name by position; the object form finds it by key and skips an
  // unknown field.
  EXPECT_EQ(read_progress_document(R"( ["x"] )")->cdc_s3_last_file, "x");
  EXPECT_EQ(read_progress_document(R"({"other":1,"cdc_s3_last_file":"y"})")->cdc_s3_last_file, "y");
  EXPECT_THAT(read_progress_document("{}").error().message(),
              ::testing::HasSubstr("missing field `cdc_s3_last_file`"));
  EXPECT_THAT(read_progress_document("[]").error().message(),
              ::testing::HasSubstr("expected struct ShardBuildProgress with 1 element"));
  EXPECT_FALSE(read_progress_document(R"({"cdc_s3_last_file":1})"));
  EXPECT_FALSE(read_progress_document(""));
}

TEST(ShardBuildProgress, LogForm) {
  ShardBuildProgress p{"f", {}};
  EXPECT_EQ(debug_fmt::to_debug_string(p),
            "ShardBuildProgress { cdc_s3_last_file: \"f\", compaction_state: {} }");
  // A state without input fragments gives "empty" for both names, so its key prints the range as
  // empty..empty.
  CompactionState s;
  s.shard_id = 1;
  s.seq = 2;
  s.worker = "w";
  p.compaction_state[s.get_compaction_state_key()] = s;
  EXPECT_THAT(debug_fmt::to_debug_string(p),
              ::testing::StartsWith(
                  "ShardBuildProgress { cdc_s3_last_file: \"f\", compaction_state: {CK { shard_id: "
                  "1, seq: 2, frags: \"empty..empty\", worker: \"w\" }: CompactionState { shard_id: 1"));
}

}  // namespace
}  // namespace nusk::meta::writer::cdc_mgr

#include "src/common/shard/manifest_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

namespace nusk::common::shard {
namespace {

using ::testing::HasSubstr;

ShardManifest sample() {
  FragMeta f;
  f.format_version = 2;
  f.frag_path = "t/1/\"f\"";
  f.has_deleted_set = true;
  f.segs = {{"s1", "d"}, {"s2", ""}};
  f.property = FragProperty{1000, 10, std::string("\x00\x01", 2), "\x7f", "\xff"};
  FragMeta bare;
  bare.frag_path = "bare";
  ShardManifest m;
  m.fragments = {SplittableFrag{f, {5, 7}, 1.0}, SplittableFrag{f, {5, 8}, 0.5},
                 SplittableFrag{bare, {6, 0}, 0.1}};
  m.first_l1 = 1;
  m.first_l0 = 2;
  return m;
}

TEST(ManifestDocument, WritesCompactFormAndReadsItBack) {
  auto m = sample();
  std::string doc = write_manifest_document(m);
  EXPECT_THAT(
      doc, ::testing::StartsWith(
               "{\"fragments\":[{\"f\":{\"format_version\":2,\"frag_path\":\"t/1/"
               "\\\"f\\\"\",\"has_deleted_set\":true,"
               "\"segs\":[{\"seg_id\":\"s1\",\"del_suffix\":\"d\"},{\"seg_id\":\"s2\",\"del_suffix\":\"\"}],"
               "\"property\":{\"size\":1000,\"count\":10,\"min_handle\":[0,1],"));
  EXPECT_THAT(doc, HasSubstr("\"mid_handle\":[127],\"max_handle\":[255]}},\"c\":[5,7],\"p\":1.0}"));
  EXPECT_THAT(doc, HasSubstr("\"p\":0.5}"));
  EXPECT_THAT(doc, HasSubstr("\"property\":null},\"c\":[6,0],\"p\":0.1}],\"first_l0\":2,\"first_l1\":1}"));
  auto back = read_manifest_document(doc);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  for (size_t i = 0; i < m.fragments.size(); ++i) EXPECT_EQ(back->fragments[i].c, m.fragments[i].c);

  EXPECT_EQ(write_manifest_document(ShardManifest{}), "{\"fragments\":[],\"first_l0\":0,\"first_l1\":0}");
}

TEST(ManifestDocument, AcceptedForms) {
  const char* entry =
      R"({"f":{"format_version":1,"frag_path":"a","has_deleted_set":false,"segs":[],"property":null},"c":[1,2],"p":1})";
  struct {
    std::string text;
    size_t frags;
  } cases[] = {
      {R"( {"first_l1":0,"x":{"y":[1]},"first_l0":1,"fragments":[)" + std::string(entry) + "]} \n", 1},
      {R"([[], 0, 0])", 0},
      {R"({"fragments":[[{"format_version":1,"frag_path":"a","has_deleted_set":false,"segs":[],"extra":1},[1,2],0.25]],"first_l0":1,"first_l1":1})",
       1},
      {R"({"fragments":[[[1,"a",false,[["s",""]],[5,1,[],[],[]]],[1,2],3]],"first_l0":0,"first_l1":0})", 1},
  };
  for (const auto& c : cases) {
    auto r = read_manifest_document(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->fragments.size(), c.frags) << c.text;
  }
}

TEST(ManifestDocument, RefusedForms) {
  struct {
    std::string text, error;
  } cases[] = {
      {R"({"fragments":[],"first_l0":0})", "missing field `first_l1`"},
      {R"({"fragments":[],"first_l0":0,"first_l1":0}x)", "trailing characters"},
      {R"({"fragments":[],"first_l0":0,"first_l0":0,"first_l1":0})", "duplicate field `first_l0`"},
      {R"([[], 0])", "invalid length 2, expected struct ShardManifest with 3 elements"},
      {R"("x")", "expected struct ShardManifest"},
      {R"({"fragments":[{"f":{"format_version":1,"frag_path":"a","has_deleted_set":false,"segs":[]},"p":1.0}],"first_l0":0,"first_l1":0})",
       "missing field `c`"},
      {R"({"fragments":[{"f":{"format_version":1,"frag_path":"a","has_deleted_set":false,"segs":[]},"c":[1,2],"p":null}],"first_l0":0,"first_l1":0})",
       "invalid type: null"},
      {R"({"fragments":[[1]],"first_l0":0,"first_l1":0})", "expected struct FragMeta"},
      {R"({"fragments":[],"first_l0":-1,"first_l1":0})", "invalid value"},
  };
  for (const auto& c : cases) {
    auto r = read_manifest_document(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.text;
  }
}

TEST(ManifestDocument, NonFiniteShareIsWrittenAsNullAndMakesTheDocumentUnreadable) {
  auto m = sample();
  m.fragments[1].p = INFINITY;
  auto doc = write_manifest_document(m);
  EXPECT_THAT(doc, HasSubstr("\"p\":null"));
  EXPECT_FALSE(read_manifest_document(doc));
}

TEST(ManifestDocument, BrokenIndicesAreClampedKeepingTheFragments) {
  auto r = read_manifest_document(
      R"({"fragments":[[[1,"a",false,[],null],[1,2],1.0]],"first_l0":7,"first_l1":9})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fragments.size(), 1u);
  EXPECT_EQ(r->first_l0, 1u);
  EXPECT_EQ(r->first_l1, 1u);
}

}  // namespace
}  // namespace nusk::common::shard

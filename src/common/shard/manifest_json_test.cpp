/*
 * Pins the stored form of a manifest: the exact text written, the variants a reader accepts, the
 * errors it reports and the repair of bad level indices. Most tests parse literal documents, while
 * sample() supplies one manifest that is written out, read back, cut short and damaged. The
 * largest test reads each document twice, as it stands and with blanks added by spaced(), and
 * requires the same outcome. Manifest equality ignores the stamp c, so round trips compare stamps
 * separately.
 */
#include "src/common/shard/manifest_json.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace nusk::common::shard {
namespace {

using ::testing::HasSubstr;

// One entry in each level, with and without property. The first two share a fragment and differ
// only in stamp and share.
ShardManifest sample() {
  FragMeta f;
  f.format_version = 2;
  // The quotes force escapes into the document, which spaced() must step over as well.
  f.frag_path = "t/1/\"f\"";
  f.has_deleted_set = true;
  f.segs = {{"s1", "d"}, {"s2", ""}};
  // Handles are arbitrary bytes: a zero byte, which needs the explicit length, and 0xff, which
  // isn't valid UTF-8. They are therefore expected as arrays of numbers.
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
  // Compared as literal text, so a changed key name, key order or spacing fails here even if
  // reading still works.
  EXPECT_THAT(
      doc, ::testing::StartsWith(
               "{\"fragments\":[{\"f\":{\"format_version\":2,\"frag_path\":\"t/1/"
               "\\\"f\\\"\",\"has_deleted_set\":true,"
               "\"segs\":[{\"seg_id\":\"s1\",\"del_suffix\":\"d\"},{\"seg_id\":\"s2\",\"del_suffix\":\"\"}],"
               "\"property\":{\"size\":1000,\"count\":10,\"min_handle\":[0,1],"));
  EXPECT_THAT(doc, HasSubstr("\"mid_handle\":[127],\"max_handle\":[255]}},\"c\":[5,7],\"p\":1.0}"));
  EXPECT_THAT(doc, HasSubstr("\"p\":0.5}"));
  // Absent property is written as an explicit null, and 0.1 in its short form rather than with all
  // the digits of its binary value.
  EXPECT_THAT(doc, HasSubstr("\"property\":null},\"c\":[6,0],\"p\":0.1}],\"first_l0\":2,\"first_l1\":1}"));
  auto back = read_manifest_document(doc);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  // The equality above would pass with wrong stamps, so they are checked one by one.
  for (size_t i = 0; i < m.fragments.size(); ++i) EXPECT_EQ(back->fragments[i].c, m.fragments[i].c);

  EXPECT_EQ(write_manifest_document(ShardManifest{}), "{\"fragments\":[],\"first_l0\":0,\"first_l1\":0}");
}

TEST(ManifestDocument, AcceptedForms) {
  // The share is the integer 1, which must be read as a double.
  const char* entry =
      R"({"f":{"format_version":1,"frag_path":"a","has_deleted_set":false,"segs":[],"property":null},"c":[1,2],"p":1})";
  // The cases cover reordered and unknown keys with blanks around the document, a manifest given
  // as an array, an array entry whose fragment has no property key, and arrays at every level. The
  // last one has share 3, so reading sets no upper limit of 1.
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
  // Each document has one defect. An array must have the exact number of elements, whereas only
  // property may be absent from an object, as the accepted forms show.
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
    // Matches part of the message, so the position that follows it may change freely.
    EXPECT_THAT(r.error().message(), HasSubstr(c.error)) << c.text;
  }
}

// The document with a blank after every brace, bracket, comma and colon
// outside strings: no key then comes in the writer's form, so every key goes
// through the reader's general key loop.
std::string spaced(std::string_view doc) {
  // For example, {"a":1} becomes { "a": 1}. Only blanks between tokens are added, so the meaning
  // is unchanged.
  std::string out;
  bool in_string = false;
  for (size_t i = 0; i < doc.size(); ++i) {
    char c = doc[i];
    out.push_back(c);
    if (in_string) {
      // Copies the escaped character along with its backslash, so \" doesn't end the string. The
      // bounds check matters for cut documents that stop right after a backslash.
      if (c == '\\' && i + 1 < doc.size()) out.push_back(doc[++i]);
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[' || c == ',' || c == ':') {
      out.push_back(' ');
    }
  }
  return out;
}

// Added blanks move the error position, so only the text before it can be compared. If there is no
// position, find returns npos and the whole message is kept.
std::string without_place(const std::string& e) { return e.substr(0, e.find(" at line ")); }

// Keys in the writer's form are taken as they stand, any other form by the
// general loop: both read each document to the same manifest or refuse it
// with the same error, for whole documents, keys out of order, repeated,
// unknown or escaped, and for every cut of the writer's own document.
TEST(ManifestDocument, WritersFormAndGeneralFormReadAlike) {
  const std::string doc = write_manifest_document(sample());
  // This entry has the writer's own key order and no blanks, so the documents built from it differ
  // from the written form only in their outer keys.
  const std::string entry =
      R"({"f":{"format_version":1,"frag_path":"a","has_deleted_set":false,"segs":[],"property":null},"c":[1,2],"p":1.0})";
  std::vector<std::string> docs = {
      doc,
      R"({"fragments":[],"first_l0":0,"first_l1":0})",
      R"({"fragments":[)" + entry + R"(],"first_l1":0,"first_l0":1})",
      R"({"first_l0":1,"fragments":[)" + entry + R"(],"first_l1":0})",
      R"({"fragments":[)" + entry + R"(],"first_l0":1,"first_l1":0,"x":1})",
      R"({"fragments":[)" + entry + R"(],"x":[1,{"a":2}],"first_l0":1,"first_l1":0})",
      R"({"fragments":[],"first_l0":0,"first_l1":0})",
      R"({"fragments":[],"fragments":[],"first_l0":0,"first_l1":0})",
      R"({"fragments":[],"first_l0":0,"first_l1":0,"first_l1":0})",
      R"({"fragments":[],"first_l0":0,"first_l1":0,"fragments":[]})",
      R"({"fragments":[],"first_l1":0,"first_l0":0,"first_l1":0})",
      R"({"fragments":[],"first_l0":0})",
      R"({"fragments":[],"first_l0":0,"first_l1":0,})",
      R"({"fragments":[],"first_l0":0,"first_l1")",
      R"({"fragments":[],"first_l0":0,"first_l1"0})",
      R"({"fragments":[],"first_l0":"0","first_l1":0})",
      R"({"fragments":{},"first_l0":0,"first_l1":0})",
      R"({"fragments":[{"f":{"format_version":1,"frag_path":"a","has_deleted_set":false,"segs":[]},"c":[1,2],"p":1.0,"c":[1,2]}],"first_l0":0,"first_l1":0})",
      R"({"fragments":[{"c":[1,2],"f":{"frag_path":"a","format_version":1,"segs":[],"has_deleted_set":true,"property":{"size":1,"count":2,"min_handle":[1],"mid_handle":[2],"max_handle":[3]}},"p":0.5}],"first_l0":1,"first_l1":0})",
      R"({"fragments":[{"f":{"format_version":1,"frag_path":"a","has_deleted_set":false,"segs":[],"property":{"size":1,"count":2,"min_handle":[1],"mid_handle":[256],"max_handle":[3]}},"c":[1,2],"p":1.0}],"first_l0":0,"first_l1":0})",
      R"({"fragments":[{"f":{"format_version":1,"frag_path":"a","has_deleted_set":false,"segs":[],"property":{"size":1,"count":2,"min_handle":[1],"max_handle":[3]}},"c":[1,2],"p":1.0}],"first_l0":0,"first_l1":0})",
  };
  // Adds every proper prefix, starting with the empty text; the complete document is already in
  // the list. The cuts fall inside keys, strings, escapes and numbers.
  for (size_t n = 0; n < doc.size(); ++n) docs.push_back(doc.substr(0, n));
  for (const std::string& text : docs) {
    auto compact = read_manifest_document(text);
    auto general = read_manifest_document(spaced(text));
    // Both readings must agree on success before either result is used. On a mismatch the message
    // takes its error from the side that failed, as the other has none.
    ASSERT_EQ(bool(compact), bool(general))
        << text << ": " << (compact ? general.error().message() : compact.error().message());
    if (compact) {
      EXPECT_EQ(*compact, *general) << text;
      // Stops the test on different lengths, since the loop below indexes both lists by one count.
      ASSERT_EQ(compact->fragments.size(), general->fragments.size());
      for (size_t i = 0; i < compact->fragments.size(); ++i)
        EXPECT_EQ(compact->fragments[i].c, general->fragments[i].c) << text;
    } else {
      EXPECT_EQ(without_place(compact.error().message()), without_place(general.error().message())) << text;
    }
  }
}

// Writing an infinite share succeeds and the loss shows only on reading, where one such entry
// makes the whole manifest fail, its good entries included. A share divided by zero would end this
// way, which is why trim_fragments divides by at least 1.
TEST(ManifestDocument, NonFiniteShareIsWrittenAsNullAndMakesTheDocumentUnreadable) {
  auto m = sample();
  m.fragments[1].p = INFINITY;
  auto doc = write_manifest_document(m);
  EXPECT_THAT(doc, HasSubstr("\"p\":null"));
  EXPECT_FALSE(read_manifest_document(doc));
}

// With one fragment, first_l0 = 7 is cut to 1 and first_l1 = 9 to that same 1. The entry then lies
// in base, [0, 1), and both upper levels are empty.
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

/*
 * Checks the TOML reader on small literal documents: key order, error reports, typed reads, the
 * forms read_struct accepts, and quoting. The document tests parse a text, reach values by key
 * through child and compare results or report text. Reports are matched in full, by prefix or by
 * fragment; the prefix form leaves toml++'s own wording of a syntax error open.
 */
#include "platform/toml/toml.hpp"

#include <gtest/gtest.h>

namespace nusk::toml {
namespace {

std::vector<std::string> keys(const Node& n) {
  std::vector<std::string> out;
  for (const auto& [k, v] : n.entries()) out.emplace_back(k);
  return out;
}

// The returned node outlives the temporary entry list because it points into the document, which
// must therefore stay alive. A missing key throws, which ends the test.
Node child(const Node& n, std::string_view key) {
  for (const auto& [k, v] : n.entries())
    if (k == key) return v;
  throw std::runtime_error("missing key");
}

// toml++ sorts tables by name; readers see keys as the file has them,
// including tables opened by a header after a dotted sub-table.
TEST(TomlDocument, KeepsDocumentOrder) {
  auto doc = Document::parse(R"(zz = 1
b = "x"
a.y = 2
[shard.merge_strategy]
q = 1
[s3]
e = 1
k = { z = 1, a = 2 }
[shard]
m = 3
)");
  ASSERT_TRUE(doc) << doc.error().message();
  Node root = doc->root();
  EXPECT_EQ(keys(root), (std::vector<std::string>{"zz", "b", "a", "shard", "s3"}));
  EXPECT_EQ(keys(child(root, "shard")), (std::vector<std::string>{"merge_strategy", "m"}));
  EXPECT_EQ(keys(child(child(root, "s3"), "k")), (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(child(root, "b").position().line, 2u);
  // The position is that of the value, not the key: in b = "x" the opening quote is the fifth
  // character.
  EXPECT_EQ(child(root, "b").position().column, 5u);
}

TEST(TomlDocument, SyntaxErrorQuotesTheLine) {
  auto doc = Document::parse("a = 1\nb = = 2\n");
  ASSERT_FALSE(doc);
  const std::string& m = doc.error().message();
  // Searching with rfind from offset 0 tests for a prefix, so the parser message that follows is
  // not compared. The caret stands under the second equals sign, column 5.
  EXPECT_EQ(m.rfind("TOML error at line 2, column 5\n  |\n2 | b = = 2\n  |     ^\n", 0), 0u) << m;
  auto dup = Document::parse("a = 1\na = 2\n");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("line 2"), std::string::npos);
}

TEST(TomlNode, TypedReadsAndReports) {
  auto doc = Document::parse("[t]\n\"odd key\" = [1, \"x\"]\nneg = -1\ni = 3\nf = 2.5\nd = 1979-05-27\n");
  ASSERT_TRUE(doc);
  Node t = child(doc->root(), "t");
  Node odd = child(t, "odd key");
  auto list = odd.as_string_list();
  ASSERT_FALSE(list);
  // The quoted key takes columns 1 to 9 and the bracket column 13, so the 1 is at column 14. The
  // path names element [0], where reading stopped before "x".
  EXPECT_EQ(list.error().message(),
            "TOML error at line 2, column 14\n  |\n2 | \"odd key\" = [1, \"x\"]\n  |              ^\n"
            "invalid type: integer `1`, expected a string\nin `t.\"odd key\"[0]`");
  auto neg = child(t, "neg").as_u64();
  ASSERT_FALSE(neg);
  EXPECT_NE(neg.error().message().find(
                "out of range: integer `-1`, expected an unsigned 64-bit integer\nin `t.neg`"),
            std::string::npos);
  EXPECT_EQ(*child(t, "i").as_f64(), 3.0);
  EXPECT_EQ(*child(t, "f").as_f64(), 2.5);
  EXPECT_FALSE(child(t, "f").as_i64());
  EXPECT_EQ(child(t, "d").describe(), "date-time `1979-05-27`");
  EXPECT_EQ(child(t, "f").describe(), "float `2.5`");
}

TEST(TomlReadStruct, ThreeForms) {
  auto doc = Document::parse(
      "tab = { b = 2, a = 1, x = [] }\narr = [1, 2, 3]\nshort = [1]\ntext = \"s\"\nmiss = { a = 1 }\n");
  ASSERT_TRUE(doc);
  int64_t a = 0, b = 0;
  std::vector<std::string> order;
  // The readers record their calls, which shows that a table's fields are read in the order of the
  // input and not of this list.
  const Field fields[] = {
      {"a",
       [&](const Node& n) -> Status {
         order.push_back("a");
         a = NUSK_TRY(n.as_i64());
         return {};
       }},
      {"b",
       [&](const Node& n) -> Status {
         order.push_back("b");
         b = NUSK_TRY(n.as_i64());
         return {};
       }},
  };
  Node root = doc->root();
  ASSERT_TRUE(read_struct(child(root, "tab"), "Pair", fields));
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));  // document order, unknown x skipped
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  ASSERT_TRUE(read_struct(child(root, "arr"), "Pair", fields));  // extra element ignored
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  auto s = read_struct(child(root, "short"), "Pair", fields);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("invalid length 1, expected struct Pair with 2 elements\nin `short`"),
            std::string::npos);
  auto t = read_struct(child(root, "text"), "Pair", fields);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().message().find("invalid type: string \"s\", expected struct Pair\nin `text`"),
            std::string::npos);
  // Here a is read before the lack of b is found, as required fields are checked after the
  // entries.
  auto m = read_struct(child(root, "miss"), "Pair", fields);
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("missing field `b`\nin `miss`"), std::string::npos)
      << m.error().message();
  // A root-level missing field has no position.
  auto r = read_struct(root, "Root", std::vector<Field>{{"nope", [](const Node&) -> Status { return {}; }}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "TOML error\nmissing field `nope`");
}

TEST(TomlQuote, Escapes) {
  EXPECT_EQ(quote("a\"b\\c\t\r\n\x01"), "\"a\\\"b\\\\c\\t\\r\\n\\u{1}\"");
  EXPECT_EQ(path_key("max_size"), "max_size");
  // Left bare, the dot would read as a separator between two keys.
  EXPECT_EQ(path_key("a.b"), "\"a.b\"");
}

}  // namespace
}  // namespace nusk::toml

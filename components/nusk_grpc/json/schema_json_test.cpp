/*
 * Checks how the schema records are written as JSON, which other spellings are read back, and the
 * exact message and position for refused input. A record can be read from an object with keys in
 * any order or from an array in field order, and the two shapes differ in what may be left out.
 * The samples and kColumnJson feed several tests, and some expected error columns are counted from
 * that text, so changing it means recounting them.
 */
#include "components/nusk_grpc/json/schema_json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace nusk::grpc {
namespace {

// Gives "<ok>" when the text is accepted, so a wrongly accepted input shows up as a plain string
// mismatch.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::from_json<T>(text);
  return r ? std::string("<ok>") : r.error().message();
}

// The length 3 keeps the zero byte inside min_handle. It must be written as [116,0,255], which
// shows that bytes count as unsigned.
FragMeta sample_frag() {
  return FragMeta{
      1,
      "p",
      true,
      {{"s1", "d1"}, {"s2", ""}},
      FragProperty{1000, 10, std::string("\x74\x00\xff", 3), std::string("\x80", 1), std::string("\xff", 1)}};
}

ColumnInfo sample_column() {
  return ColumnInfo{7, "c\"1", 15, 46, 255, 0, 4099, {"a", "b"}, "\x01\x02", true, false};
}

// The written form of sample_column(); keep the two in step. In the raw string \" is two
// characters, the JSON escape of the quote in the name.
constexpr const char* kColumnJson =
    R"({"column_id":7,"column_name":"c\"1","type":15,"collation":46,"column_length":255,"decimal":0,)"
    R"("flag":4099,"elems":["a","b"],"default_val":[1,2],"is_primary_key":true,"is_array":false})";

TEST(SchemaJson, FragMetaWrittenForm) {
  EXPECT_EQ(
      json::to_json(sample_frag()),
      R"({"format_version":1,"frag_path":"p","has_deleted_set":true,)"
      R"("segs":[{"seg_id":"s1","del_suffix":"d1"},{"seg_id":"s2","del_suffix":""}],)"
      R"("property":{"size":1000,"count":10,"min_handle":[116,0,255],"mid_handle":[128],"max_handle":[255]}})");
  FragMeta bare{2, "q", false, {}, std::nullopt};
  EXPECT_EQ(json::to_json(bare),
            R"({"format_version":2,"frag_path":"q","has_deleted_set":false,"segs":[],"property":null})");
  FragProperty edges{0, 0, std::string("\x00\xff", 2), "", ""};
  EXPECT_EQ(json::to_json(edges),
            R"({"size":0,"count":0,"min_handle":[0,255],"mid_handle":[],"max_handle":[]})");
  EXPECT_EQ(json::from_json<FragMeta>(json::to_json(sample_frag())).value(), sample_frag());
}

// Unknown keys are skipped with whatever they hold, nested lists included. Objects and arrays can
// be mixed at each level: the last case is an object that holds one segment as an array, another
// as an object, and the property as an array. Leaving out `property` reads the same as null.
TEST(SchemaJson, FragMetaAcceptedForms) {
  FragMeta no_prop{1, "p", false, {}, std::nullopt};
  struct Case {
    const char* in;
    FragMeta want;
  } cases[] = {
      {R"({"format_version":1,"frag_path":"p","has_deleted_set":false,"segs":[]})", no_prop},
      {R"({"format_version":1,"frag_path":"p","has_deleted_set":false,"segs":[],"property":null})", no_prop},
      {R"({"x":[{"a":1},{"b":[2]}],"segs":[],"has_deleted_set":false,"frag_path":"p","format_version":1})",
       no_prop},
      {R"([1,"p",false,[],null])", no_prop},
      {R"({"format_version":1,"frag_path":"p","has_deleted_set":true,"segs":[["s1","d1"],{"x":0,"del_suffix":"","seg_id":"s2"}],)"
       R"("property":[1000,10,[116,0,255],[128],[255]]})",
       sample_frag()},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<FragMeta>(c.in);
    // ASSERT ends the test at the first refused text, since the next line dereferences the result.
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// The kind of error decides where the column points. A missing field is reported at the closing
// brace and names the first absent required key in field order, so a text without frag_path and
// segs names frag_path. A duplicate is reported at the end of the second key, even when the first
// value was null. A number out of range is reported at its last digit, column 20 for
// {"format_version":-1}. A surplus array element gives "trailing characters" at its first
// character.
TEST(SchemaJson, FragMetaErrors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"format_version":1,"frag_path":"p","has_deleted_set":false})",
       "missing field `segs` at line 1 column 60"},
      {R"({"format_version":1,"has_deleted_set":false})", "missing field `frag_path` at line 1 column 44"},
      {R"({"format_version":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"format_version":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 21"},
      {R"({"frag_path":"a","frag_path":"b"})", "duplicate field `frag_path` at line 1 column 28"},
      {R"({"property":null,"property":null})", "duplicate field `property` at line 1 column 27"},
      {R"([1,"p",false,[]])",
       "invalid length 4, expected struct FragMeta with 5 elements at line 1 column 16"},
      {R"([1,"p",false,[],null,0])", "trailing characters at line 1 column 22"},
      {R"(null)", "invalid type: null, expected struct FragMeta at line 1 column 4"},
      {R"({"property":5})", "invalid type: integer `5`, expected struct FragProperty at line 1 column 13"},
      {R"({"property":[1,2,[],[]]})",
       "invalid length 4, expected struct FragProperty with 5 elements at line 1 column 23"},
      {R"({"property":{"size":1,"count":1,"min_handle":"ab"}})",
       R"(invalid type: string "ab", expected a sequence at line 1 column 49)"},
      {R"({"property":{"size":1,"count":1,"min_handle":[256]}})",
       "invalid value: integer `256`, expected u8 at line 1 column 49"},
      {R"({"property":{"size":1,"count":1,"min_handle":[],"mid_handle":[],"max_handle":[-1]}})",
       "invalid value: integer `-1`, expected u8 at line 1 column 80"},
      {R"({"segs":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {R"({"segs":["s"]})", R"(invalid type: string "s", expected struct IndexSegment at line 1 column 12)"},
      {R"({"segs":[["s"]]})",
       "invalid length 1, expected struct IndexSegment with 2 elements at line 1 column 14"},
      {R"({"segs":[["s","d","e"]]})", "trailing characters at line 1 column 19"},
      {R"({"segs":[{"seg_id":"s"}]})", "missing field `del_suffix` at line 1 column 23"},
      {R"({"segs":[{"del_suffix":"d"}]})", "missing field `seg_id` at line 1 column 27"},
      {R"({"segs":[{"seg_id":1}]})", "invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"({"has_deleted_set":1})", "invalid type: integer `1`, expected a boolean at line 1 column 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<FragMeta>(c.in), c.want) << c.in;
}

TEST(SchemaJson, ColumnInfo) {
  EXPECT_EQ(json::to_json(sample_column()), kColumnJson);
  using Columns = std::vector<ColumnInfo>;
  EXPECT_EQ(json::from_json<Columns>(std::string("[") + kColumnJson + "]").value(), Columns{sample_column()});
  EXPECT_EQ(json::from_json<Columns>("[]").value(), Columns{});
  EXPECT_EQ(json::from_json<Columns>(R"([[7,"c\"1",15,46,255,0,4099,["a","b"],[1,2],true,false]])").value(),
            Columns{sample_column()});
  // Limits that must survive a round trip: a negative type, and a flag with all 32 bits set, which
  // would not fit a signed 32-bit field.
  ColumnInfo neg;
  neg.type = -1;
  neg.flag = 4294967295u;
  EXPECT_EQ(json::from_json<Columns>(json::to_json(Columns{neg})).value(), Columns{neg});

  // The column list with one value of the sample column replaced.
  auto with = [](std::string_view key, std::string_view value) {
    std::string_view s = kColumnJson;
    // The 3 covers the key's two quotes and its colon. For column_id the match is at index 1, so
    // the value starts at 1 + 9 + 3 = 13.
    size_t from = s.find(fmt::format("\"{}\":", key)) + key.size() + 3;
    // A list has commas of its own, so the search for its end starts at the closing bracket;
    // otherwise elems would be cut after "a". The brace serves is_array, the last key, which no
    // comma follows.
    size_t to = s.find_first_of(",}", s[from] == '[' ? s.find(']', from) : from);
    return fmt::format("[{}{}{}]", s.substr(0, from), value, s.substr(to));
  };
  std::string no_default = kColumnJson;
  // 20 is the length of the removed text with its leading comma, which must go too to leave valid
  // JSON.
  no_default.replace(no_default.find(",\"default_val\":[1,2]"), 20, "");
  // The three large numbers are each one above what their field can hold. Columns count the "["
  // that `with` adds: for column_id that is 1, the brace 2, the key 3 to 13, the colon 14, and the
  // 19 digits end at 33. A map in place of the list is reported before its brace, hence column 0.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {with("flag", "4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 111"},
      {with("column_id", "9223372036854775808"),
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {with("type", "2147483648"), "invalid value: integer `2147483648`, expected i32 at line 1 column 54"},
      {with("is_array", "null"), "invalid type: null, expected a boolean at line 1 column 181"},
      {with("elems", "[1]"), "invalid type: integer `1`, expected a string at line 1 column 116"},
      {"[" + no_default + "]", "missing field `default_val` at line 1 column 163"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[[7]]", "invalid length 1, expected struct ColumnInfo with 11 elements at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Columns>(c.in), c.want) << c.in;
}

// null stands for no parser at the top level as well as in a field, but a parser that is given
// needs both parts, and its parameter values must be strings.
TEST(SchemaJson, ParserInfo) {
  using Parser = std::optional<ParserInfo>;
  EXPECT_EQ(json::from_json<Parser>("null").value(), std::nullopt);
  ParserInfo five{static_cast<ParserType>(5), {{"k", "v"}}};
  EXPECT_EQ(json::from_json<Parser>(R"({"parser_params":{"k":"v"},"parser_type":5})").value(), five);
  EXPECT_EQ(json::from_json<Parser>(R"([5,{"k":"v"}])").value(), five);
  EXPECT_EQ(json::to_json(Parser(five)), R"({"parser_type":5,"parser_params":{"k":"v"}})");
  EXPECT_EQ(json::to_json(Parser()), "null");
  EXPECT_EQ(error_of<Parser>(R"({"parser_type":1})"), "missing field `parser_params` at line 1 column 17");
  EXPECT_EQ(error_of<Parser>(R"({"parser_type":1,"parser_params":{"k":1}})"),
            "invalid type: integer `1`, expected a string at line 1 column 39");
  EXPECT_EQ(error_of<Parser>(R"([1])"),
            "invalid length 1, expected struct ParserInfo with 2 elements at line 1 column 3");
  EXPECT_EQ(error_of<Parser>(R"("x")"),
            R"(invalid type: string "x", expected struct ParserInfo at line 1 column 3)");
}

TEST(SchemaJson, TableAndIndexDescriptions) {
  TableInfo table{5, "t", "db", -3, {sample_column()}, true};
  std::string table_json = json::to_json(table);
  EXPECT_EQ(table_json,
            std::string(R"({"table_id":5,"table_name":"t","database_name":"db","version":-3,"columns":[)") +
                kColumnJson + R"(],"is_clustered":true})");
  EXPECT_EQ(json::from_json<TableInfo>(table_json).value(), table);

  IndexInfo index{5, 9, "idx", IndexType::FullText, {sample_column()}, false, std::nullopt, {{"a", "b"}}};
  std::string index_json = json::to_json(index);
  EXPECT_EQ(index_json,
            std::string(R"({"table_id":5,"index_id":9,"index_name":"idx","index_type":1,"columns":[)") +
                kColumnJson + R"(],"is_unique":false,"parser_info":null,"other_params":{"a":"b"}})");
  EXPECT_EQ(json::from_json<IndexInfo>(index_json).value(), index);
  // A parser with no parameters must come back as a parser, not as an absent one, and an index
  // type of 7 must stay 7.
  index.parser_info = ParserInfo{ParserType::DefaultParser, {}};
  index.index_type = static_cast<IndexType>(7);
  EXPECT_EQ(json::from_json<IndexInfo>(json::to_json(index)).value(), index);

  // parser_info may be left out; every other key is required
  EXPECT_TRUE(json::from_json<IndexInfo>(
      R"({"other_params":{},"x":1,"is_unique":true,"columns":[],"index_type":0,"index_name":"","index_id":1,"table_id":2})"));
  EXPECT_EQ(
      error_of<IndexInfo>(
          R"({"table_id":1,"index_id":2,"index_name":"","index_type":0,"columns":[],"is_unique":false})"),
      "missing field `other_params` at line 1 column 89");
  // In an array only position tells the values apart, so even parser_info needs its null; these
  // seven values lack other_params.
  EXPECT_EQ(error_of<IndexInfo>(R"([1,2,"",0,[],false,null])"),
            "invalid length 7, expected struct IndexInfo with 8 elements at line 1 column 24");
  EXPECT_EQ(error_of<TableInfo>(R"([1,"t","d",1,[]])"),
            "invalid length 5, expected struct TableInfo with 6 elements at line 1 column 16");
  EXPECT_EQ(error_of<TableInfo>(R"("t")"),
            R"(invalid type: string "t", expected struct TableInfo at line 1 column 3)");
  // The space after the record is skipped, so the error falls on the x, at size + 2.
  EXPECT_EQ(error_of<TableInfo>(table_json + " x"),
            "trailing characters at line 1 column " + std::to_string(table_json.size() + 2));
  // The limit is that of a 32-bit integer, not the named enum values: 7 is accepted above,
  // 2147483648 does not fit.
  EXPECT_EQ(error_of<IndexInfo>(R"({"index_type":2147483648})"),
            "invalid value: integer `2147483648`, expected i32 at line 1 column 24");
}

}  // namespace
}  // namespace nusk::grpc

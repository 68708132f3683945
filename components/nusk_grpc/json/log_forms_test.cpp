/*
 * Pins the exact text of to_debug_string, so a change in field order, separators or quoting fails
 * a test. The tests go from small pieces to whole messages: the short Range, SMH, Frag and
 * FragProp forms come first, and some reappear nested inside requests. Byte strings show as hex in
 * those short forms but as lists of decimal numbers in the longer field-by-field forms. Passing
 * true as the second argument selects the multi-line layout, which the last test covers.
 */
#include "components/nusk_grpc/json/log_forms.hpp"

#include <gtest/gtest.h>

namespace nusk::grpc {
namespace {

using debug_fmt::to_debug_string;

// The explicit lengths keep the zero byte: a plain "\x00" literal would convert to an empty
// string. The compact and the multi-line tests both print this value, so a change here alters two
// expected texts.
FragMeta frag_with_prop() {
  return FragMeta{
      2,
      "a/b\"c",
      true,
      {{"s1", "d1"}, {"s2", ""}},
      FragProperty{100, 10, std::string("\x00", 1), std::string("\x80", 1), std::string("\xff\x01", 2)}};
}

// FragProp prints count before size although the record holds size first, so 100 and 10 come out
// as "10/100". An empty bound prints as nothing, which leaves "61.." for a range that starts at
// "a". The header's last value, 99, does not appear in its text. A missing property drops the
// whole `prop` part instead of printing None.
TEST(LogForms, CompactForms) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {to_debug_string(KeyRange{"a", ""}), "Range(61..)"},
      {to_debug_string(KeyRange{"", ""}), "Range(..)"},
      {to_debug_string(KeyRange{std::string("\x00\xab", 2), "\x7f"}), "Range(00ab..7f)"},
      {to_debug_string(ShardManifestHeader{2, "a", "b", 3, 99}),
       R"(SMH { epoch: 3, shard_id: 2, range: "61..62" })"},
      {to_debug_string(FragProperty{100, 10, "", "", ""}),
       R"(FragProp { c/s: "10/100", range: "..", mid: "" })"},
      {to_debug_string(FragMeta{1, "p", false, {}, std::nullopt}),
       R"(Frag { h: "1,false", P: "p", segs: [] })"},
      {to_debug_string(frag_with_prop()),
       R"(Frag { h: "2,true", P: "a/b\"c", segs: [s1/d1, s2/], prop: FragProp { c/s: "10/100", range: "00..ff01", mid: "80" } })"},
      {to_debug_string(IndexSegment{"s", "d"}), "s/d"},
      {to_debug_string(S3Location{"bucket", "pre/fix"}), "bucket/pre/fix"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// A value without a name falls back to its signed integer, so 7 gives "7" and -2 gives "-2".
TEST(LogForms, Enums) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {to_debug_string(IndexType::FullText), "FullText"},
      {to_debug_string(IndexType::Unknown), "Unknown"},
      {to_debug_string(static_cast<IndexType>(7)), "7"},
      {to_debug_string(ParserType::OtherParser), "OtherParser"},
      {to_debug_string(static_cast<ParserType>(-2)), "-2"},
      {to_debug_string(ErrorCode::TryAgain), "TryAgain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogForms, SchemaStructureForms) {
  // default_val holds the bytes 00 and ff and must print as [0, 255], while the newline in elems
  // must print as a backslash and an n.
  ColumnInfo column{7, "c", 15, 46, 255, 0, 4099, {"x", "y\n"}, std::string("\x00\xff", 2), true, false};
  const char* column_form =
      R"(ColumnInfo { column_id: 7, column_name: "c", type: 15, collation: 46, column_length: 255, decimal: 0, )"
      R"(flag: 4099, elems: ["x", "y\n"], default_val: [0, 255], is_primary_key: true, is_array: false })";
  EXPECT_EQ(to_debug_string(column), column_form);

  // The column text is spliced in unchanged, so a nested record must print just as it does on its
  // own.
  TableInfo table{1, "t", "db", -2, {column}, true};
  EXPECT_EQ(to_debug_string(table),
            std::string(R"(TableInfo { table_id: 1, table_name: "t", database_name: "db", )"
                        R"(version: -2, columns: [)") +
                column_form + "], is_clustered: true }");

  IndexInfo index{1,
                  2,
                  "i",
                  static_cast<IndexType>(7),
                  {},
                  false,
                  ParserInfo{ParserType::DefaultParser, {{"k", "v"}}},
                  {{"a", "b"}, {"c", "d"}}};
  EXPECT_EQ(
      to_debug_string(index),
      R"(IndexInfo { table_id: 1, index_id: 2, index_name: "i", index_type: 7, columns: [], is_unique: false, )"
      R"(parser_info: Some(ParserInfo { parser_type: DefaultParser, parser_params: {"k": "v"} }), )"
      R"(other_params: {"a": "b", "c": "d"} })");
  // The variable parts now take their other form: None in place of Some(...), a named index type,
  // and {} for an emptied map.
  index.parser_info.reset();
  index.index_type = IndexType::FullText;
  index.other_params.clear();
  EXPECT_EQ(to_debug_string(index),
            R"(IndexInfo { table_id: 1, index_id: 2, index_name: "i", index_type: FullText, columns: [], )"
            R"(is_unique: false, parser_info: None, other_params: {} })");
}

TEST(LogForms, Requests) {
  AppendDeltaFragMetaRequest delta{1,      2, 3, "http://w:1", {FragMeta{1, "p", false, {}, std::nullopt}},
                                   "cdc.1"};
  EXPECT_EQ(
      to_debug_string(delta),
      R"(AppendDeltaFragMetaRequest { table_id: 1, index_id: 2, shard_id: 3, worker_node_addr: "http://w:1", )"
      R"(frag_metas: [Frag { h: "1,false", P: "p", segs: [] }], last_cdc_file: "cdc.1" })");
  EXPECT_EQ(to_debug_string(AppendBaseFragMetaRequest{-1, 2, {}}),
            "AppendBaseFragMetaRequest { table_id: -1, index_id: 2, frag_metas: [] }");
  // Unlike a fragment's property, the optional shard is printed either way, as Some(...) or None.
  // Its empty start key and the end key "z" give "..7a".
  FinishCompactFragRequest finish{"w", ShardManifestHeader{4, "", "z", 1, 2}, 1, 2, 3, 4, "t", {}, {}};
  EXPECT_EQ(
      to_debug_string(finish),
      R"(FinishCompactFragRequest { addr: "w", shard: Some(SMH { epoch: 1, shard_id: 4, range: "..7a" }), )"
      R"(table_id: 1, index_id: 2, seq: 3, timestamp: 4, leader_term: "t", input_frags: [], output_frags: [] })");
  EXPECT_EQ(to_debug_string(CreateIndexRequest{}),
            "CreateIndexRequest { index_info: None, table_info: None }");
  EXPECT_EQ(to_debug_string(GetIndexProgressRequest{5, 6}),
            "GetIndexProgressRequest { table_id: 5, index_id: 6 }");
  // Byte strings and doubles of other messages.
  EXPECT_EQ(to_debug_string(WorkerNodeShardStatus{"a", "", 1, 2, 3}),
            "WorkerNodeShardStatus { start_key: [97], end_key: [], shard_id: 1, epoch: 2, seq: 3 }");
  EXPECT_EQ(to_debug_string(WorkerNodeStatus{0.5, 7}),
            "WorkerNodeStatus { cpu_usage: 0.5, memory_usage: 7 }");
  EXPECT_EQ(
      to_debug_string(reader::WarmupShardRequest{}),
      R"(WarmupShardRequest { shard: None, index_info: None, table_info: None, s3_bucket: "", frag_metas: [] })");
}

// Each nesting level indents by four spaces and the last item of a list or record also ends with a
// comma, while an empty list stays on its line as []. Segments get a line each but keep their
// s1/d1 form.
TEST(LogForms, AlternateForm) {
  FinishCompactFragRequest finish{"w", std::nullopt, 1, 2, 3, 4, "", {frag_with_prop()}, {}};
  EXPECT_EQ(to_debug_string(finish, true),
            "FinishCompactFragRequest {\n"
            "    addr: \"w\",\n"
            "    shard: None,\n"
            "    table_id: 1,\n"
            "    index_id: 2,\n"
            "    seq: 3,\n"
            "    timestamp: 4,\n"
            "    leader_term: \"\",\n"
            "    input_frags: [\n"
            "        Frag {\n"
            "            h: \"2,true\",\n"
            "            P: \"a/b\\\"c\",\n"
            "            segs: [\n"
            "                s1/d1,\n"
            "                s2/,\n"
            "            ],\n"
            "            prop: FragProp {\n"
            "                c/s: \"10/100\",\n"
            "                range: \"00..ff01\",\n"
            "                mid: \"80\",\n"
            "            },\n"
            "        },\n"
            "    ],\n"
            "    output_frags: [],\n"
            "}");
}

}  // namespace
}  // namespace nusk::grpc

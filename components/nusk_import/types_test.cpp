/*
 * Pins the text forms of the import records: the split per index, the JSON of TaskParams, the
 * debug output and the stored index id list. The JSON and debug tests share sample_params as their
 * common value. Error messages are compared whole, so a change in wording or reported position
 * fails here too.
 */
#include "components/nusk_import/types.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace nusk::import {
namespace {

using debug_fmt::to_debug_string;

// The start key "6162" is the hexadecimal form of "ab", and the empty end key checks that empty
// text is written and read as a value, not left out.
TaskParams sample_params() { return TaskParams{1, 2, 3, "6162", "", "loc"}; }

TEST(ImportTypes, SplitWithJobInfo) {
  // The three 9s match none of the ids passed to the split, so an id carried over from the upload
  // would show in the comparison.
  TaskParams upload{9, 9, 9, "61", "62", "s3://b/p"};
  auto out = TaskParams::split_with_job_info(upload, 7, {3, 5, 4}, 11);
  ASSERT_EQ(out.size(), 3u);
  // Deliberately unsorted, to show that the output follows the input order.
  int64_t want_ids[] = {3, 5, 4};
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i], (TaskParams{7, want_ids[i], 11, "61", "62", "s3://b/p"}));
  }
  EXPECT_TRUE(TaskParams::split_with_job_info(upload, 7, {}, 11).empty());
}

TEST(ImportTypes, TaskParamsJson) {
  EXPECT_EQ(json::to_json(sample_params()),
            R"({"table_id":1,"index_id":2,"job_id":3,"start_key":"6162","end_key":"","location":"loc"})");
  // Takes a negative id, the largest unsigned job id, and quotes and a newline in the location
  // through a full round trip.
  TaskParams quoted{-1, 0, std::numeric_limits<uint64_t>::max(), "", "", "s3://b/p?a=\"x\"\n"};
  EXPECT_EQ(json::from_json<TaskParams>(json::to_json(quoted)).value(), quoted);

  // Accepted input may reorder the fields, carry an unknown one, or be an array in declaration
  // order. Columns count from 1: a missing field is reported at the closing brace (70), a
  // duplicate at the end of the second key (24), and a bad number at its last digit (38). A
  // seventh array element is reported where it starts (24).
  struct Case {
    const char* in;
    const char* error;  // nullptr: reads as sample_params()
  } cases[] = {
      {R"({"location":"loc","end_key":"","start_key":"6162","job_id":3,"index_id":2,"table_id":1})", nullptr},
      {R"({"table_id":1,"extra":{"a":[1]},"index_id":2,"job_id":3,"start_key":"6162","end_key":"","location":"loc"})",
       nullptr},
      {R"( [1,2,3,"6162","","loc"] )", nullptr},
      {R"({"table_id":1,"index_id":2,"job_id":3,"start_key":"6162","end_key":""})",
       "missing field `location` at line 1 column 70"},
      {R"([1,2,3,"6162",""])",
       "invalid length 5, expected struct TaskParams with 6 elements at line 1 column 17"},
      {R"([1,2,3,"6162","","loc",0])", "trailing characters at line 1 column 24"},
      {R"("{}")", R"(invalid type: string "{}", expected struct TaskParams at line 1 column 4)"},
      {R"(7)", "invalid type: integer `7`, expected struct TaskParams at line 1 column 1"},
      {R"({"table_id":1,"table_id":1})", "duplicate field `table_id` at line 1 column 24"},
      {R"({"table_id":1,"index_id":2,"job_id":-3,"start_key":"","end_key":"","location":""})",
       "invalid value: integer `-3`, expected u64 at line 1 column 38"},
      {R"({"table_id":1,"index_id":2,"job_id":3,"start_key":"6162","end_key":"","location":"loc"} x)",
       "trailing characters at line 1 column 89"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<TaskParams>(c.in);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, sample_params()) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
}

TEST(ImportTypes, LogForms) {
  EXPECT_EQ(to_debug_string(JobMeta{}),
            R"(JobMeta { zemra_task_id: "", table_id: 0, index_ids: [], job_id: 0 })");
  // The quote in the text comes out escaped, and the largest job id must print as unsigned, not as
  // -1.
  EXPECT_EQ(
      to_debug_string(JobMeta{"a\"b", -7, {3, 5}, std::numeric_limits<uint64_t>::max()}),
      R"(JobMeta { zemra_task_id: "a\"b", table_id: -7, index_ids: [3, 5], job_id: 18446744073709551615 })");
  EXPECT_EQ(to_debug_string(Task{4, 3, sample_params()}),
            R"(Task { task_id: 4, job_id: 3, parameters: TaskParams { table_id: 1, index_id: 2, job_id: 3, )"
            R"(start_key: "6162", end_key: "", location: "loc" } })");
  EXPECT_EQ(to_debug_string(std::vector<JobMeta>{}), "[]");
  EXPECT_EQ(to_debug_string(std::vector<JobMeta>{JobMeta{"t", 1, {2}, 3}, JobMeta{"u", 4, {}, 5}}),
            R"([JobMeta { zemra_task_id: "t", table_id: 1, index_ids: [2], job_id: 3 }, )"
            R"(JobMeta { zemra_task_id: "u", table_id: 4, index_ids: [], job_id: 5 }])");
  // The second argument selects the indented form: one field or element per line, with a comma
  // after the last one as well.
  EXPECT_EQ(to_debug_string(JobMeta{"t", 1, {2, 3}, 4}, true),
            "JobMeta {\n"
            "    zemra_task_id: \"t\",\n"
            "    table_id: 1,\n"
            "    index_ids: [\n"
            "        2,\n"
            "        3,\n"
            "    ],\n"
            "    job_id: 4,\n"
            "}");
  // Each nesting level indents by four more spaces, and empty strings still print as a pair of
  // quotes.
  EXPECT_EQ(to_debug_string(Task{1, 2, TaskParams{}}, true),
            "Task {\n"
            "    task_id: 1,\n"
            "    job_id: 2,\n"
            "    parameters: TaskParams {\n"
            "        table_id: 0,\n"
            "        index_id: 0,\n"
            "        job_id: 0,\n"
            "        start_key: \"\",\n"
            "        end_key: \"\",\n"
            "        location: \"\",\n"
            "    },\n"
            "}");
}

TEST(ImportTypes, IndexIdText) {
  EXPECT_EQ(index_ids_to_text({3, 5}), "3,5");
  EXPECT_EQ(index_ids_to_text({-1}), "-1");
  EXPECT_EQ(index_ids_to_text({}), "");
  // The last case holds both ends of the signed 64-bit range.
  struct Case {
    const char* text;
    std::vector<int64_t> want;
  } ok[] = {{"", {}},
            {"3", {3}},
            {"3,5", {3, 5}},
            {"-9223372036854775808,9223372036854775807", {INT64_MIN, INT64_MAX}}};
  for (const auto& c : ok) EXPECT_EQ(index_ids_from_text(c.text).value(), c.want) << c.text;
  // Covers empty pieces at the start, middle and end, spaces and a plus sign, a number one above
  // the 64-bit maximum, and a wrong separator.
  for (const char* bad : {",", "3,", ",3", "3,,5", " 3", "3 ", "+3", "x", "9223372036854775808", "3;5"}) {
    auto r = index_ids_from_text(bad);
    ASSERT_FALSE(r) << bad;
    // The message quotes the whole list, not just the piece that failed.
    EXPECT_EQ(r.error().message(), "invalid index id list " + to_debug_string(std::string(bad)));
  }
}

}  // namespace
}  // namespace nusk::import

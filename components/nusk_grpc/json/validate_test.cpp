/*
 * Runs both validate overloads over lists of columns and compares the results as text. col() makes
 * columns that differ only in type, flag and key mark, and outcome() turns a status into "ok" or
 * its message, so success and failure share one comparison.
 */
#include "components/nusk_grpc/json/validate.hpp"

#include <gtest/gtest.h>

namespace nusk::grpc {
namespace {

// The flag is 129 for a binary column and 1 otherwise, so `flag & 128` alone tells them apart.
// validate finds key columns through is_primary_key, not through the flag, so that is set
// separately.
ColumnInfo col(int32_t type, bool binary, bool primary = true) {
  ColumnInfo c;
  c.type = type;
  c.flag = binary ? 128u | 1u : 1u;
  c.is_primary_key = primary;
  return c;
}

std::string outcome(const Status& s) { return s ? "ok" : s.error().message(); }

// An unclustered table with no columns gets the clustered message because that check runs first.
// Types 248 and 255 sit just outside the accepted string range 249 to 254. One unsuitable key
// column refuses the table, whether it comes first or last.
TEST(Validate, Table) {
  struct Case {
    bool clustered;
    std::vector<ColumnInfo> columns;
    const char* want;
  } cases[] = {
      {false, {}, "Only clustered index is supported"},
      {false, {col(8, false)}, "Only clustered index is supported"},
      {true, {}, "Primary key must not be empty"},
      {true, {col(8, false, false), col(15, false, false)}, "Primary key must not be empty"},
      {true, {col(8, false)}, "ok"},
      {true, {col(8, true)}, "ok"},
      {true, {col(1, true), col(2, false), col(3, true), col(9, false)}, "ok"},
      {true, {col(15, false)}, "ok"},
      {true, {col(15, true)}, "Primary key column type not supported"},
      {true, {col(249, false), col(254, false), col(253, false)}, "ok"},
      {true, {col(252, true)}, "Primary key column type not supported"},
      {true, {col(4, false)}, "Primary key column type not supported"},
      {true, {col(7, false)}, "Primary key column type not supported"},
      {true, {col(248, false)}, "Primary key column type not supported"},
      {true, {col(255, false)}, "Primary key column type not supported"},
      {true, {col(8, false), col(4, false)}, "Primary key column type not supported"},
      {true, {col(4, false), col(8, false, false)}, "Primary key column type not supported"},
      // non-key columns may be of any type
      {true, {col(4, true, false), col(8, false), col(245, false, false)}, "ok"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    TableInfo t;
    t.is_clustered = cases[i].clustered;
    t.columns = cases[i].columns;
    EXPECT_EQ(outcome(validate(t)), cases[i].want) << "case " << i;
  }
}

// Type 3 is refused here though a primary key may have it, and is_primary_key plays no part.
TEST(Validate, Index) {
  struct Case {
    std::vector<ColumnInfo> columns;
    const char* want;
  } cases[] = {
      {{}, "Index columns must not be empty"},
      {{col(15, false), col(252, false)}, "ok"},
      {{col(249, false, false), col(254, false)}, "ok"},
      {{col(3, false)}, "Index columns type not supported"},
      {{col(253, true)}, "Index columns type not supported"},
      {{col(15, false), col(8, false)}, "Index columns type not supported"},
      {{col(248, false)}, "Index columns type not supported"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    IndexInfo x;
    x.columns = cases[i].columns;
    EXPECT_EQ(outcome(validate(x)), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace nusk::grpc

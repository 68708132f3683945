/*
 * Decides whether a table and an index description fit a new index, and returns an error for the
 * first broken rule it meets. Both checks sort column types with the same helpers and refuse
 * string columns that carry the binary flag.
 */
#include "components/nusk_grpc/json/validate.hpp"

namespace nusk::grpc {

namespace {

// Column type codes and flags of the MySQL protocol.
constexpr uint32_t kBinaryFlag = 128;

bool is_integer_type(int32_t t) {
  switch (t) {
    case 1:  // TINY
    case 2:  // SHORT
    case 3:  // LONG
    case 8:  // LONGLONG
    case 9:  // INT24
      return true;
    default:
      return false;
  }
}

// VARCHAR, and TINY_BLOB through STRING.
bool is_string_type(int32_t t) { return t == 15 || (t >= 249 && t <= 254); }

}  // namespace

Status validate(const TableInfo& table) {
  if (!table.is_clustered) return make_error("Only clustered index is supported");
  if (table.columns.empty()) return make_error("Primary key must not be empty");
  bool has_primary_key = false;
  for (const ColumnInfo& c : table.columns) {
    if (!c.is_primary_key) continue;
    has_primary_key = true;
    // The binary flag rules out strings only, and integers pass with or without it: type 8 with
    // flag 129 is allowed, type 15 with flag 129 is not.
    bool allowed =
        (c.flag & kBinaryFlag) ? is_integer_type(c.type) : is_integer_type(c.type) || is_string_type(c.type);
    if (!allowed) return make_error("Primary key column type not supported");
  }
  if (!has_primary_key) return make_error("Primary key must not be empty");
  return {};
}

Status validate(const IndexInfo& index) {
  if (index.columns.empty()) return make_error("Index columns must not be empty");
  for (const ColumnInfo& c : index.columns) {
    if ((c.flag & kBinaryFlag) || !is_string_type(c.type))
      return make_error("Index columns type not supported");
  }
  return {};
}

}  // namespace nusk::grpc

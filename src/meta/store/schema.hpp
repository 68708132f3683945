#pragma once
// Names and creation statements of the four metadata tables. The database is
// `nusk` in the service; tests pass a database of their own so that they can
// run side by side.

#include <set>
#include <string>
#include <string_view>

namespace nusk::meta::store {

inline constexpr std::string_view kDatabase = "nusk";
inline constexpr std::string_view kIndexTable = "nusk_index_meta";
inline constexpr std::string_view kShardTable = "nusk_shard_meta";
inline constexpr std::string_view kJobTable = "nusk_import_jobs";
inline constexpr std::string_view kTaskTable = "nusk_import_jobs_task";

std::set<std::string> expected_tables();

// The creation texts of the three bootstrap steps, two statements each.
std::string index_schema_sql(std::string_view db);
std::string shard_schema_sql(std::string_view db);
std::string import_schema_sql(std::string_view db);

}  // namespace nusk::meta::store

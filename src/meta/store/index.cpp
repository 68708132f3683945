/*
 * Keeps index descriptions in a `nusk_index_meta` table so they can be rebuilt later. `init`
 * writes a row with the index and table descriptions as JSON plus the CDC bucket and prefix, and
 * `drop` deletes it by table and index id. `restore` loads the whole table and `read` looks up one
 * pair of ids; both turn rows into `RestoredIndex` through the same decoder. The functions share
 * no state beyond the connection passed in, and the SQL builders and the decoder must agree on
 * column order.
 */
#include "src/meta/store/index.hpp"

#include <fmt/format.h>

#include "components/nusk_grpc/json/schema_json.hpp"
#include "platform/base/co_try.hpp"
#include "platform/log/log.hpp"

namespace nusk::meta::store::index {

// The schema name is formatted into the text because SQL placeholders can stand for values only,
// not identifiers. The named placeholders must match the names that `init` adds to its parameters.
std::string init_sql(std::string_view db) {
  return fmt::format(
      "INSERT IGNORE INTO {}.nusk_index_meta "
      "(table_id,index_id,index_info,table_info,cdc_s3_bucket,cdc_s3_prefix) \n"
      "                VALUES (:table_id,:index_id,:index_info,:table_info,:cdc_s3_bucket,:cdc_s3_prefix);",
      db);
}

std::string drop_sql(std::string_view db) {
  return fmt::format("DELETE FROM {}.nusk_index_meta WHERE table_id=:table_id and index_id=:index_id;", db);
}

// The column order is a contract with `index_from_row`, which reads by position. The text has no
// trailing semicolon because `read_sql` appends a WHERE clause to it.
std::string restore_sql(std::string_view db) {
  return fmt::format(
      "SELECT table_id,index_id,index_info,table_info,cdc_s3_bucket,cdc_s3_prefix FROM {}.nusk_index_meta",
      db);
}

awaitable<Status> init(PooledConn& conn, std::string db, const grpc::TableInfo& table_info,
                       const grpc::IndexInfo& index_info, std::string cdc_s3_bucket,
                       std::string cdc_s3_prefix) {
  mysql::Params p;
  // Both key columns come from `index_info`; `table_info` supplies only its JSON.
  p.add("table_id", index_info.table_id)
      .add("index_id", index_info.index_id)
      .add("index_info", json::to_json(index_info))
      .add("table_info", json::to_json(table_info))
      .add("cdc_s3_bucket", std::move(cdc_s3_bucket))
      .add("cdc_s3_prefix", std::move(cdc_s3_prefix));
  NUSK_CO_AWAIT_TRY(res, conn.exec(init_sql(db), std::move(p)));
  // IGNORE makes a duplicate key skip the insert instead of raising an error, so a skipped row
  // shows up here as 0 affected rows.
  if (res.affected_rows != 1) {
    co_return make_error(
        fmt::format("init_index: detected inconsistency, table_id={} index_id={} affect_rows={}",
                    index_info.table_id, index_info.index_id, res.affected_rows));
  }
  // INSERT IGNORE turns a description too long for its column into a
  // warning and stores it cut short; the next restore could not read it.
  if (res.warnings > 0) {
    NUSK_CO_AWAIT_TRY(why, conn.warnings_text());
    co_return make_error(fmt::format(
        "init_index: refused a row the database would not store as written, table_id={} index_id={}: {}",
        index_info.table_id, index_info.index_id, why));
  }
  co_return Status{};
}

// The affected row count is not examined, so dropping a pair that has no row still succeeds.
awaitable<Status> drop(PooledConn& conn, std::string db, int64_t table_id, int64_t index_id) {
  mysql::Params p;
  p.add("table_id", table_id).add("index_id", index_id);
  NUSK_CO_AWAIT_CHECK(conn.exec(drop_sql(db), std::move(p)));
  co_return Status{};
}

namespace {

// One row of restore_sql's columns.
Result<RestoredIndex> index_from_row(const mysql::Row& row) {
  // Ids are read with a fallback, so a NULL id still gives a usable message.
  auto fail = [&](Error e) {
    return std::unexpected(e.context(fmt::format("unreadable index row table_id={} index_id={}",
                                                 row.at(0).value_or("NULL"), row.at(1).value_or("NULL"))));
  };
  auto index_text = row.view(2);
  if (!index_text) return fail(index_text.error());
  auto table_text = row.view(3);
  if (!table_text) return fail(table_text.error());
  auto bucket = row.bytes(4);
  if (!bucket) return fail(bucket.error());
  auto prefix = row.bytes(5);
  if (!prefix) return fail(prefix.error());
  auto index_info = json::from_json<grpc::IndexInfo>(*index_text);
  if (!index_info) return fail(index_info.error().context("index_info"));
  auto table_info = json::from_json<grpc::TableInfo>(*table_text);
  if (!table_info) return fail(table_info.error().context("table_info"));
  return RestoredIndex(std::move(*index_info), std::move(*table_info), std::move(*bucket),
                       std::move(*prefix));
}

}  // namespace

std::string read_sql(std::string_view db) {
  return restore_sql(db) + " WHERE table_id=:table_id and index_id=:index_id";
}

// All or nothing: the first unreadable row ends the call with its error, and rows already decoded
// are discarded. An empty table gives an empty vector.
awaitable<Result<std::vector<RestoredIndex>>> restore(PooledConn& conn, std::string db) {
  NUSK_CO_AWAIT_TRY(res, conn.query(restore_sql(db)));
  std::vector<RestoredIndex> out;
  out.reserve(res.rows.size());
  for (const auto& row : res.rows) {
    Result<RestoredIndex> one = index_from_row(row);
    if (!one) co_return std::unexpected(std::move(one).error());
    out.push_back(std::move(*one));
  }
  NUSK_INFO(kTarget, "Restored {} indexes from meta table", out.size());
  co_return out;
}

// An absent row is a successful `nullopt`, distinct from the error returned when the query fails
// or the row cannot be decoded.
awaitable<Result<std::optional<RestoredIndex>>> read(PooledConn& conn, std::string db, int64_t table_id,
                                                     int64_t index_id) {
  mysql::Params p;
  p.add("table_id", table_id).add("index_id", index_id);
  std::string sql = read_sql(db);
  NUSK_CO_AWAIT_TRY(res, conn.exec(std::move(sql), std::move(p)));
  if (res.rows.empty()) co_return std::nullopt;
  Result<RestoredIndex> one = index_from_row(res.rows[0]);
  if (!one) co_return std::unexpected(std::move(one).error());
  co_return std::move(*one);
}

}  // namespace nusk::meta::store::index

/*
 * Checks whether the metadata tables exist in a database and creates them when one is missing.
 * ensure_bootstrapped asks is_bootstrapped first and runs ensure_meta_schema only on a negative
 * answer. The steps go index, shard, import, and the order matters: the import SQL has no CREATE
 * DATABASE and needs an earlier step to have made the database.
 */
#include "src/meta/store/bootstrap.hpp"

#include <fmt/format.h>

#include "platform/base/co_try.hpp"
#include "platform/log/log.hpp"
#include "src/meta/store/import_task.hpp"
#include "src/meta/store/index.hpp"
#include "src/meta/store/metastore.hpp"
#include "src/meta/store/shard.hpp"

namespace nusk::meta::store {

namespace asio = boost::asio;

asio::awaitable<Result<bool>> is_bootstrapped(const ZemraConnectionPool& pool, std::string db) {
  NUSK_INFO(kTarget, "Check if MetaStore is bootstrapped");
  NUSK_CO_AWAIT_TRY(conn, pool.get_conn());
  auto expected = expected_tables();
  std::string names;
  for (const auto& n : expected) names += fmt::format("{}'{}'", names.empty() ? "" : ",", n);
  std::string sql = fmt::format(
      "SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = '{}' AND TABLE_NAME IN ({})", db,
      names);
  NUSK_CO_AWAIT_TRY(res, conn.query(std::move(sql)));
  // The names are read back instead of counted, so that the log line can tell which tables are
  // missing.
  std::vector<std::string> found;
  for (const auto& row : res.rows) {
    auto name = row.bytes(0);
    if (!name) co_return std::unexpected(std::move(name).error());
    found.push_back(std::move(*name));
  }
  auto missing = common::connection_pool::get_missing_tables(expected, found);
  if (missing.empty()) {
    NUSK_INFO(kTarget, "MetaStore is bootstrapped");
  } else {
    std::string list;
    for (const auto& m : missing) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", m);
    NUSK_INFO(kTarget, "MetaStore is not bootstrapped, missing tables=[{}]", list);
  }
  co_return missing.empty();
}

asio::awaitable<Status> ensure_meta_schema(const ZemraConnectionPool& pool, std::string db) {
  NUSK_INFO(kTarget, "Ensure meta table schema");
  NUSK_CO_AWAIT_TRY(conn, pool.get_conn());

  NUSK_INFO(index::kTarget, "Ensure IndexStore table schema");
  // query_all is used because one schema text holds several statements. A failure returns from
  // here, so the shard and import steps are not tried.
  NUSK_CO_AWAIT_CHECK(conn.query_all(index_schema_sql(db)));
  NUSK_INFO(index::kTarget, "Ensure IndexStore table schema finished");

  NUSK_INFO(shard::kTarget, "Ensure ShardStore table schema");
  NUSK_CO_AWAIT_CHECK(conn.query_all(shard_schema_sql(db)));
  NUSK_INFO(shard::kTarget, "Ensure ShardStore table schema finished");

  NUSK_INFO(import_task::kTarget, "Ensure ImportTaskStore table schema");
  NUSK_CO_AWAIT_CHECK(conn.query_all(import_schema_sql(db)));
  NUSK_INFO(import_task::kTarget, "Ensure ImportTaskStore table schema finished");

  NUSK_INFO(kTarget, "Ensure meta table schema finished");
  co_return Status{};
}

asio::awaitable<Status> Bootstrap::ensure_bootstrapped(const ZemraConnectionPool& pool, std::string db) {
  // The check and the creation each take their own connection. Tables that another instance adds
  // in between do no harm, since the creation statements skip existing ones.
  NUSK_CO_AWAIT_TRY(done, is_bootstrapped(pool, db));
  if (!done) NUSK_CO_AWAIT_CHECK(ensure_meta_schema(pool, db));
  co_return Status{};
}

}  // namespace nusk::meta::store

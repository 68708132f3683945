#pragma once
// Index rows: one per full-text index, with the table and index descriptions
// as JSON and the change-data location.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "components/nusk_grpc/messages/schema.hpp"
#include "platform/base/error.hpp"
#include "platform/mysql/pool.hpp"

namespace nusk::meta::store::index {

inline constexpr std::string_view kTarget = "nusk::meta::store::index";

// (index description, table description, change-data bucket, prefix)
using RestoredIndex = std::tuple<grpc::IndexInfo, grpc::TableInfo, std::string, std::string>;

std::string init_sql(std::string_view db);
std::string drop_sql(std::string_view db);
std::string restore_sql(std::string_view db);
std::string read_sql(std::string_view db);

using boost::asio::awaitable;
using mysql::PooledConn;

// Inside the caller's transaction; fails when the row exists or would not be
// stored as written (the caller rolls back).
awaitable<Status> init(PooledConn& conn, std::string db, const grpc::TableInfo& table_info,
                       const grpc::IndexInfo& index_info, std::string cdc_s3_bucket,
                       std::string cdc_s3_prefix);
awaitable<Status> drop(PooledConn& conn, std::string db, int64_t table_id, int64_t index_id);
awaitable<Result<std::vector<RestoredIndex>>> restore(PooledConn& conn, std::string db);
// The row of one index, none when there is none.
awaitable<Result<std::optional<RestoredIndex>>> read(PooledConn& conn, std::string db, int64_t table_id,
                                                     int64_t index_id);

}  // namespace nusk::meta::store::index

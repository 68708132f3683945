#pragma once
// Shard rows: inserts with read-back of the generated ids, guarded deletes and
// updates (the restore of every row at start-up is in restore.hpp).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/mysql/pool.hpp"
#include "src/meta/shard_info/shard_info.hpp"

namespace nusk::meta::store::shard {

inline constexpr std::string_view kTarget = "nusk::meta::store::shard";

using boost::asio::awaitable;
using meta::shard_info::ShardInfo;
using meta::shard_info::ShardInfoUpdate;
using mysql::PooledConn;

std::string insert_sql(std::string_view db, size_t n);
std::string read_back_sql(std::string_view db, size_t n);
std::string delete_sql(std::string_view db);
// The rows of one index: looked for by the first-shard insert, deleted by the
// index removal (index::drop's transaction).
std::string index_rows_sql(std::string_view db);
std::string delete_index_rows_sql(std::string_view db);
// The assignments of the fields present in `update`, in the order progress,
// manifest, seq, writer.
std::string update_sql(std::string_view db, const ShardInfoUpdate& update);

// The identity of a row as inserts read it back: (table, index, start key).
using ShardKey = std::tuple<int64_t, int64_t, std::string>;
// Pieces shared with the in-memory store, so that both report alike.
std::string byte_list(std::string_view bytes);
std::string records_debug(std::span<const ShardInfo> records);
std::string key_debug(const ShardKey& key);
// Read-back ids that do not match the records one to one.
std::string id_map_inconsistency(std::string_view label, std::span<const ShardInfo> records,
                                 const std::map<ShardKey, uint64_t>& ids);
// Whether `update` changes a row equal to `current` (running compactions are
// not compared: they are not stored).
bool update_changes(const ShardInfo& current, const ShardInfoUpdate& update);
// A guarded update that matched `affected` rows instead of one.
std::string update_inconsistency(std::string_view label, const ShardInfo& current,
                                 const ShardInfoUpdate& update, uint64_t affected);

// Statement functions, inside the caller's transaction.
awaitable<Result<std::vector<uint64_t>>> inner_add_shards(std::string label, PooledConn& conn, std::string db,
                                                          std::span<const ShardInfo> records,
                                                          int64_t leader_term);
awaitable<Result<uint64_t>> inner_add_shard(std::string label, PooledConn& conn, std::string db,
                                            const ShardInfo& record, int64_t leader_term);
// The rows deleted (0 or 1); with `exactly_one` anything but 1 is an error.
awaitable<Result<uint64_t>> inner_remove_shard(std::string label, PooledConn& conn, std::string db,
                                               const ShardInfo& record, bool exactly_one);

// Transactional bodies (each runs its statements in a transaction of its own
// on `conn`, in_transaction).
awaitable<Result<uint64_t>> init(PooledConn& conn, std::string db, const ShardInfo& record,
                                 int64_t leader_term);
// The refusals of init_first, codes of the store's own (a database's code is
// never negative, and the numbers stay those of earlier versions).
inline constexpr ErrorCategory kErrors{"shard_store"};
enum class Errc : int64_t {
  no_index_row = -101,      // the index has no row
  index_has_shards = -102,  // the index has a shard row already
};
std::string no_index_row(const ShardInfo& record);
std::string index_has_shards(const ShardInfo& record, uint64_t shard_id, std::string_view range);
// The first shard of an index: inserted only while the index row is stored
// (it is locked for the transaction, so that a removal of the index waits for
// the insert or the insert finds the row gone) and no shard row of the index
// is; the new id, or the refusal Errc::no_index_row or
// Errc::index_has_shards.
awaitable<Result<uint64_t>> init_first(PooledConn& conn, std::string db, const ShardInfo& record,
                                       int64_t leader_term);
// Inside the caller's transaction: deletes every shard row of the index;
// the rows deleted.
awaitable<Result<uint64_t>> remove_index_rows(PooledConn& conn, std::string db, int64_t table_id,
                                              int64_t index_id);
awaitable<Result<std::vector<ShardInfo>>> split_shards(PooledConn& conn, std::string db,
                                                       const ShardInfo& parent,
                                                       std::vector<ShardInfo> children, size_t batch_size,
                                                       int64_t leader_term);
awaitable<Result<ShardInfo>> merge_shards(PooledConn& conn, std::string db,
                                          std::vector<const ShardInfo*> olds, ShardInfo merged,
                                          int64_t leader_term);
// One guarded update of a shard row, ready to run on a connection.
struct RowUpdate {
  std::string label;
  uint64_t shard_id = 0;
  std::string sql;
  mysql::Params params;
};
RowUpdate row_update(std::string_view db, std::string label, const ShardInfo& current,
                     const ShardInfoUpdate& update);
// Runs updates of distinct rows on `c` (on the connection's thread) and
// answers, for each, the rows it matched or its error, as if each had run in
// a transaction of its own: they share one transaction, sent with its
// statements in one round trip, and anything out of the ordinary there runs
// each again alone. An update answered 1 is committed; one answered with
// code mysql::Errc::commit_outcome_unknown may be.
std::vector<Result<uint64_t>> run_row_updates(mysql::Connection& c,
                                              std::span<const RowUpdate* const> updates);
// The store's answer to a row update's outcome. A COMMIT whose outcome is
// unknown is resolved by reading the row back (on `pool`): the update
// succeeds when the row holds it, fails when it does not, and fails with code
// mysql::Errc::commit_outcome_unknown when the row cannot be read (also when
// `deadline` passes first: the read-back is part of the update's call). A row
// not matched is an inconsistency.
awaitable<Status> settle_update(std::shared_ptr<mysql::Pool> pool, std::string db, std::string label,
                                const ShardInfo& current, const ShardInfoUpdate& update,
                                Result<uint64_t> outcome, mysql::Deadline deadline = std::nullopt);
// Whether the row of `current` holds `update` (epoch, new sequence number
// and every present field as written); by `deadline` when given.
awaitable<Result<bool>> update_applied(std::shared_ptr<mysql::Pool> pool, std::string db,
                                       const ShardInfo& current, const ShardInfoUpdate& update,
                                       mysql::Deadline deadline = std::nullopt);
// The rows deleted: 1, or 0 when the guard matched no row.
awaitable<Result<uint64_t>> remove_shard(PooledConn& conn, std::string db, const ShardInfo& record);

}  // namespace nusk::meta::store::shard

template <>
struct nusk::ErrCodeEnum<nusk::meta::store::shard::Errc> {
  static constexpr const ErrorCategory* category = &meta::store::shard::kErrors;
};

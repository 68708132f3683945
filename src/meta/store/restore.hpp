#pragma once
// The restore at start-up: every shard row read back into a record.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/mysql/pool.hpp"
#include "platform/runtime/time.hpp"
#include "src/meta/shard_info/shard_info.hpp"
#include "src/meta/store/shard.hpp"

namespace nusk::meta::store::shard {

// The statement that reads every row, its columns in the order shard_from_row
// takes them.
std::string restore_sql(std::string_view db);

// Every row. A row whose manifest or progress document cannot be read fails the
// whole restore with an error naming the shard: restoring it empty would let
// the next update store the loss.
// The reading is given up once the per-call deadline passes without a chunk
// of rows, so that no table size fails it. The rows stream in chunks of
// `chunk_rows`, converted on a few threads while the next chunks arrive once
// the table has more than one chunk; the records keep the rows' order and
// the first unreadable row in that order is the one reported.
inline constexpr size_t kRestoreChunkRows = 512;
awaitable<Result<std::vector<ShardInfo>>> restore(PooledConn& conn, std::string db, rt::TimeRef time,
                                                  size_t chunk_rows = kRestoreChunkRows);
// The same records handed to `take` chunk by chunk, on the caller's
// executor, while the later rows are still read. The first unreadable row
// ends it with its error after the chunks before it; so does an error of
// `take`, which stops the reading. Either way it returns once the reading
// has ended.
using ShardChunkFn = std::function<awaitable<Status>(std::vector<ShardInfo>&)>;
awaitable<Status> restore_chunks(PooledConn& conn, std::string db, rt::TimeRef time, const ShardChunkFn& take,
                                 size_t chunk_rows = kRestoreChunkRows);
// The newest row at (table, index, start key) as the restore reads it, none
// when there is no such row.
awaitable<Result<std::optional<ShardInfo>>> read_one(PooledConn& conn, std::string db, int64_t table_id,
                                                     int64_t index_id, std::string start_key,
                                                     rt::TimeRef time);
// Every row of one index as the restore reads it, in start-key order (rows
// that share a start key by shard id).
awaitable<Result<std::vector<ShardInfo>>> read_index_rows(PooledConn& conn, std::string db, int64_t table_id,
                                                          int64_t index_id, rt::TimeRef time);
// One row of the restore statement (the columns of restore_sql, in order) as
// a record whose statistics start on `time`.
Result<ShardInfo> shard_from_row(std::span<const std::optional<std::string_view>> v, const rt::TimeRef& time);

}  // namespace nusk::meta::store::shard

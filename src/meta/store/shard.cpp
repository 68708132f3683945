/*
 * Stores shard records as database rows: it builds the SQL, binds the values, runs the statements
 * and turns unexpected row counts into errors. The inner functions run inside a transaction that
 * is already open; init, init_first, split_shards, merge_shards and remove_shard wrap such work in
 * in_transaction. Row updates take another path: row_update prepares a statement, run_row_updates
 * runs a group of them on one connection, and settle_update turns one outcome into the caller's
 * status. Deletes and updates of a single shard carry the epoch and seq the caller holds, so a row
 * that has moved on since matches nothing and is left alone.
 */
#include "src/meta/store/shard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <tuple>

#include "platform/base/co_try.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/log/log.hpp"
#include "src/common/shard/manifest_json.hpp"
#include "src/meta/store/transaction.hpp"

namespace nusk::meta::store::shard {

using debug_fmt::dbg;
using meta::writer::cdc_mgr::write_progress_document;
// Rows per INSERT when split_shards is called with a batch size of 0.
constexpr size_t kDefaultBatch = 1000;

// Prints the bytes as decimal numbers, so a binary key stays readable in a message: the two bytes
// 0x61 0xFF give "[97, 255]". The step through uint8_t matters where char is signed, as 0xFF would
// otherwise widen from -1 to 4294967295. Empty input gives "[]".
std::string byte_list(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i)
    fmt::format_to(std::back_inserter(out), "{}{}", i ? ", " : "",
                   static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
  out += "]";
  return out;
}

std::string records_debug(std::span<const ShardInfo> records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i) out += ", ";
    debug_fmt::append_debug(out, records[i]);
  }
  out += "]";
  return out;
}

std::string key_debug(const ShardKey& k) {
  return fmt::format("({}, {}, {})", std::get<0>(k), std::get<1>(k), byte_list(std::get<2>(k)));
}

// Prints both sides in full with their counts, so a missing or doubled key can be found from the
// message alone. The ids come out in key order, the records in the caller's order.
std::string id_map_inconsistency(std::string_view label, std::span<const ShardInfo> records,
                                 const std::map<ShardKey, uint64_t>& ids) {
  std::string map = "{";
  bool first = true;
  for (const auto& [k, v] : ids) {
    map += fmt::format("{}{}: {}", first ? "" : ", ", key_debug(k), v);
    first = false;
  }
  map += "}";
  return fmt::format("add_shards({}): detected inconsistency, to_add_shard: [{}]{} id_map: [{}]{}", label,
                     records.size(), records_debug(records), ids.size(), map);
}

namespace {

// The fragment counts are compared first, which keeps the index into b within bounds in the loop
// below. Fragments are compared by position, so the same fragments in another order count as a
// difference.
bool manifest_differs(const shard_info::ShardManifest& a, const shard_info::ShardManifest& b) {
  if (a.fragments.size() != b.fragments.size() || a.first_l0 != b.first_l0 || a.first_l1 != b.first_l1)
    return true;
  // The member c is compared on its own in addition to the fragments' operator==, so a difference
  // in either one counts.
  for (size_t i = 0; i < a.fragments.size(); ++i)
    if (!(a.fragments[i] == b.fragments[i]) || a.fragments[i].c != b.fragments[i].c) return true;
  return false;
}

}  // namespace

// A field absent from the update never counts as a change, so an empty update gives false. Of the
// progress only cdc_s3_last_file is looked at: a progress that differs elsewhere is not a change
// here.
bool update_changes(const ShardInfo& current, const ShardInfoUpdate& update) {
  return (update.progress && update.progress->cdc_s3_last_file != current.progress.cdc_s3_last_file) ||
         (update.manifest && manifest_differs(*update.manifest, current.manifest)) ||
         (update.seq && *update.seq != current.seq) || (update.writer && *update.writer != current.writer);
}

// The epoch and seq printed are those of `current`, which the WHERE clause was guarded with, not
// the new seq of the update. An absent progress or manifest prints as None, an absent writer as an
// empty quoted string.
std::string update_inconsistency(std::string_view label, const ShardInfo& current,
                                 const ShardInfoUpdate& update, uint64_t affected) {
  auto opt = [](const auto& v, auto&& form) {
    return v ? fmt::format("Some({})", form(*v)) : std::string("None");
  };
  return fmt::format(
      "update_shard({:?}): detected inconsistency, shard_id={}, range={}, epoch: {}, seq: {}, progress: {}, "
      "manifest: {}, writer: {:?}, affected_rows: {}",
      dbg(label), current.shard_id, current.range.log_form(), current.epoch, current.seq,
      opt(update.progress, [](const auto& x) { return debug_fmt::to_debug_string(x); }),
      opt(update.manifest, [](const auto& x) { return x.log_form(); }), dbg(update.writer.value_or("")),
      affected);
}

// One statement for n rows, each parameter name ending in its row's number: with n = 2 the tuples
// use :table_id_0 and :table_id_1. inner_add_shards binds the same names, so a column added here
// needs its parameter there too. n must be at least 1, since VALUES with no tuple is not valid
// SQL.
std::string insert_sql(std::string_view db, size_t n) {
  std::string sql = fmt::format(
      "INSERT IGNORE INTO {}.nusk_shard_meta "
      "(table_id,index_id,start_key,end_key,epoch,seq,shard_writer,manifest,"
      "commit_leader_term,frag_upload_bucket,frag_upload_prefix,progress) VALUES ",
      db);
  // A guess at the length of one tuple's text, to spare regrowing the string in large batches; a
  // wrong guess costs only speed.
  sql.reserve(sql.size() + n * 230);
  auto out = std::back_inserter(sql);
  for (size_t i = 0; i < n; ++i)
    fmt::format_to(
        out,
        "{0}(:table_id_{1},:index_id_{1},:start_key_{1},:end_key_{1},:epoch_{1},:seq_{1},:shard_writer_{1},"
        ":manifest_{1},:commit_leader_term_{1},:frag_upload_bucket_{1},:frag_upload_prefix_{1},:progress_{1}"
        ")",
        i ? "," : "", i);
  return sql;
}

// Finds the rows by the key triple, because the ids are what the caller is asking for. The
// parameter names follow the numbering of insert_sql, and n must be at least 1 here as well, or
// the WHERE would have no condition.
std::string read_back_sql(std::string_view db, size_t n) {
  std::string sql =
      fmt::format("SELECT table_id, index_id, start_key, shard_id FROM {}.nusk_shard_meta WHERE ", db);
  auto out = std::back_inserter(sql);
  for (size_t i = 0; i < n; ++i)
    fmt::format_to(out, "{0}(table_id=:table_id_{1} AND index_id=:index_id_{1} AND start_key=:start_key_{1})",
                   i ? " OR " : "", i);
  return sql;
}

// The epoch and seq conditions are the guard: if the stored row has advanced past the caller's
// record, nothing is deleted and the affected count is 0.
std::string delete_sql(std::string_view db) {
  return fmt::format(
      "DELETE FROM {}.nusk_shard_meta WHERE shard_id=:shard_id and start_key=:start_key and epoch=:epoch and "
      "seq=:seq;",
      db);
}

// One row is enough to show that the index has a shard; its id and range serve the refusal
// message.
std::string index_rows_sql(std::string_view db) {
  return fmt::format(
      "SELECT shard_id, start_key, end_key FROM {}.nusk_shard_meta WHERE table_id=:table_id and "
      "index_id=:index_id LIMIT 1;",
      db);
}

std::string delete_index_rows_sql(std::string_view db) {
  return fmt::format("DELETE FROM {}.nusk_shard_meta WHERE table_id=:table_id and index_id=:index_id;", db);
}

// The old values are bound under where_ names because a column can appear on both sides: seq=:seq
// writes the new number while seq=:where_seq checks the old one. At least one field must be
// present in the update, as an empty SET list is not valid SQL.
std::string update_sql(std::string_view db, const ShardInfoUpdate& u) {
  // Built for every shard row update: plain appends.
  constexpr std::string_view kWhere =
      " WHERE table_id=:table_id and index_id=:index_id and "
      "start_key=:where_start_key and epoch=:where_epoch and seq=:where_seq and shard_id=:where_id;";
  std::string sql;
  sql.reserve(160 + db.size());
  sql.append("UPDATE ").append(db).append(".nusk_shard_meta SET ");
  // The length before the first assignment tells whether a comma is due: with manifest and seq
  // present the list becomes "manifest=:manifest,seq=:seq".
  const size_t sets = sql.size();
  auto set = [&](std::string_view part) {
    if (sql.size() > sets) sql += ',';
    sql += part;
  };
  if (u.progress) set("progress=:progress");
  if (u.manifest) set("manifest=:manifest");
  if (u.seq) set("seq=:seq");
  if (u.writer) set("shard_writer=:writer");
  sql += kWhere;
  return sql;
}

// Inserts all records in one statement, then selects them by key to learn their generated ids, and
// returns the ids in the order of `records`. An error can come after rows were already inserted,
// so the caller's transaction has to be rolled back on failure. `records` is a view and must
// outlive the await.
awaitable<Result<std::vector<uint64_t>>> inner_add_shards(std::string label, PooledConn& conn, std::string db,
                                                          std::span<const ShardInfo> records,
                                                          int64_t leader_term) {
  // No statement can be built for zero rows, so an empty input succeeds without touching the
  // database.
  if (records.empty()) co_return std::vector<uint64_t>{};
  const size_t n = records.size();
  mysql::Params ins;
  ins.reserve(12 * n);
  mysql::Params back;
  back.reserve(3 * n);
  for (size_t i = 0; i < n; ++i) {
    const ShardInfo& r = records[i];
    // The same key bytes are bound in the insert and in the read-back, so the second statement
    // looks for exactly what the first one wrote.
    std::string start = r.range.start.to_bytes();
    ins.add(fmt::format("table_id_{}", i), r.table_id)
        .add(fmt::format("index_id_{}", i), r.index_id)
        .add(fmt::format("start_key_{}", i), start)
        .add(fmt::format("end_key_{}", i), r.range.end.to_bytes())
        .add(fmt::format("epoch_{}", i), r.epoch)
        .add(fmt::format("seq_{}", i), r.seq)
        .add(fmt::format("shard_writer_{}", i), r.writer)
        .add(fmt::format("manifest_{}", i), common::shard::write_manifest_document(r.manifest))
        .add(fmt::format("commit_leader_term_{}", i), leader_term)
        .add(fmt::format("frag_upload_bucket_{}", i), r.frag_upload_location.bucket)
        .add(fmt::format("frag_upload_prefix_{}", i), r.frag_upload_location.prefix)
        .add(fmt::format("progress_{}", i), write_progress_document(r.progress));
    back.add(fmt::format("table_id_{}", i), r.table_id)
        .add(fmt::format("index_id_{}", i), r.index_id)
        .add(fmt::format("start_key_{}", i), std::move(start));
  }
  NUSK_CO_AWAIT_TRY(res, conn.exec(insert_sql(db, n), std::move(ins)));
  // INSERT IGNORE skips a row it cannot insert, such as one with a duplicate key, instead of
  // failing; a count below n is how that shows.
  if (res.affected_rows != n)
    co_return make_error(
        fmt::format("add_shards({}): detected inconsistency, to_add_shards={} affected_rows={}", label,
                    records_debug(records), res.affected_rows));
  // INSERT IGNORE stores a value too long for its column cut short, with only
  // a warning: such a row would fail every later restore.
  if (res.warnings > 0) {
    // Has to come before any other statement on this connection, which would replace the warnings
    // of the insert.
    NUSK_CO_AWAIT_TRY(why, conn.warnings_text());
    co_return make_error(
        fmt::format("add_shards({}): refused rows the database would not store as written: {}", label, why));
  }
  // Runs on the connection that did the insert, since the new rows are not committed yet and are
  // visible only within their own transaction.
  NUSK_CO_AWAIT_TRY(rows, conn.exec(read_back_sql(db, n), std::move(back)));
  std::map<ShardKey, uint64_t> ids;
  for (const auto& row : rows.rows) {
    auto t = row.i64(0);
    auto x = row.i64(1);
    auto k = row.bytes(2);
    auto id = row.u64(3);
    // The first unreadable column, in the order of the SELECT, supplies the error.
    if (!t || !x || !k || !id) {
      Error e = !t ? t.error() : !x ? x.error() : !k ? k.error() : id.error();
      co_return std::unexpected(e.context(fmt::format("add_shards({}): unreadable read-back row", label)));
    }
    // Rows with an equal key collapse into one entry. Two records with the same table, index and
    // start key therefore leave n - 1 entries for n records and are caught by the size check
    // below.
    ids[ShardKey{*t, *x, std::move(*k)}] = *id;
  }
  if (ids.size() != n) co_return make_error(id_map_inconsistency(label, records, ids));
  std::vector<uint64_t> out;
  out.reserve(n);
  // The SELECT promises no order, so the ids are looked up record by record; callers pair them
  // with their records by position.
  for (const auto& r : records) {
    ShardKey k{r.table_id, r.index_id, r.range.start.to_bytes()};
    auto it = ids.find(k);
    // Reached when the count fits but the keys do not, for example when a start key came back with
    // other bytes than were sent.
    if (it == ids.end()) {
      std::string one;
      debug_fmt::append_debug(one, r);
      co_return make_error(fmt::format(
          "add_shards({}): detected inconsistency, to_add_shard={} can't find={}", label, one, key_debug(k)));
    }
    out.push_back(it->second);
  }
  co_return out;
}

// Views the single record as a span of one. On success the batch insert returns as many ids as
// records, so element 0 exists.
awaitable<Result<uint64_t>> inner_add_shard(std::string label, PooledConn& conn, std::string db,
                                            const ShardInfo& record, int64_t leader_term) {
  NUSK_CO_AWAIT_TRY(
      ids, inner_add_shards(std::move(label), conn, std::move(db), std::span(&record, 1), leader_term));
  co_return ids.at(0);
}

// Zero deleted rows means that the row is gone or that its epoch or seq differs from `record`.
// With `exactly_one` that is an error, which makes a surrounding split or merge fail as a whole;
// without it the count is simply handed back.
awaitable<Result<uint64_t>> inner_remove_shard(std::string label, PooledConn& conn, std::string db,
                                               const ShardInfo& record, bool exactly_one) {
  std::string start = record.range.start.to_bytes();
  mysql::Params p;
  p.add("shard_id", record.shard_id)
      .add("start_key", start)
      .add("epoch", record.epoch)
      .add("seq", record.seq);
  NUSK_CO_AWAIT_TRY(res, conn.exec(delete_sql(db), std::move(p)));
  if (res.affected_rows == 1 || !exactly_one) co_return res.affected_rows;
  co_return make_error(fmt::format("{}: detected inconsistency, shard_id={} start_key={} affected_rows={}",
                                   label, record.shard_id, byte_list(start), res.affected_rows));
}

awaitable<Result<uint64_t>> init(PooledConn& conn, std::string db, const ShardInfo& record,
                                 int64_t leader_term) {
  // An awaitable does not start until it is awaited, so creating it here sends nothing: the insert
  // runs when in_transaction awaits it. `conn` and `record` are held by reference and must stay
  // alive until then.
  awaitable<Result<uint64_t>> insert =
      inner_add_shard("init_shard", conn, std::move(db), record, leader_term);
  co_return co_await in_transaction(conn, std::move(insert));
}

std::string no_index_row(const ShardInfo& record) {
  return fmt::format("init_shard: the index has no row, table_id={} index_id={}", record.table_id,
                     record.index_id);
}

std::string index_has_shards(const ShardInfo& record, uint64_t shard_id, std::string_view range) {
  return fmt::format(
      "init_shard: the index has a shard row already, table_id={} index_id={} shard_id={} range={}",
      record.table_id, record.index_id, shard_id, range);
}

namespace {

// The statements of init_first, in its transaction.
awaitable<Result<uint64_t>> insert_first_shard(PooledConn& conn, std::string db, const ShardInfo& record,
                                               int64_t leader_term) {
  // Bound twice, for the lock and for the search for existing shard rows, so both look at the same
  // index.
  mysql::Params key;
  key.add("table_id", record.table_id).add("index_id", record.index_id);
  // The index row's lock orders this insert with the index's removal, which
  // deletes that row first (index::drop, then remove_index_rows).
  std::string lock_sql = fmt::format(
      "SELECT 1 FROM {}.nusk_index_meta WHERE table_id=:table_id and index_id=:index_id FOR UPDATE;", db);
  NUSK_CO_AWAIT_TRY(index_row, conn.exec(std::move(lock_sql), key));
  // Without the index row there is no row lock to hold off a removal, so the insert is refused
  // with a code the caller can tell from a database error.
  if (index_row.rows.empty()) co_return make_error(no_index_row(record), Errc::no_index_row);
  // Read after the lock is held, so that a first shard committed by another
  // insert that held it is seen.
  std::string rows_sql = index_rows_sql(db);
  NUSK_CO_AWAIT_TRY(rows, conn.exec(std::move(rows_sql), key));
  if (!rows.rows.empty()) {
    const auto& row = rows.rows[0];
    // These values only feed the message. If they cannot be read, the id shows as 0 and the range
    // as "?", and the refusal stands all the same.
    auto id = row.u64(0);
    auto start = row.bytes(1);
    auto end = row.bytes(2);
    std::string range = start && end ? common::shard::HandleRange::from_bytes(*start, *end).log_form() : "?";
    co_return make_error(index_has_shards(record, id.value_or(0), range), Errc::index_has_shards);
  }
  co_return co_await inner_add_shard("init_shard", conn, std::move(db), record, leader_term);
}

// The statements of split_shards, in its transaction.
awaitable<Result<std::vector<ShardInfo>>> replace_by_children(PooledConn& conn, std::string db,
                                                              const ShardInfo& parent,
                                                              std::vector<ShardInfo> children,
                                                              size_t batch_size, int64_t leader_term) {
  // The parent goes before the children come in. A child that begins at the parent's start key
  // shares its ShardKey, and with both rows present the read-back would find two ids for one key.
  // It also stops a split based on an outdated parent before anything is inserted.
  NUSK_CO_AWAIT_CHECK(inner_remove_shard("split_shards", conn, db, parent, true));
  const size_t batch = batch_size == 0 ? kDefaultBatch : batch_size;
  // With 2500 children and a batch of 1000, `start` takes 0, 1000 and 2000 and the last batch
  // holds 500. All batches belong to the same transaction, so a failure in the third must undo the
  // first two as well.
  for (size_t b = 0, start = 0; start < children.size(); ++b, start += batch) {
    // Progress is logged from the second batch on, and only for batches above 100 rows, so small
    // splits stay quiet.
    if (b != 0 && batch > 100) NUSK_INFO(kTarget, "batch split shards: handle {}", b);
    size_t len = std::min(batch, children.size() - start);
    NUSK_CO_AWAIT_TRY(ids, inner_add_shards("split_shards", conn, db, std::span(children).subspan(start, len),
                                            leader_term));
    // `ids` counts from 0 within the batch, `children` from the beginning, hence the offset.
    for (size_t k = 0; k < len; ++k) children[start + k].shard_id = ids[k];
  }
  co_return children;
}

// The statements of merge_shards, in its transaction.
awaitable<Result<ShardInfo>> replace_by_merged(PooledConn& conn, std::string db,
                                               std::vector<const ShardInfo*> olds, ShardInfo merged,
                                               int64_t leader_term) {
  // In one fixed order, by shard id: two transactions that delete rows of
  // the same shards lock them in the same order and wait for each other
  // instead of deadlocking.
  std::vector<const ShardInfo*> by_id = olds;
  // Sorts a list of pointers, so the records themselves stay where they are; they must outlive the
  // transaction.
  std::sort(by_id.begin(), by_id.end(),
            [](const ShardInfo* a, const ShardInfo* b) { return a->shard_id < b->shard_id; });
  // Each old row must match its guard. One that changed since the caller read it fails the merge
  // before the merged row is inserted.
  for (const ShardInfo* old : by_id)
    NUSK_CO_AWAIT_CHECK(inner_remove_shard("merge_shards", conn, db, *old, true));
  // Inserted after the deletes for the same reason as in a split: the merged range can begin at
  // the start key of an old row.
  NUSK_CO_AWAIT_TRY(id, inner_add_shard("merge_shards", conn, db, merged, leader_term));
  merged.shard_id = id;
  co_return merged;
}

}  // namespace

awaitable<Result<uint64_t>> init_first(PooledConn& conn, std::string db, const ShardInfo& record,
                                       int64_t leader_term) {
  awaitable<Result<uint64_t>> insert = insert_first_shard(conn, std::move(db), record, leader_term);
  co_return co_await in_transaction(conn, std::move(insert));
}

// Deletes by index alone, without the epoch and seq guard, and treats 0 rows as success, so an
// index without shards can be removed too.
awaitable<Result<uint64_t>> remove_index_rows(PooledConn& conn, std::string db, int64_t table_id,
                                              int64_t index_id) {
  mysql::Params p;
  p.add("table_id", table_id).add("index_id", index_id);
  NUSK_CO_AWAIT_TRY(res, conn.exec(delete_index_rows_sql(db), std::move(p)));
  co_return res.affected_rows;
}

awaitable<Result<std::vector<ShardInfo>>> split_shards(PooledConn& conn, std::string db,
                                                       const ShardInfo& parent,
                                                       std::vector<ShardInfo> children, size_t batch_size,
                                                       int64_t leader_term) {
  awaitable<Result<std::vector<ShardInfo>>> replace =
      replace_by_children(conn, std::move(db), parent, std::move(children), batch_size, leader_term);
  co_return co_await in_transaction(conn, std::move(replace));
}

awaitable<Result<ShardInfo>> merge_shards(PooledConn& conn, std::string db,
                                          std::vector<const ShardInfo*> olds, ShardInfo merged,
                                          int64_t leader_term) {
  awaitable<Result<ShardInfo>> replace =
      replace_by_merged(conn, std::move(db), std::move(olds), std::move(merged), leader_term);
  co_return co_await in_transaction(conn, std::move(replace));
}

// Looks the row up by its identity only and compares the rest here, so that a row still in its old
// state is told apart from a failed read: the first gives false, the second an error.
awaitable<Result<bool>> update_applied(std::shared_ptr<mysql::Pool> pool, std::string db,
                                       const ShardInfo& current, const ShardInfoUpdate& update,
                                       mysql::Deadline deadline) {
  NUSK_CO_AWAIT_TRY(c, pool->get_conn(deadline));
  mysql::Params p;
  p.add("shard_id", current.shard_id)
      .add("table_id", current.table_id)
      .add("index_id", current.index_id)
      .add("start_key", current.range.start.to_bytes());
  NUSK_CO_AWAIT_TRY(
      res,
      c.exec(fmt::format("SELECT epoch, seq, manifest, progress, shard_writer FROM {}.nusk_shard_meta WHERE "
                         "shard_id=:shard_id and table_id=:table_id and index_id=:index_id and "
                         "start_key=:start_key",
                         db),
             std::move(p)));
  if (res.rows.size() != 1) co_return false;
  const auto& row = res.rows[0];
  auto epoch = row.u64(0);
  auto seq = row.u64(1);
  if (!epoch || !seq) co_return std::unexpected(!epoch ? epoch.error() : seq.error());
  // The update never changes the epoch, so the old one is expected. For seq, with 7 in `current`
  // and 8 in the update only a stored 8 passes; an update without a seq expects 7 to be still
  // there.
  if (*epoch != current.epoch || *seq != update.seq.value_or(current.seq)) co_return false;
  // Compares the stored text with a freshly written document byte for byte, so both writers must
  // give the same text for the same value. A NULL column counts as not holding it.
  auto holds = [&](size_t col, const std::string& text) { return row.at(col) && *row.at(col) == text; };
  if (update.manifest && !holds(2, common::shard::write_manifest_document(*update.manifest))) co_return false;
  if (update.progress && !holds(3, write_progress_document(*update.progress))) co_return false;
  if (update.writer && !holds(4, *update.writer)) co_return false;
  co_return true;
}

// Serialises everything up front, so the result can run later on a connection's thread without
// `current` or `update`.
RowUpdate row_update(std::string_view db, std::string label, const ShardInfo& current,
                     const ShardInfoUpdate& update) {
  RowUpdate r;
  r.label = std::move(label);
  r.shard_id = current.shard_id;
  r.sql = update_sql(db, update);
  mysql::Params& p = r.params;
  p.reserve(10);
  // These four conditions must stay in step with those in update_sql: a field named in the
  // statement needs its parameter here. The six parameters after them belong to the WHERE clause
  // and are always bound.
  if (update.progress) p.add("progress", write_progress_document(*update.progress));
  if (update.manifest) p.add("manifest", common::shard::write_manifest_document(*update.manifest));
  if (update.seq) p.add("seq", *update.seq);
  if (update.writer) p.add("writer", *update.writer);
  p.add("table_id", current.table_id)
      .add("index_id", current.index_id)
      .add("where_start_key", current.range.start.to_bytes())
      .add("where_epoch", current.epoch)
      .add("where_seq", current.seq)
      .add("where_id", current.shard_id);
  return r;
}

namespace {

// A value altered on its way into its column (a server that is not strict
// truncates with a warning) would store a document that no longer reads.
bool stored_altered(const mysql::ExecResult& res) { return res.affected_rows == 1 && res.warnings > 0; }

// One update in a transaction of its own: committed when it matched its row
// as written, rolled back otherwise.
Result<uint64_t> run_alone(mysql::Connection& c, const RowUpdate& u) {
  NUSK_TRY(c.begin());
  auto res = NUSK_TRY(c.exec(u.sql, u.params));
  if (stored_altered(res)) {
    // Read before the rollback, which is a statement of its own and would replace the warnings.
    auto why = NUSK_TRY(c.warnings_text());
    NUSK_TRY(c.rollback());
    return make_error(fmt::format(
        "update_shard({:?}): refused a row the database would not store as written, shard_id={}: {}",
        dbg(u.label), u.shard_id, why));
  }
  // A count of 0 or above 1 is returned as a value, not as an error, after the rollback;
  // settle_update reports it as an inconsistency.
  if (res.affected_rows == 1) {
    NUSK_TRY(c.commit());
  } else {
    NUSK_TRY(c.rollback());
  }
  return res.affected_rows;
}

}  // namespace

// The answers are in the order of `updates`, one for each, on every path. The shared transaction
// is tried first; the fallback to separate ones is taken only where it is known that the shared
// one stored nothing, since running a committed update again would miss its own guard.
std::vector<Result<uint64_t>> run_row_updates(mysql::Connection& c,
                                              std::span<const RowUpdate* const> updates) {
  const size_t n = updates.size();
  auto all_fail = [n](const Error& e) { return std::vector<Result<uint64_t>>(n, std::unexpected(e)); };
  // Anything out of the ordinary in the shared transaction (a failing
  // statement, a value altered, a COMMIT refused) sends every update through
  // a transaction of its own, so that each is answered for itself.
  auto each_alone = [&] {
    std::vector<Result<uint64_t>> out;
    out.reserve(n);
    for (const RowUpdate* u : updates) {
      // Checked before each update because an earlier one in this loop may have broken the link;
      // those left are answered without being run, while the answers already collected stand.
      if (c.broken()) {
        out.push_back(make_error(
            fmt::format("update_shard({:?}): not run, the connection to the database broke", dbg(u->label))));
      } else {
        out.push_back(run_alone(c, *u));
      }
    }
    return out;
  };
  auto roll_back_then_alone = [&] {
    // The failure may have left no transaction open, and then there is nothing to roll back. If
    // the rollback itself fails, the updates are not retried and each gets that error.
    if (c.in_transaction())
      if (Status rb = c.rollback(); !rb) return all_fail(rb.error());
    return each_alone();
  };

  std::vector<mysql::Connection::Statement> statements;
  statements.reserve(n);
  // Parameters are passed by address, so the updates must stay in place until the statements have
  // run.
  for (const RowUpdate* u : updates) statements.push_back({u->sql, &u->params});
  // The transaction and its statements in one round trip.
  auto ran = c.begin_and_run(statements);
  if (!ran) {
    // No COMMIT was sent on a broken link: nothing is stored.
    if (c.broken()) return all_fail(ran.error());
    return roll_back_then_alone();
  }
  bool any = false;
  for (const mysql::ExecResult& r : *ran) {
    // One transaction cannot undo a single member, so one bad update takes the whole group back. A
    // count of 0 is no reason for that: it changed nothing and the others can still commit.
    if (r.affected_rows > 1 || stored_altered(r)) return roll_back_then_alone();
    any = any || r.affected_rows == 1;
  }
  std::vector<Result<uint64_t>> out;
  out.reserve(n);
  // Nothing matched, so there is nothing to commit: the transaction is closed by a rollback and
  // each update is answered 0.
  if (!any) {
    if (Status rb = c.rollback(); !rb) return all_fail(rb.error());
    for (size_t i = 0; i < n; ++i) out.push_back(uint64_t(0));
    return out;
  }
  Status committed = c.commit();
  if (!committed) {
    // Only a COMMIT known to have failed may be retried. With an unknown outcome and counts of 1,
    // 0 and 1, the answers are the error, 0 and the error, and settle_update then reads the rows
    // back to decide.
    if (committed.error().code() != mysql::Errc::commit_outcome_unknown) return each_alone();
    // Those that matched may or may not be stored; the others changed nothing.
    for (const mysql::ExecResult& r : *ran)
      out.push_back(r.affected_rows == 1 ? Result<uint64_t>(std::unexpected(committed.error()))
                                         : uint64_t(0));
    return out;
  }
  for (const mysql::ExecResult& r : *ran) out.push_back(r.affected_rows);
  return out;
}

// Of the outcomes, only a count of 1 is success at once. An unknown COMMIT is looked up when there
// is a pool; with a null pool it falls through and is returned as the error it is.
awaitable<Status> settle_update(std::shared_ptr<mysql::Pool> pool, std::string db, std::string label,
                                const ShardInfo& current, const ShardInfoUpdate& update,
                                Result<uint64_t> outcome, mysql::Deadline deadline) {
  if (!outcome && outcome.error().code() == mysql::Errc::commit_outcome_unknown && pool) {
    // The caller takes a failure for "nothing changed" and would write its
    // next change against the old sequence number: find out which it was,
    // within what is left of the call's deadline.
    auto applied = co_await update_applied(pool, db, current, update, deadline);
    if (!applied)
      co_return std::unexpected(
          Error(fmt::format("update_shard({:?}): {}; its outcome could not be read back, "
                            "reload the shard: {}",
                            dbg(label), outcome.error().message(), applied.error().message()),
                mysql::Errc::commit_outcome_unknown));
    if (*applied) co_return Status{};
    co_return std::unexpected(outcome.error().context(
        fmt::format("update_shard({:?}): the COMMIT did not apply the update", dbg(label))));
  }
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  uint64_t affected = *outcome;
  if (affected == 1) co_return Status{};
  // The usual case here is 0: the row's epoch or seq no longer equals that of `current`, so the
  // guard let nothing through.
  co_return make_error(update_inconsistency(label, current, update, affected));
}

// Passes false for exactly_one, so removing a row that is already gone or has moved on succeeds
// with 0 and the caller decides what that means.
awaitable<Result<uint64_t>> remove_shard(PooledConn& conn, std::string db, const ShardInfo& record) {
  awaitable<Result<uint64_t>> remove = inner_remove_shard("remove_shard", conn, std::move(db), record, false);
  co_return co_await in_transaction(conn, std::move(remove));
}

}  // namespace nusk::meta::store::shard

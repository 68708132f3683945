#include "src/meta/store/shard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/base/co_try.hpp"
#include "platform/debug_fmt/debug_fmt.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/queue.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/thread/thread.hpp"
#include "src/common/shard/manifest_json.hpp"

namespace nusk::meta::store::shard {

using debug_fmt::dbg;
using meta::writer::cdc_mgr::read_progress_document;
using meta::writer::cdc_mgr::write_progress_document;
constexpr size_t kDefaultBatch = 1000;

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

awaitable<Error> rollback_then(PooledConn& conn, Error e) {
  auto rb = co_await conn.rollback();
  if (!rb) co_return std::move(rb).error();
  co_return e;
}

bool manifest_differs(const shard_info::ShardManifest& a, const shard_info::ShardManifest& b) {
  if (a.fragments.size() != b.fragments.size() || a.first_l0 != b.first_l0 || a.first_l1 != b.first_l1)
    return true;
  for (size_t i = 0; i < a.fragments.size(); ++i)
    if (!(a.fragments[i] == b.fragments[i]) || a.fragments[i].c != b.fragments[i].c) return true;
  return false;
}

}  // namespace

bool update_changes(const ShardInfo& current, const ShardInfoUpdate& update) {
  return (update.progress && update.progress->cdc_s3_last_file != current.progress.cdc_s3_last_file) ||
         (update.manifest && manifest_differs(*update.manifest, current.manifest)) ||
         (update.seq && *update.seq != current.seq) || (update.writer && *update.writer != current.writer);
}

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

std::string insert_sql(std::string_view db, size_t n) {
  std::string sql = fmt::format(
      "INSERT IGNORE INTO {}.nusk_shard_meta "
      "(table_id,index_id,start_key,end_key,epoch,seq,shard_writer,manifest,"
      "commit_leader_term,frag_upload_bucket,frag_upload_prefix,progress) VALUES ",
      db);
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

std::string read_back_sql(std::string_view db, size_t n) {
  std::string sql =
      fmt::format("SELECT table_id, index_id, start_key, shard_id FROM {}.nusk_shard_meta WHERE ", db);
  auto out = std::back_inserter(sql);
  for (size_t i = 0; i < n; ++i)
    fmt::format_to(out, "{0}(table_id=:table_id_{1} AND index_id=:index_id_{1} AND start_key=:start_key_{1})",
                   i ? " OR " : "", i);
  return sql;
}

std::string delete_sql(std::string_view db) {
  return fmt::format(
      "DELETE FROM {}.nusk_shard_meta WHERE shard_id=:shard_id and start_key=:start_key and epoch=:epoch and "
      "seq=:seq;",
      db);
}

std::string update_sql(std::string_view db, const ShardInfoUpdate& u) {
  std::vector<std::string_view> sets;
  if (u.progress) sets.push_back("progress=:progress");
  if (u.manifest) sets.push_back("manifest=:manifest");
  if (u.seq) sets.push_back("seq=:seq");
  if (u.writer) sets.push_back("shard_writer=:writer");
  return fmt::format(
      "UPDATE {}.nusk_shard_meta SET {} WHERE table_id=:table_id and index_id=:index_id and "
      "start_key=:where_start_key and epoch=:where_epoch and seq=:where_seq and shard_id=:where_id;",
      db, fmt::join(sets, ","));
}

std::string restore_sql(std::string_view db) {
  return fmt::format(
      "SELECT table_id,index_id,shard_id,start_key,end_key,epoch,seq,manifest,shard_writer,progress,"
      "frag_upload_bucket,frag_upload_prefix FROM {}.nusk_shard_meta",
      db);
}

awaitable<Result<std::vector<uint64_t>>> inner_add_shards(std::string label, PooledConn& conn, std::string db,
                                                          std::span<const ShardInfo> records,
                                                          int64_t leader_term) {
  if (records.empty()) co_return std::vector<uint64_t>{};
  const size_t n = records.size();
  mysql::Params ins;
  ins.reserve(12 * n);
  mysql::Params back;
  back.reserve(3 * n);
  for (size_t i = 0; i < n; ++i) {
    const ShardInfo& r = records[i];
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
  if (res.affected_rows != n)
    co_return make_error(
        fmt::format("add_shards({}): detected inconsistency, to_add_shards={} affected_rows={}", label,
                    records_debug(records), res.affected_rows));
  // INSERT IGNORE stores a value too long for its column cut short, with only
  // a warning: such a row would fail every later restore.
  if (res.warnings > 0) {
    NUSK_CO_AWAIT_TRY(why, conn.warnings_text());
    co_return make_error(
        fmt::format("add_shards({}): refused rows the database would not store as written: {}", label, why));
  }
  NUSK_CO_AWAIT_TRY(rows, conn.exec(read_back_sql(db, n), std::move(back)));
  std::map<ShardKey, uint64_t> ids;
  for (const auto& row : rows.rows) {
    auto t = row.i64(0);
    auto x = row.i64(1);
    auto k = row.bytes(2);
    auto id = row.u64(3);
    if (!t || !x || !k || !id) {
      Error e = !t ? t.error() : !x ? x.error() : !k ? k.error() : id.error();
      co_return std::unexpected(e.context(fmt::format("add_shards({}): unreadable read-back row", label)));
    }
    ids[ShardKey{*t, *x, std::move(*k)}] = *id;
  }
  if (ids.size() != n) co_return make_error(id_map_inconsistency(label, records, ids));
  std::vector<uint64_t> out;
  out.reserve(n);
  for (const auto& r : records) {
    ShardKey k{r.table_id, r.index_id, r.range.start.to_bytes()};
    auto it = ids.find(k);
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

awaitable<Result<uint64_t>> inner_add_shard(std::string label, PooledConn& conn, std::string db,
                                            const ShardInfo& record, int64_t leader_term) {
  NUSK_CO_AWAIT_TRY(
      ids, inner_add_shards(std::move(label), conn, std::move(db), std::span(&record, 1), leader_term));
  co_return ids.at(0);
}

awaitable<Status> inner_remove_shard(std::string label, PooledConn& conn, std::string db,
                                     const ShardInfo& record, bool exactly_one) {
  std::string start = record.range.start.to_bytes();
  mysql::Params p;
  p.add("shard_id", record.shard_id)
      .add("start_key", start)
      .add("epoch", record.epoch)
      .add("seq", record.seq);
  NUSK_CO_AWAIT_TRY(res, conn.exec(delete_sql(db), std::move(p)));
  if (res.affected_rows == 1 || !exactly_one) co_return Status{};
  co_return make_error(fmt::format("{}: detected inconsistency, shard_id={} start_key={} affected_rows={}",
                                   label, record.shard_id, byte_list(start), res.affected_rows));
}

awaitable<Result<uint64_t>> init(PooledConn& conn, std::string db, const ShardInfo& record,
                                 int64_t leader_term) {
  NUSK_CO_AWAIT_CHECK(conn.begin());
  auto id = co_await inner_add_shard("init_shard", conn, db, record, leader_term);
  if (!id) co_return std::unexpected(co_await rollback_then(conn, std::move(id).error()));
  NUSK_CO_AWAIT_CHECK(conn.commit());
  co_return *id;
}

awaitable<Result<std::vector<ShardInfo>>> split_shards(PooledConn& conn, std::string db,
                                                       const ShardInfo& parent,
                                                       std::vector<ShardInfo> children, size_t batch_size,
                                                       int64_t leader_term) {
  NUSK_CO_AWAIT_CHECK(conn.begin());
  auto removed = co_await inner_remove_shard("split_shards", conn, db, parent, true);
  if (!removed) co_return std::unexpected(co_await rollback_then(conn, std::move(removed).error()));
  const size_t batch = batch_size == 0 ? kDefaultBatch : batch_size;
  for (size_t b = 0, start = 0; start < children.size(); ++b, start += batch) {
    if (b != 0 && batch > 100) NUSK_INFO(kTarget, "batch split shards: handle {}", b);
    size_t len = std::min(batch, children.size() - start);
    auto ids = co_await inner_add_shards("split_shards", conn, db, std::span(children).subspan(start, len),
                                         leader_term);
    if (!ids) co_return std::unexpected(co_await rollback_then(conn, std::move(ids).error()));
    for (size_t k = 0; k < len; ++k) children[start + k].shard_id = (*ids)[k];
  }
  NUSK_CO_AWAIT_CHECK(conn.commit());
  co_return children;
}

awaitable<Result<ShardInfo>> merge_shards(PooledConn& conn, std::string db,
                                          std::vector<const ShardInfo*> olds, ShardInfo merged,
                                          int64_t leader_term) {
  NUSK_CO_AWAIT_CHECK(conn.begin());
  for (const ShardInfo* old : olds) {
    auto removed = co_await inner_remove_shard("merge_shards", conn, db, *old, true);
    if (!removed) co_return std::unexpected(co_await rollback_then(conn, std::move(removed).error()));
  }
  auto id = co_await inner_add_shard("merge_shards", conn, db, merged, leader_term);
  if (!id) co_return std::unexpected(co_await rollback_then(conn, std::move(id).error()));
  merged.shard_id = *id;
  NUSK_CO_AWAIT_CHECK(conn.commit());
  co_return merged;
}

awaitable<Result<bool>> update_applied(std::shared_ptr<mysql::Pool> pool, std::string db,
                                       const ShardInfo& current, const ShardInfoUpdate& update) {
  NUSK_CO_AWAIT_TRY(c, pool->get_conn());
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
  if (*epoch != current.epoch || *seq != update.seq.value_or(current.seq)) co_return false;
  auto holds = [&](size_t col, const std::string& text) { return row.at(col) && *row.at(col) == text; };
  if (update.manifest && !holds(2, common::shard::write_manifest_document(*update.manifest))) co_return false;
  if (update.progress && !holds(3, write_progress_document(*update.progress))) co_return false;
  if (update.writer && !holds(4, *update.writer)) co_return false;
  co_return true;
}

RowUpdate row_update(std::string_view db, std::string label, const ShardInfo& current,
                     const ShardInfoUpdate& update) {
  RowUpdate r;
  r.label = std::move(label);
  r.shard_id = current.shard_id;
  r.sql = update_sql(db, update);
  mysql::Params& p = r.params;
  p.reserve(10);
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
    auto why = NUSK_TRY(c.warnings_text());
    NUSK_TRY(c.rollback());
    return make_error(fmt::format(
        "update_shard({:?}): refused a row the database would not store as written, shard_id={}: {}",
        dbg(u.label), u.shard_id, why));
  }
  if (res.affected_rows == 1) {
    NUSK_TRY(c.commit());
  } else {
    NUSK_TRY(c.rollback());
  }
  return res.affected_rows;
}

}  // namespace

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
    if (c.in_transaction())
      if (Status rb = c.rollback(); !rb) return all_fail(rb.error());
    return each_alone();
  };

  std::vector<mysql::Connection::Statement> statements;
  statements.reserve(n);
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
    if (r.affected_rows > 1 || stored_altered(r)) return roll_back_then_alone();
    any = any || r.affected_rows == 1;
  }
  std::vector<Result<uint64_t>> out;
  out.reserve(n);
  if (!any) {
    if (Status rb = c.rollback(); !rb) return all_fail(rb.error());
    for (size_t i = 0; i < n; ++i) out.push_back(uint64_t(0));
    return out;
  }
  Status committed = c.commit();
  if (!committed) {
    if (committed.error().code() != mysql::kCommitOutcomeUnknown) return each_alone();
    // Those that matched may or may not be stored; the others changed nothing.
    for (const mysql::ExecResult& r : *ran)
      out.push_back(r.affected_rows == 1 ? Result<uint64_t>(std::unexpected(committed.error()))
                                         : uint64_t(0));
    return out;
  }
  for (const mysql::ExecResult& r : *ran) out.push_back(r.affected_rows);
  return out;
}

awaitable<Status> settle_update(std::shared_ptr<mysql::Pool> pool, std::string db, std::string label,
                                const ShardInfo& current, const ShardInfoUpdate& update,
                                Result<uint64_t> outcome) {
  if (!outcome && outcome.error().code() == mysql::kCommitOutcomeUnknown && pool) {
    // The caller takes a failure for "nothing changed" and would write its
    // next change against the old sequence number: find out which it was.
    auto applied = co_await update_applied(pool, db, current, update);
    if (!applied)
      co_return std::unexpected(
          Error(fmt::format("update_shard({:?}): {}; its outcome could not be read back, "
                            "reload the shard: {}",
                            dbg(label), outcome.error().message(), applied.error().message()),
                mysql::kCommitOutcomeUnknown));
    if (*applied) co_return Status{};
    co_return std::unexpected(outcome.error().context(
        fmt::format("update_shard({:?}): the COMMIT did not apply the update", dbg(label))));
  }
  if (!outcome) co_return std::unexpected(std::move(outcome).error());
  uint64_t affected = *outcome;
  if (affected == 1) co_return Status{};
  co_return make_error(update_inconsistency(label, current, update, affected));
}

awaitable<Status> remove_shard(PooledConn& conn, std::string db, const ShardInfo& record) {
  NUSK_CO_AWAIT_CHECK(conn.begin());
  NUSK_CO_AWAIT_CHECK(inner_remove_shard("remove_shard", conn, db, record, false));
  NUSK_CO_AWAIT_CHECK(conn.commit());
  co_return Status{};
}

Result<ShardInfo> shard_from_row(std::span<const std::optional<std::string_view>> v,
                                 const rt::TimeRef& time) {
  auto text = [&](size_t i) -> Result<std::string_view> {
    if (!v[i]) return make_error(fmt::format("column {} is NULL", i));
    return *v[i];
  };
  // Every part is read first and the record built from them in one step: a
  // record made empty and filled in would first make statistics of its own
  // and drop them, one allocation thrown away per row.
  int64_t table_id = NUSK_TRY(mysql::to_i64(v[0], 0));
  int64_t index_id = NUSK_TRY(mysql::to_i64(v[1], 1));
  uint64_t shard_id = NUSK_TRY(mysql::to_u64(v[2], 2));
  auto start = NUSK_TRY(text(3));
  auto end = NUSK_TRY(text(4));
  uint64_t epoch = NUSK_TRY(mysql::to_u64(v[5], 5));
  uint64_t seq = NUSK_TRY(mysql::to_u64(v[6], 6));
  auto manifest = common::shard::read_manifest_document(NUSK_TRY(text(7)));
  if (!manifest) return std::unexpected(manifest.error().context("manifest document"));
  auto writer = NUSK_TRY(text(8));
  auto progress = read_progress_document(NUSK_TRY(text(9)));
  if (!progress) return std::unexpected(progress.error().context("progress document"));
  auto bucket = NUSK_TRY(text(10));
  auto prefix = NUSK_TRY(text(11));
  uint64_t size = common::shard::estimated_bytes(manifest->fragments);
  return ShardInfo{.table_id = table_id,
                   .index_id = index_id,
                   .shard_id = shard_id,
                   .range = common::shard::HandleRange::from_bytes(start, end),
                   .epoch = epoch,
                   .seq = seq,
                   .manifest = std::move(*manifest),
                   .writer = std::string(writer),
                   .progress = std::move(*progress),
                   .frag_upload_location = {std::string(bucket), std::string(prefix)},
                   .stats = meta::writer::common::ShardStats::create(size, time)};
}

std::chrono::milliseconds restore_deadline(std::chrono::milliseconds base, uint64_t rows) {
  // One millisecond per row is far above what reading and converting a row
  // takes; the point is only that no table size fails the restore.
  constexpr uint64_t kMaxRows = uint64_t(365) * 24 * 3600 * 1000;
  return base + std::chrono::milliseconds(std::min(rows, kMaxRows));
}

namespace {

// The records of one chunk of rows, or the error of its first unreadable row.
Result<std::vector<ShardInfo>> convert_chunk(const mysql::Connection::RowChunk& rows,
                                             const rt::TimeRef& time) {
  std::vector<ShardInfo> out;
  out.reserve(rows.rows());
  std::vector<std::optional<std::string_view>> v(rows.columns());
  for (size_t i = 0; i < rows.rows(); ++i) {
    if (v.size() != 12) return make_error(fmt::format("restore: {} columns instead of 12", v.size()));
    rows.row(i, v);
    auto s = shard_from_row(v, time);
    if (!s)
      return std::unexpected(s.error().context(
          fmt::format("unreadable shard row shard_id={} table_id={} index_id={}", v[2].value_or("NULL"),
                      v[0].value_or("NULL"), v[1].value_or("NULL"))));
    out.push_back(std::move(*s));
  }
  return out;
}

// Chunks of rows converted on `threads` threads (none: on the caller's, as
// they come) while the connection's thread reads the next ones, and handed
// to `out` in row order as soon as every chunk before them is done. At most
// two chunks per thread are in flight: their room is reused, and the reading
// waits when the conversion falls behind. After the first unreadable row
// nothing more is handed over and the reading is told to stop; so it is
// once `stop` is set (the taker has failed).
class ChunkConversion {
 public:
  using Out = rt::Sender<Result<std::vector<ShardInfo>>>;

  ChunkConversion(rt::TimeRef time, size_t threads, Out out, std::shared_ptr<const std::atomic<bool>> stop)
      : time_(std::move(time)), out_(std::move(out)), stop_(std::move(stop)), spares_(2 * threads) {
    for (size_t i = 0; i < threads; ++i) {
      auto started = thread::Builder().name("nusk-restore").spawn([this] { work(); });
      // Fewer threads than asked still convert everything; none at all
      // leaves the conversion to the reading thread.
      if (started) workers_.push_back(std::move(*started));
    }
    if (workers_.empty()) spares_.clear();
  }
  // Waits for the chunks in flight; `out` goes with the conversion.
  ~ChunkConversion() { stop(); }
  ChunkConversion(const ChunkConversion&) = delete;
  ChunkConversion& operator=(const ChunkConversion&) = delete;

  // On the reading thread: takes the chunk's rows, leaving it empty.
  Status push(mysql::Connection::RowChunk& chunk) {
    if (stop_->load(std::memory_order_relaxed)) return make_error("restore stopped");
    if (workers_.empty()) {
      std::lock_guard lock(mu_);
      done_.emplace_back(convert_chunk(chunk, time_));
      failed_ = !*done_.back();
      hand_over();
      if (failed_) return make_error("conversion failed");
      return {};
    }
    std::unique_lock lock(mu_);
    spare_cv_.wait(lock, [&] { return !spares_.empty() || failed_; });
    if (failed_) return make_error("conversion failed");
    std::swap(chunk, spares_.back());
    jobs_.push_back({first_ + done_.size(), std::move(spares_.back())});
    spares_.pop_back();
    done_.emplace_back();
    lock.unlock();
    job_cv_.notify_one();
    return {};
  }

 private:
  struct Job {
    size_t index;
    mysql::Connection::RowChunk rows;
  };

  void work() {
    for (;;) {
      std::unique_lock lock(mu_);
      job_cv_.wait(lock, [&] { return !jobs_.empty() || closed_; });
      if (jobs_.empty()) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      Result<std::vector<ShardInfo>> got =
          failed_for_taker() ? Result<std::vector<ShardInfo>>() : convert_chunk(job.rows, time_);
      lock.lock();
      failed_ = failed_ || !got;
      done_[job.index - first_] = std::move(got);
      hand_over();
      spares_.push_back(std::move(job.rows));
      lock.unlock();
      spare_cv_.notify_one();
    }
  }

  bool failed_for_taker() const { return stop_->load(std::memory_order_relaxed); }

  // Under mu_: the finished chunks at the front, in order, up to the first
  // unreadable one, which is the last handed over.
  void hand_over() {
    while (!done_.empty() && done_.front()) {
      if (!ended_) {
        ended_ = !*done_.front();
        out_.send(std::move(*done_.front()));
      }
      done_.pop_front();
      ++first_;
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    job_cv_.notify_all();
    for (auto& w : workers_) (void)w.join();
    workers_.clear();
  }

  rt::TimeRef time_;
  Out out_;
  std::shared_ptr<const std::atomic<bool>> stop_;
  std::mutex mu_;
  std::condition_variable job_cv_, spare_cv_;
  std::deque<Job> jobs_;
  std::vector<mysql::Connection::RowChunk> spares_;
  // The chunks not handed over yet, from chunk number `first_` on, in row
  // order; empty while being converted.
  std::deque<std::optional<Result<std::vector<ShardInfo>>>> done_;
  size_t first_ = 0;
  bool closed_ = false;
  bool failed_ = false;
  bool ended_ = false;
  std::vector<thread::JoinHandle> workers_;
};

// Converting threads for `rows` rows: none for a table of a few chunks,
// otherwise up to four, and no more than the process has processors.
size_t conversion_threads(uint64_t rows, size_t chunk_rows) {
  if (rows <= 4 * chunk_rows) return 0;
  return std::clamp<size_t>(rt::available_processors(), 1, 4);
}

}  // namespace

awaitable<Status> restore_chunks(PooledConn& conn, std::string db, rt::TimeRef time, const ShardChunkFn& take,
                                 size_t chunk_rows) {
  NUSK_INFO(kTarget, "Restoring shards from meta table");
  NUSK_CO_AWAIT_TRY(counted, conn.query(fmt::format("SELECT COUNT(*) FROM {}.nusk_shard_meta", db)));
  uint64_t rows = counted.rows.empty() ? 0 : counted.rows[0].u64(0).value_or(0);
  auto [tx, rx] = rt::unbounded_channel<Result<std::vector<ShardInfo>>>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Read on the connection's thread, converted beside it; the converted
  // chunks come back here while the next rows are read. The count was read
  // before this transaction: a guess, not a limit.
  auto body = [sql = restore_sql(db), time = std::move(time), rows, chunk_rows, tx = std::move(tx),
               stop](mysql::Connection& c) mutable -> Status {
    NUSK_TRY(c.begin());
    ChunkConversion conversion(time, conversion_threads(rows, chunk_rows), std::move(tx), stop);
    return c.query_chunks(sql, chunk_rows,
                          [&](mysql::Connection::RowChunk& chunk) { return conversion.push(chunk); });
  };
  // The per-call deadline fits one statement of ordinary size; reading every
  // shard grows with the table, and a fixed deadline would fail every start
  // once the table is large enough.
  auto deadline = restore_deadline(conn.query_timeout(), rows);
  auto ex = co_await boost::asio::this_coro::executor;
  rt::TaskHandle<Status> reading = rt::spawn(ex, conn.blocking_for<Status>(std::move(body), deadline));
  // The chunks come until the reading has ended and every sender is gone;
  // after a failure the rest is only drained.
  Status taken;
  uint64_t count = 0;
  for (;;) {
    std::optional<Result<std::vector<ShardInfo>>> chunk = co_await rx.recv();
    if (!chunk) break;
    if (!taken) continue;
    if (!*chunk) {
      taken = std::unexpected(std::move(*chunk).error());
    } else {
      count += (*chunk)->size();
      taken = co_await take(**chunk);
    }
    if (!taken) stop->store(true, std::memory_order_relaxed);
  }
  rt::JoinResult<Status> read = co_await reading.join();
  // An unreadable row stops the reading: its error is the one to tell.
  if (!taken) co_return taken;
  if (!read) co_return make_error("restore: the reading ended without an outcome: " + read.error().what);
  if (!*read) co_return std::move(*read);
  NUSK_INFO(kTarget, "Restored {} shards from meta table", count);
  co_return Status{};
}

awaitable<Result<std::vector<ShardInfo>>> restore(PooledConn& conn, std::string db, rt::TimeRef time,
                                                  size_t chunk_rows) {
  std::vector<ShardInfo> out;
  ShardChunkFn gather = [&out](std::vector<ShardInfo>& chunk) -> awaitable<Status> {
    std::move(chunk.begin(), chunk.end(), std::back_inserter(out));
    co_return Status{};
  };
  Status st = co_await restore_chunks(conn, std::move(db), std::move(time), gather, chunk_rows);
  if (!st) co_return std::unexpected(std::move(st).error());
  co_return out;
}

}  // namespace nusk::meta::store::shard

// The restore at start: every shard row read back into a record, the rows
// streamed in chunks and converted on a few threads beside the reading.

#include "src/meta/store/restore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <mutex>

#include "platform/base/co_try.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/queue.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/thread/thread.hpp"
#include "src/common/shard/manifest_json.hpp"

namespace nusk::meta::store::shard {

using meta::writer::cdc_mgr::read_progress_document;

std::string restore_sql(std::string_view db) {
  return fmt::format(
      "SELECT table_id,index_id,shard_id,start_key,end_key,epoch,seq,manifest,shard_writer,progress,"
      "frag_upload_bucket,frag_upload_prefix FROM {}.nusk_shard_meta",
      db);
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

namespace {

// A row of the restore statement read by a query of its own.
Result<ShardInfo> record_of(const mysql::Row& row, int64_t table_id, int64_t index_id,
                            const rt::TimeRef& time) {
  if (row.size() != 12) return make_error(fmt::format("read_shard: {} columns instead of 12", row.size()));
  std::vector<std::optional<std::string_view>> v;
  v.reserve(row.size());
  for (size_t i = 0; i < row.size(); ++i) {
    const std::optional<std::string>& c = row.at(i);
    v.push_back(c ? std::optional<std::string_view>(*c) : std::nullopt);
  }
  Result<ShardInfo> s = shard_from_row(v, time);
  if (!s)
    return std::unexpected(
        std::move(s).error().context(fmt::format("unreadable shard row shard_id={} table_id={} index_id={}",
                                                 v[2].value_or("NULL"), table_id, index_id)));
  return s;
}

}  // namespace

awaitable<Result<std::optional<ShardInfo>>> read_one(PooledConn& conn, std::string db, int64_t table_id,
                                                     int64_t index_id, std::string start_key,
                                                     rt::TimeRef time) {
  mysql::Params p;
  p.add("table_id", table_id).add("index_id", index_id).add("start_key", std::move(start_key));
  std::string sql = restore_sql(db) +
                    " WHERE table_id=:table_id and index_id=:index_id and start_key=:start_key "
                    "ORDER BY shard_id DESC LIMIT 1";
  NUSK_CO_AWAIT_TRY(res, conn.exec(std::move(sql), std::move(p)));
  if (res.rows.empty()) co_return std::optional<ShardInfo>{};
  Result<ShardInfo> s = record_of(res.rows.front(), table_id, index_id, time);
  if (!s) co_return std::unexpected(std::move(s).error());
  co_return std::optional<ShardInfo>(std::move(*s));
}

awaitable<Result<std::vector<ShardInfo>>> read_index_rows(PooledConn& conn, std::string db, int64_t table_id,
                                                          int64_t index_id, rt::TimeRef time) {
  mysql::Params p;
  p.add("table_id", table_id).add("index_id", index_id);
  std::string sql =
      restore_sql(db) + " WHERE table_id=:table_id and index_id=:index_id ORDER BY start_key, shard_id";
  NUSK_CO_AWAIT_TRY(res, conn.exec(std::move(sql), std::move(p)));
  std::vector<ShardInfo> out;
  out.reserve(res.rows.size());
  for (const mysql::Row& row : res.rows) {
    Result<ShardInfo> s = record_of(row, table_id, index_id, time);
    if (!s) co_return std::unexpected(std::move(s).error());
    out.push_back(std::move(*s));
  }
  co_return out;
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

// Chunks of `chunk_rows` rows converted on up to `threads` threads while the
// connection's thread reads the next ones, and handed to `out` in row order
// as soon as every chunk before them is done. The threads start with the
// first full chunk; a table that fits in one chunk is converted on the
// reading thread and starts none. At most two chunks per thread are in
// flight: their room is reused, and the reading waits when the conversion
// falls behind. After the first unreadable row nothing more is handed over
// and the reading is told to stop; so it is once `stop` is set (the taker
// has failed).
class ChunkConversion {
 public:
  using Out = rt::Sender<Result<std::vector<ShardInfo>>>;

  ChunkConversion(rt::TimeRef time, size_t threads, size_t chunk_rows, Out out,
                  std::shared_ptr<const std::atomic<bool>> stop)
      : time_(std::move(time)),
        out_(std::move(out)),
        stop_(std::move(stop)),
        threads_(threads),
        chunk_rows_(chunk_rows) {}
  // Waits for the chunks in flight; `out` goes with the conversion.
  ~ChunkConversion() { stop(); }
  ChunkConversion(const ChunkConversion&) = delete;
  ChunkConversion& operator=(const ChunkConversion&) = delete;

  // On the reading thread: takes the chunk's rows, leaving it empty.
  Status push(mysql::Connection::RowChunk& chunk) {
    if (stop_->load(std::memory_order_relaxed)) return make_error("restore stopped");
    if (threads_ > 0 && chunk.rows() >= chunk_rows_) start_threads();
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

  // Once, on the reading thread, before any chunk goes to a thread. Fewer
  // threads than asked still convert everything; none at all leaves the
  // conversion to the reading thread.
  void start_threads() {
    const size_t n = std::exchange(threads_, 0);
    for (size_t i = 0; i < n; ++i) {
      auto started = thread::Builder().name("nusk-restore").spawn([this] { work(); });
      if (started) workers_.push_back(std::move(*started));
    }
    std::lock_guard lock(mu_);
    spares_.resize(2 * workers_.size());
  }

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
  // Read and written on the reading thread only.
  size_t threads_;
  const size_t chunk_rows_;
  std::vector<thread::JoinHandle> workers_;
};

// Converting threads: up to four, and no more than the process has
// processors.
size_t conversion_threads() { return std::clamp<size_t>(rt::available_processors(), 1, 4); }

}  // namespace

awaitable<Status> restore_chunks(PooledConn& conn, std::string db, rt::TimeRef time, const ShardChunkFn& take,
                                 size_t chunk_rows) {
  NUSK_INFO(kTarget, "Restoring shards from meta table");
  auto [tx, rx] = rt::unbounded_channel<Result<std::vector<ShardInfo>>>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto rows_read = std::make_shared<std::atomic<uint64_t>>(0);
  // Read on the connection's thread, converted beside it; the converted
  // chunks come back here while the next rows are read.
  auto body = [sql = restore_sql(db), time = std::move(time), chunk_rows, tx = std::move(tx), stop,
               rows_read](mysql::Connection& c) mutable -> Status {
    NUSK_TRY(c.begin());
    ChunkConversion conversion(time, conversion_threads(), std::max<size_t>(chunk_rows, 1), std::move(tx),
                               stop);
    return c.query_chunks(
        sql, chunk_rows, [&](mysql::Connection::RowChunk& chunk) { return conversion.push(chunk); },
        rows_read.get());
  };
  // The per-call deadline fits one statement of ordinary size; reading every
  // shard grows with the table, and a fixed deadline would fail every start
  // once the table is large enough, or the link slow enough. So the reading
  // is given up only once a deadline passes without a row arriving: a slow
  // but steady link reads the whole table, however long that takes.
  mysql::StallPolicy stall;
  stall.count = rows_read;
  stall.idle = conn.query_timeout();
  auto ex = co_await boost::asio::this_coro::executor;
  rt::TaskHandle<Status> reading =
      rt::spawn(ex, conn.blocking_while_progressing<Status>(std::move(body), std::move(stall)));
  // The chunks come until the reading has ended and every sender is gone;
  // after a failure the rest is only drained.
  Status taken;
  uint64_t count = 0;
  // The reading runs on `conn`, which its caller owns: it must have ended
  // before this returns, also when the caller's wait is cancelled (a stop
  // during the start), or its end would touch a connection that is gone.
  std::exception_ptr cancelled;
  try {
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
  } catch (...) {
    cancelled = std::current_exception();
    stop->store(true, std::memory_order_relaxed);
  }
  // A cancelled coroutine throws at its next wait unless told otherwise, and
  // the cancel may also come after the last chunk: the join below must never
  // throw, whenever the cancel came.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  auto join = [&reading]() -> awaitable<rt::JoinResult<Status>> { co_return co_await reading.join(); };
  rt::JoinResult<Status> read = co_await boost::asio::co_spawn(
      ex, join,
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  if (cancelled) std::rethrow_exception(cancelled);
  // An unreadable row stops the reading: its error is the one to tell.
  if (!taken) co_return taken;
  if (!read) co_return make_error("restore: the reading ended without an outcome: " + read.error().what);
  if (!*read) co_return std::move(*read);
  NUSK_INFO(kTarget, "Restored {} shards from meta table", count);
  co_return Status{};
}

awaitable<Result<std::vector<ShardInfo>>> restore(PooledConn& conn, std::string db, rt::TimeRef time,
                                                  size_t chunk_rows) {
  // The chunks are kept as they come and joined once at the end: a record
  // is large, and a vector grown chunk by chunk moves each several times.
  std::vector<std::vector<ShardInfo>> chunks;
  size_t total = 0;
  ShardChunkFn gather = [&](std::vector<ShardInfo>& chunk) -> awaitable<Status> {
    total += chunk.size();
    chunks.push_back(std::move(chunk));
    co_return Status{};
  };
  Status st = co_await restore_chunks(conn, std::move(db), std::move(time), gather, chunk_rows);
  if (!st) co_return std::unexpected(std::move(st).error());
  if (chunks.size() == 1) co_return std::move(chunks.front());
  std::vector<ShardInfo> out;
  out.reserve(total);
  for (auto& c : chunks) {
    std::move(c.begin(), c.end(), std::back_inserter(out));
    std::vector<ShardInfo>().swap(c);
  }
  co_return out;
}

}  // namespace nusk::meta::store::shard

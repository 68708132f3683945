#pragma once
// One blocking connection over MariaDB Connector/C. Every call blocks its
// thread; the pool runs them on its own threads, never on an io thread.
// Not thread-safe except cancel(), which may be called from any thread while
// another thread is inside a call.

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/mysql/error_codes.hpp"
#include "platform/mysql/options.hpp"
#include "platform/mysql/value.hpp"

struct st_mysql;
struct st_mysql_stmt;

namespace nusk::mysql {

class Connection {
 public:
  // Opens a connection with found-rows and multi-statement support.
  static Result<std::unique_ptr<Connection>> open(const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A plain text query, which may hold several statements; one result per
  // statement. The first failing statement ends the call with its error.
  Result<std::vector<ExecResult>> query_all(std::string_view sql);
  // A plain text query; the result of its first statement (the others are
  // read and checked).
  Result<ExecResult> query(std::string_view sql);
  // A plain text query of one statement whose rows are handed to `fn` one by
  // one, straight from the connector's buffers (NULL as no value); `fn` may
  // stop the reading with an error.
  using RowFn = std::function<Status(std::span<const std::optional<std::string_view>>)>;
  Status query_each(std::string_view sql, const RowFn& fn);

  // Rows copied out of the connector's buffers, to be read on another thread
  // while the next rows stream in.
  class RowChunk {
   public:
    size_t rows() const { return columns_ ? values_.size() / columns_ : 0; }
    unsigned columns() const { return columns_; }
    // The values of row `i` (NULL as no value) into `out`, which holds
    // columns() values; the views live as long as the chunk's rows.
    void row(size_t i, std::span<std::optional<std::string_view>> out) const;
    // No rows, `columns` values a row; the room stays for the next rows.
    void reset(unsigned columns);
    void add(const char* const* row, const unsigned long* lengths);

   private:
    static constexpr size_t kNull = ~size_t{0};
    std::string bytes_;
    // (offset into bytes_, length or kNull) per value, row after row.
    std::vector<std::pair<size_t, size_t>> values_;
    unsigned columns_ = 0;
  };
  using ChunkFn = std::function<Status(RowChunk&)>;
  // A plain text query of one statement whose rows stream from the server
  // (they are not stored whole first) and reach `fn` in chunks of up to
  // `chunk_rows` rows. `fn` may keep a chunk by swapping it with an empty
  // one of its own, whose room is then reused; it may stop the reading with
  // an error, and the rows left are then read and dropped. Each row is
  // counted in `arrived` (when given) as it comes off the connection, before
  // its chunk is full: a caller's deadline sees the reading move row by row.
  Status query_chunks(std::string_view sql, size_t chunk_rows, const ChunkFn& fn,
                      std::atomic<uint64_t>* arrived = nullptr);
  // A prepared statement with ":name" parameters bound on the server; the
  // statement is prepared once per connection and cached.
  Result<ExecResult> exec(std::string_view sql, const Params& params);
  // One prepared statement executed once per parameter set, in order; the
  // first failure ends the batch. An empty batch only prepares.
  Status exec_batch(std::string_view sql, std::span<const Params> sets);

  // The warnings of the last statement, as "Level Code: Message; ...".
  Result<std::string> warnings_text();
  // What the socket shows of the server while the connection is idle,
  // without a round trip and without blocking: nothing to read (Quiet), the
  // server's end closed or the socket failed (Closed: a restart, its
  // wait_timeout), or bytes that no statement asked for (Unread: a notice
  // the server sent before closing, or a TLS record; only a round trip can
  // tell whether the connection is still usable).
  enum class Idle { Quiet, Closed, Unread };
  Idle idle_state() const;

  // A round trip to the server; fails (and marks the connection broken) when
  // the server has lost the connection.
  Status ping();

  Status begin();
  // Opens a transaction and runs the statements in the same round trip,
  // each with its ":name" parameters written into the text as literals
  // (render_named): one result per statement, in order. A failing statement
  // ends the call with its error and leaves the transaction open (roll it
  // back); the statements after it are not run.
  struct Statement {
    std::string_view sql;
    const Params* params;
  };
  Result<std::vector<ExecResult>> begin_and_run(std::span<const Statement> statements);
  // Fails with Errc::commit_outcome_unknown when the connection broke during it.
  Status commit();
  Status rollback();
  bool in_transaction() const { return in_txn_; }

  // How many times the connection sent something whose effect a lost link
  // leaves unknown: a COMMIT, or a statement outside a transaction (which
  // commits on its own). A call that did not move it and was cut off
  // committed nothing. May be read from any thread.
  uint64_t uncertain_sends() const { return uncertain_sends_.load(std::memory_order_acquire); }

  // Aborts a call in progress on another thread; the connection is unusable
  // afterwards.
  void cancel();
  // Whether the connection must be discarded: it was cancelled, or a client
  // error (lost link, protocol error) occurred on it.
  bool broken() const { return broken_; }

 private:
  struct Stmt;
  explicit Connection(st_mysql* m);
  Error error_from_conn(std::string_view what);
  Error error_from_stmt(st_mysql_stmt* s, std::string_view what);
  Result<Stmt*> prepare(std::string_view sql);
  Result<ExecResult> run(Stmt& st, const Params& params, bool want_rows);
  // Reads the results of the text query just sent, appending one per
  // statement; the first failing statement ends the reading with its error.
  Status read_results(std::vector<ExecResult>& out);
  // Before every statement sent on its own: one outside a transaction
  // commits by itself.
  void before_statement() {
    if (!in_txn_) uncertain_sends_.fetch_add(1, std::memory_order_acq_rel);
  }

  st_mysql* m_;
  bool in_txn_ = false;
  std::atomic<bool> broken_{false};
  std::atomic<uint64_t> uncertain_sends_{0};
  // Prepared statements by text, least recently used at the back.
  std::list<std::unique_ptr<Stmt>> lru_;
  std::unordered_map<std::string, std::list<std::unique_ptr<Stmt>>::iterator> stmts_;
};

}  // namespace nusk::mysql

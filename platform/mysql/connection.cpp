/*
 * Runs SQL on one MySQL connection through the MariaDB connector, either as plain text or as
 * cached prepared statements with named parameters. open() sets up the link and hands out a
 * Connection that owns it; the text paths then send a query and read its results, while exec() and
 * exec_batch() go through prepare() and run(). Failures are turned into an Error by two helpers,
 * which also set broken_ when the link can no longer be relied on. Transactions keep in_txn_
 * beside that flag, and commit() reads broken_ to tell a refused COMMIT from one whose outcome is
 * unknown. A result must be read to its end before the next command goes out.
 */
#include "platform/mysql/connection.hpp"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysql.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace nusk::mysql {
namespace {

// Preparing a 65th distinct text closes the statement that has gone unused longest.
constexpr size_t kStmtCacheSize = 64;

// mysql_library_init is not thread-safe, so the first connections opened in parallel must not run
// it twice.
void library_init() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Client-side error numbers (CR_*) leave the connection in an unknown state.
bool is_client_error(unsigned code) { return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR; }

}  // namespace

struct Connection::Stmt {
  // The text as the caller gave it, with its named parameters; eviction needs it to find the map
  // entry.
  std::string text;
  MYSQL_STMT* stmt = nullptr;
  // Parameter names in the order of the placeholders; bind_params fills slot i from names[i].
  std::vector<std::string> names;
  ~Stmt() {
    if (stmt) mysql_stmt_close(stmt);
  }
};

Connection::Connection(MYSQL* m) : m_(m) {}

Connection::~Connection() {
  // Closing a statement sends a message to the server, so the cache has to go while m_ is still
  // open.
  lru_.clear();
  stmts_.clear();
  mysql_close(m_);
}

// No Connection owns the handle until the last line, so each failing path after mysql_init closes
// it itself.
Result<std::unique_ptr<Connection>> Connection::open(const Options& o) {
  library_init();
  MYSQL* m = mysql_init(nullptr);
  if (!m) return make_error("mysql: out of memory");
  // The connector reads these options through a pointer to unsigned int and takes them as whole
  // seconds.
  unsigned int ct = static_cast<unsigned>(o.connect_timeout.count());
  unsigned int rt = static_cast<unsigned>(o.read_timeout.count());
  unsigned int wt = static_cast<unsigned>(o.write_timeout.count());
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &ct);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &rt);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &wt);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Always TCP: the connector would take "localhost" for its local socket.
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_options(m, MYSQL_OPT_PROTOCOL, &tcp);
  // Refuses LOAD DATA LOCAL, by which a server's answer can ask the client to send one of its own
  // files.
  unsigned int no_local_infile = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);
  if (o.compress) mysql_options(m, MYSQL_OPT_COMPRESS, nullptr);
  if (o.tls) {
    my_bool on = 1;
    mysql_options(m, MYSQL_OPT_SSL_CA, o.tls->ca_path.c_str());
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &on);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
  }
  // FOUND_ROWS makes affected rows count matches: an UPDATE that sets a value the row already has
  // reports 1, not 0. MULTI_STATEMENTS is what lets begin_and_run() send several statements in one
  // text.
  unsigned long flags = CLIENT_FOUND_ROWS | CLIENT_MULTI_STATEMENTS | CLIENT_MULTI_RESULTS;
  if (!mysql_real_connect(m, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                          o.database.empty() ? nullptr : o.database.c_str(), o.port, nullptr, flags)) {
    // The connector's text names user and host, never the password.
    Error e(fmt::format("ERROR {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)),
            mysql_errno(m));
    // Closed only after the Error is built, because the error text lives inside the handle.
    mysql_close(m);
    return std::unexpected(std::move(e).context(fmt::format("failed to connect to {}", o.redacted())));
  }
  // No cipher means the link is in plain text, which counts as a failure once TLS was asked for.
  if (o.tls && !mysql_get_ssl_cipher(m)) {
    mysql_close(m);
    return make_error(fmt::format("failed to connect to {}: TLS was not established", o.redacted()));
  }
  // Values go in as bytes (parameters bound as binary strings, literals in
  // hexadecimal) and must come out as the same bytes: without this the
  // server converts every text it sends from its column's character set to
  // the connection's, and a column in latin1 (a table created under a
  // server's latin1 default) would hand back UTF-8 written into it as
  // mojibake.
  static constexpr std::string_view kResultsAsStored = "SET character_set_results = binary";
  if (mysql_real_query(m, kResultsAsStored.data(), kResultsAsStored.size()) != 0) {
    Error e(fmt::format("ERROR {} ({}): {}", mysql_errno(m), mysql_sqlstate(m), mysql_error(m)),
            mysql_errno(m));
    mysql_close(m);
    return std::unexpected(
        std::move(e).context(fmt::format("failed to set up the connection to {}", o.redacted())));
  }
  // The connector writes a statement larger than its buffer in several
  // pieces; with Nagle's algorithm the last one waits for the server's
  // delayed acknowledgement of the first (some 40 ms on Linux).
  int one = 1;
  // The result is not checked: without the option statements still work, only large ones may be
  // slower.
  setsockopt(static_cast<int>(mysql_get_socket(m)), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<Connection>(new Connection(m));
}

// Decides whether the connection stays usable. A server error such as 1062 (duplicate key) leaves
// broken_ alone; a client error such as 2013 (connection lost) sets it, and so does code 0, a
// failure that left no error number.
Error Connection::error_from_conn(std::string_view what) {
  unsigned code = mysql_errno(m_);
  if (code == 0 || is_client_error(code)) broken_ = true;
  (void)what;
  return Error(fmt::format("ERROR {} ({}): {}", code, mysql_sqlstate(m_), mysql_error(m_)),
               ErrCode(kErrors, code));
}

// Same rule as error_from_conn(), but a statement handle keeps its own error number and text, so
// those are read here.
Error Connection::error_from_stmt(MYSQL_STMT* s, std::string_view what) {
  unsigned code = mysql_stmt_errno(s);
  if (code == 0 || is_client_error(code)) broken_ = true;
  (void)what;
  return Error(fmt::format("ERROR {} ({}): {}", code, mysql_stmt_sqlstate(s), mysql_stmt_error(s)),
               ErrCode(kErrors, code));
}

void Connection::cancel() {
  // Set before the link is cut, so the connection already counts as broken when calls on it begin
  // to fail.
  broken_ = true;
  mariadb_cancel(m_);
}

// Appends one ExecResult per result until the server has no more. On an error, what was read
// before it stays in `out`; begin_and_run() relies on that to see how far the text got.
Status Connection::read_results(std::vector<ExecResult>& out) {
  for (;;) {
    ExecResult r;
    MYSQL_RES* res = mysql_store_result(m_);
    if (res) {
      unsigned nf = mysql_num_fields(res);
      r.rows.reserve(mysql_num_rows(res));
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // The lengths are needed because a value may contain zero bytes; a null row[i] is SQL NULL
        // and stays an empty optional, unlike an empty string.
        unsigned long* lens = mysql_fetch_lengths(res);
        std::vector<std::optional<std::string>> vals(nf);
        for (unsigned i = 0; i < nf; ++i)
          if (row[i]) vals[i].emplace(row[i], lens[i]);
        r.rows.emplace_back(std::move(vals));
      }
      // Read before the result is freed, so that freeing cannot disturb the error.
      bool failed = mysql_errno(m_) != 0;
      mysql_free_result(res);
      if (failed) return std::unexpected(error_from_conn("fetch"));
    } else if (mysql_field_count(m_) != 0) {
      // Columns were announced but no result came, so storing failed; with no columns the
      // statement simply returns no rows.
      return std::unexpected(error_from_conn("store result"));
    } else {
      my_ulonglong n = mysql_affected_rows(m_);
      // The connector reports "no count" as -1, which as an unsigned number would look like a huge
      // row count.
      r.affected_rows = n == static_cast<my_ulonglong>(-1) ? 0 : n;
      r.last_insert_id = mysql_insert_id(m_);
    }
    r.warnings = mysql_warning_count(m_);
    out.push_back(std::move(r));
    // -1 means no further result, 0 that another one is ready, and a positive value that the next
    // statement failed.
    int next = mysql_next_result(m_);
    if (next == -1) return {};
    if (next > 0) return std::unexpected(error_from_conn("next result"));
  }
}

// Fails as a whole: if the third of three statements fails, the results of the first two are
// dropped although the server ran them.
Result<std::vector<ExecResult>> Connection::query_all(std::string_view sql) {
  std::vector<ExecResult> out;
  before_statement();
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return std::unexpected(error_from_conn("query"));
  NUSK_TRY(read_results(out));
  return out;
}

// Stores the whole result before the first call of `fn`, so stopping early leaves no rows unread.
// The views point into that result and are good only during the call. Only one result is read, so
// `sql` must be a single statement.
Status Connection::query_each(std::string_view sql, const RowFn& fn) {
  before_statement();
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return std::unexpected(error_from_conn("query"));
  MYSQL_RES* res = mysql_store_result(m_);
  if (!res) {
    if (mysql_field_count(m_) != 0) return std::unexpected(error_from_conn("store result"));
    return {};
  }
  unsigned nf = mysql_num_fields(res);
  // Reused for each row, hence the reset for NULL below: otherwise a column would keep the
  // previous row's value.
  std::vector<std::optional<std::string_view>> vals(nf);
  Status st;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lens = mysql_fetch_lengths(res);
    for (unsigned i = 0; i < nf; ++i) {
      if (row[i]) {
        vals[i].emplace(row[i], lens[i]);
      } else {
        vals[i].reset();
      }
    }
    st = fn(vals);
    if (!st) break;
  }
  mysql_free_result(res);
  return st;
}

void Connection::RowChunk::reset(unsigned columns) {
  // Clearing keeps the capacity, so later chunks of similar size need no new memory.
  bytes_.clear();
  values_.clear();
  columns_ = columns;
}

// Keeps offsets instead of pointers, since bytes_ may move as it grows. The row ("ab", NULL, "c")
// added to an empty chunk gives (0, 2), (0, kNull), (2, 1) over the bytes "abc".
void Connection::RowChunk::add(const char* const* row, const unsigned long* lengths) {
  for (unsigned i = 0; i < columns_; ++i) {
    if (!row[i]) {
      values_.emplace_back(0, kNull);
      continue;
    }
    values_.emplace_back(bytes_.size(), lengths[i]);
    bytes_.append(row[i], lengths[i]);
  }
}

void Connection::RowChunk::row(size_t i, std::span<std::optional<std::string_view>> out) const {
  // Values lie row after row: with 3 columns, row 2 starts at index 6. `i` is not checked, `out`
  // needs room for columns_ entries, and the views last until the next add() or reset().
  const auto* v = values_.data() + i * columns_;
  for (unsigned c = 0; c < columns_; ++c) {
    if (v[c].second == kNull) {
      out[c].reset();
    } else {
      out[c].emplace(bytes_.data() + v[c].first, v[c].second);
    }
  }
}

// Streams the result instead of storing it, so memory is bounded by the chunk. With chunk_rows 100
// and 250 rows, `fn` gets 100, 100 and 50. The connection is busy until the end, so `fn` must not
// run statements on it.
Status Connection::query_chunks(std::string_view sql, size_t chunk_rows, const ChunkFn& fn,
                                std::atomic<uint64_t>* arrived) {
  before_statement();
  if (mysql_real_query(m_, sql.data(), sql.size()) != 0) return std::unexpected(error_from_conn("query"));
  MYSQL_RES* res = mysql_use_result(m_);
  if (!res) {
    if (mysql_field_count(m_) != 0) return std::unexpected(error_from_conn("use result"));
    return {};
  }
  const unsigned nf = mysql_num_fields(res);
  RowChunk chunk;
  chunk.reset(nf);
  Status st;
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    chunk.add(row, mysql_fetch_lengths(res));
    // Counted on arrival, before the chunk is handed over, so the count can run ahead of the rows
    // `fn` has seen.
    if (arrived) arrived->fetch_add(1, std::memory_order_release);
    // A chunk_rows of 0 is taken as 1.
    if (chunk.rows() < std::max<size_t>(chunk_rows, 1)) continue;
    st = fn(chunk);
    // The chunk is emptied for reuse, so `fn` may not keep views into it after returning.
    chunk.reset(nf);
    if (!st) break;
  }
  // The end of the rows and a failed read look alike but for the error.
  if (st && mysql_errno(m_) != 0) st = std::unexpected(error_from_conn("fetch row"));
  // The last, partly filled chunk. After a failed read its rows are not delivered, though earlier
  // full chunks already were.
  if (st && chunk.rows() > 0) st = fn(chunk);
  // Freeing a streamed result reads and discards the rows still to come, so stopping early leaves
  // the link in step but still costs their transfer.
  mysql_free_result(res);
  return st;
}

// Runs the whole text but returns the first result only; an error in a later statement still fails
// the call.
Result<ExecResult> Connection::query(std::string_view sql) {
  auto all = NUSK_TRY(query_all(sql));
  if (all.empty()) return ExecResult{};
  return std::move(all.front());
}

// The returned pointer belongs to the cache and holds until the statement is evicted, which only a
// later prepare() can do.
Result<Connection::Stmt*> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  if (auto it = stmts_.find(key); it != stmts_.end()) {
    // Moves the entry to the front as the most recently used; splice leaves the iterators kept in
    // stmts_ valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->get();
  }
  NamedStatement named = parse_named(sql);
  auto st = std::make_unique<Stmt>();
  st->text = key;
  st->names = std::move(named.names);
  st->stmt = mysql_stmt_init(m_);
  if (!st->stmt) return std::unexpected(error_from_conn("stmt init"));
  // A statement that fails here never enters the cache; `st` closes its handle on return, after
  // the error has been read.
  if (mysql_stmt_prepare(st->stmt, named.sql.data(), named.sql.size()) != 0)
    return std::unexpected(error_from_stmt(st->stmt, "prepare"));
  // Makes mysql_stmt_store_result work out the longest value of each column, from which
  // ResultBinds sizes its buffers.
  my_bool update_max = 1;
  mysql_stmt_attr_set(st->stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
  if (lru_.size() >= kStmtCacheSize) {
    // The map entry goes first, because its key is read from the list element that pop_back
    // destroys.
    stmts_.erase(lru_.back()->text);
    lru_.pop_back();
  }
  lru_.push_front(std::move(st));
  stmts_.emplace(key, lru_.begin());
  return lru_.front().get();
}

namespace {

// The input buffers of one execution; they point into the values of the
// Params they were bound from, which must outlive them.
struct ParamBinds {
  std::vector<MYSQL_BIND> binds;
  // The binds hold pointers into this vector, so it must not be resized once they are filled.
  std::vector<unsigned long> lengths;
};

// Binds the statement's parameters `names` to their values in `params`;
// the first name without a value, or none when every one has one.
const std::string* bind_params(const std::vector<std::string>& names, const Params& params, ParamBinds& in) {
  const auto& items = params.items();
  // Name lookup: linear for the usual handful, hashed for the large inserts.
  std::unordered_map<std::string_view, const Value*> index;
  // With duplicate names both ways pick the first: emplace does not replace an entry, and the
  // linear search stops at its first match.
  if (items.size() > 16) {
    index.reserve(items.size());
    for (const auto& [k, v] : items) index.emplace(k, &v);
  }
  auto find = [&](const std::string& name) -> const Value* {
    if (!index.empty()) {
      auto it = index.find(name);
      return it == index.end() ? nullptr : it->second;
    }
    for (const auto& [k, v] : items)
      if (k == name) return &v;
    return nullptr;
  };
  in.binds.assign(names.size(), MYSQL_BIND{});
  in.lengths.assign(names.size(), 0);
  for (size_t i = 0; i < names.size(); ++i) {
    const Value* v = find(names[i]);
    // Points into `names`, so it lives as long as the statement those came from.
    if (!v) return &names[i];
    MYSQL_BIND& b = in.binds[i];
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<int64_t*>(&x);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<uint64_t*>(&x);
            // Without this, 18446744073709551615 would reach the server as -1.
            b.is_unsigned = 1;
          } else if constexpr (std::is_same_v<T, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(&x);
          } else {
            // Sent as binary, so the server does not convert the bytes from the connection's
            // character set.
            b.buffer_type = MYSQL_TYPE_BLOB;
            b.buffer = const_cast<char*>(x.data());
            in.lengths[i] = x.size();
            b.buffer_length = x.size();
            b.length = &in.lengths[i];
          }
        },
        *v);
  }
  return nullptr;
}

// The answer of an execution that returned no rows.
ExecResult write_result(MYSQL_STMT* s, MYSQL* m) {
  ExecResult r;
  my_ulonglong n = mysql_stmt_affected_rows(s);
  r.affected_rows = n == static_cast<my_ulonglong>(-1) ? 0 : n;
  r.last_insert_id = mysql_stmt_insert_id(s);
  // Taken from the connection, as the statement handle offers no warning count.
  r.warnings = mysql_warning_count(m);
  return r;
}

// The output buffers of a stored result of `columns` columns, each column
// as text, sized by the longest value the result holds (at least 64 bytes).
struct ResultBinds {
  std::vector<MYSQL_BIND> binds;
  std::vector<std::string> bufs;
  std::vector<unsigned long> lens;
  // One my_bool per column, whose address the connector writes through.
  std::vector<my_bool> nulls;

  // Must come after mysql_stmt_store_result, which fills in max_length. The binds point into the
  // other vectors, so a copy of this object would still write to the original's buffers.
  ResultBinds(MYSQL_STMT* s, unsigned columns)
      : binds(columns), bufs(columns), lens(columns), nulls(columns) {
    MYSQL_RES* meta = mysql_stmt_result_metadata(s);
    MYSQL_FIELD* fields = meta ? mysql_fetch_fields(meta) : nullptr;
    for (unsigned i = 0; i < columns; ++i) {
      // A longest value of 10 bytes gets a 64-byte buffer, one of 300 bytes gets 300.
      size_t cap = fields ? std::max<size_t>(fields[i].max_length, 64) : 64;
      bufs[i].resize(cap);
      binds[i] = MYSQL_BIND{};
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = bufs[i].data();
      binds[i].buffer_length = cap;
      binds[i].length = &lens[i];
      binds[i].is_null = &nulls[i];
    }
    if (meta) mysql_free_result(meta);
  }
};

// Fetches the stored rows through `out`, into `rows` when `want_rows`; the
// step that failed ("fetch", "fetch column"), or none.
const char* fetch_rows(MYSQL_STMT* s, ResultBinds& out, bool want_rows, std::vector<Row>& rows) {
  const size_t columns = out.binds.size();
  if (want_rows) rows.reserve(mysql_stmt_num_rows(s));
  for (;;) {
    // A truncated value is also reported by a code of its own; it passes both checks below and is
    // handled per column by comparing lengths.
    int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) return nullptr;
    if (rc == 1) return "fetch";
    if (!want_rows) continue;
    std::vector<std::optional<std::string>> vals(columns);
    for (unsigned i = 0; i < columns; ++i) {
      if (out.nulls[i]) continue;
      if (out.lens[i] <= out.bufs[i].size()) {
        vals[i].emplace(out.bufs[i].data(), out.lens[i]);
        continue;
      }
      // Longer than announced: fetch the column whole.
      std::string big(out.lens[i], '\0');
      // Reads the same column of the current row again, from offset 0, into a buffer of its full
      // length.
      MYSQL_BIND b{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = big.data();
      b.buffer_length = big.size();
      unsigned long l = 0;
      b.length = &l;
      if (mysql_stmt_fetch_column(s, &b, i, 0) != 0) return "fetch column";
      vals[i].emplace(std::move(big));
    }
    rows.emplace_back(std::move(vals));
  }
}

}  // namespace

// Binds, executes and collects one execution. A parameter without a value is found before anything
// is sent, so that error leaves the connection usable.
Result<ExecResult> Connection::run(Stmt& st, const Params& params, bool want_rows) {
  ParamBinds in;
  if (const std::string* missing = bind_params(st.names, params, in))
    return make_error(fmt::format("statement parameter :{} has no value", *missing));
  MYSQL_STMT* s = st.stmt;
  if (!in.binds.empty() && mysql_stmt_bind_param(s, in.binds.data()) != 0)
    return std::unexpected(error_from_stmt(s, "bind"));
  before_statement();
  if (mysql_stmt_execute(s) != 0) return std::unexpected(error_from_stmt(s, "execute"));
  const unsigned columns = mysql_stmt_field_count(s);
  if (columns == 0) return write_result(s, m_);
  // Brings the whole result to the client, which frees the link for other commands and makes the
  // column lengths known.
  if (mysql_stmt_store_result(s) != 0) return std::unexpected(error_from_stmt(s, "store result"));
  ResultBinds out(s, columns);
  ExecResult r;
  const char* failed = mysql_stmt_bind_result(s, out.binds.data()) != 0
                           ? "bind result"
                           : fetch_rows(s, out, want_rows, r.rows);
  // The error is taken before the stored result is freed, which may reset
  // the statement's error.
  std::optional<Error> e;
  if (failed) e = error_from_stmt(s, failed);
  mysql_stmt_free_result(s);
  if (e) return std::unexpected(std::move(*e));
  return r;
}

Result<ExecResult> Connection::exec(std::string_view sql, const Params& params) {
  Stmt* st = NUSK_TRY(prepare(sql));
  return run(*st, params, true);
}

// Prepares once and executes per set; `st` stays valid because run() prepares nothing. It stops at
// the first failure, and outside a transaction the sets before it may already be committed.
Status Connection::exec_batch(std::string_view sql, std::span<const Params> sets) {
  Stmt* st = NUSK_TRY(prepare(sql));
  for (const auto& p : sets) NUSK_TRY(run(*st, p, false));
  return {};
}

// The server keeps warnings for the latest statement only, so call this before running another.
// Entries read like "Warning 1265: Data truncated for column 'a' at row 1", joined by "; ";
// without warnings the text is empty.
Result<std::string> Connection::warnings_text() {
  auto shown = NUSK_TRY(query("SHOW WARNINGS"));
  std::string out;
  for (const auto& row : shown.rows) {
    if (!out.empty()) out += "; ";
    out += fmt::format("{} {}: {}", row.at(0).value_or(""), row.at(1).value_or(""), row.at(2).value_or(""));
  }
  return out;
}

// Checks the socket without a round trip, for a connection with no statement under way. Peeking
// leaves the byte in place; waiting data means something nobody asked for has arrived, and a read
// of 0 means the peer has closed.
Connection::Idle Connection::idle_state() const {
  auto fd = mysql_get_socket(m_);
  if (fd == MARIADB_INVALID_SOCKET) return Idle::Closed;
  char byte;
  ssize_t n = ::recv(static_cast<int>(fd), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Idle::Unread;
  if (n == 0) return Idle::Closed;
  // Nothing to read is the healthy case; an interrupted call proves nothing wrong and counts as
  // quiet too.
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Idle::Quiet : Idle::Closed;
}

Status Connection::ping() {
  if (mysql_ping(m_) != 0) return std::unexpected(error_from_conn("ping"));
  return {};
}

Status Connection::begin() {
  // Sent apart from the statement paths: opening a transaction commits
  // nothing, and a call cut off inside one leaves nothing behind.
  static constexpr std::string_view kBegin = "START TRANSACTION";
  if (mysql_real_query(m_, kBegin.data(), kBegin.size()) != 0)
    return std::unexpected(error_from_conn("query"));
  std::vector<ExecResult> out;
  NUSK_TRY(read_results(out));
  // Set only after the server has confirmed the start.
  in_txn_ = true;
  return {};
}

// Saves round trips by sending the start and the statements as one text: "A;" and "B" become
// "START TRANSACTION;\nA;\nB". On a server error in a later statement the transaction stays open,
// and the caller has to roll it back.
Result<std::vector<ExecResult>> Connection::begin_and_run(std::span<const Statement> statements) {
  std::string text = "START TRANSACTION";
  for (const Statement& st : statements) {
    // A statement's own closing ";" would leave an empty statement between.
    std::string_view sql = st.sql;
    while (!sql.empty() && (sql.back() == ';' || sql.back() == ' ' || sql.back() == '\n'))
      sql.remove_suffix(1);
    text += ";\n";
    // A parameter that cannot be rendered ends the call here, before anything is sent.
    text += NUSK_TRY(render_named(sql, *st.params));
  }
  std::vector<ExecResult> out;
  out.reserve(statements.size() + 1);
  if (mysql_real_query(m_, text.data(), text.size()) != 0) return std::unexpected(error_from_conn("query"));
  Status read = read_results(out);
  // The transaction is open once its first statement went through, also
  // when a later one failed.
  if (!out.empty()) in_txn_ = true;
  if (!read) return std::unexpected(std::move(read).error());
  // Drops the answer to START TRANSACTION, so the first entry belongs to the first statement
  // given.
  out.erase(out.begin());
  return out;
}

Status Connection::commit() {
  in_txn_ = false;
  // Counted before the COMMIT goes out, so the count includes it even if no answer ever comes.
  uncertain_sends_.fetch_add(1, std::memory_order_acq_rel);
  int rc = mysql_commit(m_);
  if (rc == 0) return {};
  // Must run before broken_ is tested, since it sets the flag for a lost link.
  Error e = error_from_conn("commit");
  // A server error answers the COMMIT (it rolled back); a broken link leaves
  // the outcome open.
  if (broken_)
    return std::unexpected(Error("COMMIT outcome unknown: " + e.message(), Errc::commit_outcome_unknown));
  return std::unexpected(std::move(e));
}

Status Connection::rollback() {
  // Cleared even if the call fails: on a lost link the server rolls back by itself when the
  // session ends.
  in_txn_ = false;
  if (mysql_rollback(m_) != 0) return std::unexpected(error_from_conn("rollback"));
  return {};
}

}  // namespace nusk::mysql

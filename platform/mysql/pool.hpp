#pragma once
// A pool of connections to one server, used from Asio coroutines. Every
// connector call runs on the pool's own bounded thread pool (one thread per
// connection) and is awaited; the caller resumes on its own executor. A call
// that outlives the query deadline is cancelled with mariadb_cancel() and its
// connection discarded; the connector's read/write time-outs are the backstop.

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/mysql/connection.hpp"
#include "platform/mysql/options.hpp"
#include "platform/mysql/value.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::mysql {

class Pool;

namespace detail {

// The deadline of one call, shared between the caller's timer and the thread
// that runs the call.
struct CallState {
  std::mutex m;
  Connection* conn;
  bool done = false;
  bool expired = false;
  explicit CallState(Connection* c) : conn(c) {}
  void expire() {
    std::lock_guard g(m);
    // A COMMIT is left to the connector's read time-out: cancelling it would
    // leave its outcome unknown.
    if (!done && !conn->committing()) {
      expired = true;
      conn->cancel();
    }
  }
  void finish() {
    std::lock_guard g(m);
    done = true;
  }
};

}  // namespace detail

// A connection taken from a pool: one slot of the pool's capacity, with its
// connection. Goes back when destroyed, also when the taker is cancelled
// half-way; a transaction left open is rolled back first (on the pool's
// threads), and a broken connection is closed instead of kept.
class PooledConn {
 public:
  PooledConn() = default;
  PooledConn(PooledConn&&) noexcept = default;
  PooledConn& operator=(PooledConn&& o) noexcept;
  ~PooledConn();

  boost::asio::awaitable<Result<ExecResult>> query(std::string sql);
  boost::asio::awaitable<Result<std::vector<ExecResult>>> query_all(std::string sql);
  boost::asio::awaitable<Result<ExecResult>> exec(std::string sql, Params params);
  boost::asio::awaitable<Status> exec_batch(std::string sql, std::vector<Params> sets);
  // Forwarders for string literals (g++ 12 cannot copy an array argument into
  // a coroutine frame).
  boost::asio::awaitable<Result<ExecResult>> query(const char* sql) { return query(std::string(sql)); }
  boost::asio::awaitable<Result<std::vector<ExecResult>>> query_all(const char* sql) {
    return query_all(std::string(sql));
  }
  boost::asio::awaitable<Result<ExecResult>> exec(const char* sql, Params params) {
    return exec(std::string(sql), std::move(params));
  }
  // The warnings of the last statement (Connection::warnings_text).
  boost::asio::awaitable<Result<std::string>> warnings_text();
  boost::asio::awaitable<Status> begin();
  boost::asio::awaitable<Status> commit();
  boost::asio::awaitable<Status> rollback();

  // Runs fn(Connection&) on the pool's threads under the query deadline and
  // resumes the caller with its result: several statements in one hop.
  template <class R, class F>
  boost::asio::awaitable<R> blocking(F fn);
  // The same under a deadline of the caller's choosing (a statement whose
  // work grows with a table).
  template <class R, class F>
  boost::asio::awaitable<R> blocking_for(F fn, std::chrono::milliseconds deadline);
  // The pool's per-call deadline.
  std::chrono::milliseconds query_timeout() const;

  bool in_transaction() const { return conn_ && conn_->in_transaction(); }
  // The pool this connection belongs to.
  const std::shared_ptr<Pool>& pool() const { return pool_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  void release();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens no connection; connections are opened on demand, at most pool_max.
  // `time` tells how long a connection has been idle.
  static std::shared_ptr<Pool> create(Options options, rt::TimeRef time = rt::TimeSource::system());
  ~Pool();

  // Waits for a free slot (at most acquire_timeout) and hands out an idle
  // connection or opens a new one. A connection whose server closed its end
  // (a restart, wait_timeout) is replaced, however briefly it was idle; one
  // idle for longer than idle_check_after is pinged first as well and
  // replaced when the server has lost it. Fails after disconnect().
  boost::asio::awaitable<Result<PooledConn>> get_conn();

  // Closes the idle connections and refuses new requests; connections in use
  // are closed when they come back.
  boost::asio::awaitable<void> disconnect();

  const Options& options() const { return options_; }
  boost::asio::thread_pool::executor_type blocking_executor() { return threads_->get_executor(); }

 private:
  friend class PooledConn;
  struct Slots;
  Pool(Options options, rt::TimeRef time);
  void give_back(std::unique_ptr<Connection> conn);

  Options options_;
  rt::TimeRef time_;
  std::shared_ptr<boost::asio::thread_pool> threads_;
  std::unique_ptr<Slots> slots_;
  std::atomic<bool> closed_{false};
};

template <class R, class F>
boost::asio::awaitable<R> PooledConn::blocking(F fn) {
  return blocking_for<R>(std::move(fn),
                         pool_ ? pool_->options().query_timeout : std::chrono::milliseconds(0));
}

template <class R, class F>
boost::asio::awaitable<R> PooledConn::blocking_for(F fn, std::chrono::milliseconds deadline) {
  namespace asio = boost::asio;
  if (!conn_) co_return make_error("the connection was released");
  Connection* c = conn_.get();
  auto state = std::make_shared<detail::CallState>(c);
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, deadline);
  timer.async_wait([state](const boost::system::error_code& ec) {
    if (!ec) state->expire();
  });
  // The caller's cancellation does not reach the blocking call (see
  // rt::spawn_blocking): the deadline above is what ends it.
  auto body = [c, state, fn = std::move(fn)]() mutable {
    R r = fn(*c);
    state->finish();
    return r;
  };
  R r = co_await rt::spawn_blocking(*pool_->threads_, std::move(body));
  timer.cancel();
  // A deadline that fires after the work is done (between its COMMIT and the
  // end of the call) cancels nothing: the connection is dropped, the result
  // stands. A committed change reported as failed would be done again.
  if (state->expired && !r)
    co_return make_error(fmt::format("statement cancelled after the deadline of {} ms", deadline.count()));
  co_return r;
}

}  // namespace nusk::mysql

#pragma once
// A pool of connections to one server, used from Asio coroutines. Every
// connector call runs on the pool's own bounded thread pool (one thread per
// connection) and is awaited; the caller resumes on its own executor. A call
// that outlives the query deadline is cancelled with mariadb_cancel() and its
// connection discarded; the connector's read/write time-outs are the backstop.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/mysql/connection.hpp"
#include "platform/mysql/options.hpp"
#include "platform/mysql/value.hpp"

namespace nusk::mysql {

class Pool;

// A connection taken from a pool. Goes back when destroyed; a transaction left
// open is rolled back first (on the pool's threads), and a broken connection
// is closed instead of kept.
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
  boost::asio::awaitable<Status> begin();
  boost::asio::awaitable<Status> commit();
  boost::asio::awaitable<Status> rollback();

  bool in_transaction() const { return conn_ && conn_->in_transaction(); }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  template <class R, class F>
  boost::asio::awaitable<R> run(F fn);
  void release();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens no connection; connections are opened on demand, at most pool_max.
  static std::shared_ptr<Pool> create(Options options);
  ~Pool();

  // Waits for a free slot (at most acquire_timeout) and hands out an idle
  // connection or opens a new one. Fails after disconnect().
  boost::asio::awaitable<Result<PooledConn>> get_conn();

  // Closes the idle connections and refuses new requests; connections in use
  // are closed when they come back.
  boost::asio::awaitable<void> disconnect();

  const Options& options() const { return options_; }
  boost::asio::thread_pool::executor_type blocking_executor() { return threads_->get_executor(); }

 private:
  friend class PooledConn;
  struct Slots;
  explicit Pool(Options options);
  void give_back(std::unique_ptr<Connection> conn);

  Options options_;
  std::shared_ptr<boost::asio::thread_pool> threads_;
  std::unique_ptr<Slots> slots_;
  std::atomic<bool> closed_{false};
};

}  // namespace nusk::mysql

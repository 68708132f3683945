#pragma once
// A pool of connections to one server, used from Asio coroutines. Every
// connector call runs on the pool's own bounded thread pool (one thread per
// connection) and is awaited; the caller resumes on its own executor. A call
// that outlives the query deadline is cancelled with mariadb_cancel(), its
// caller is answered at the deadline, and its connection is discarded once
// the thread lets go of it; the connector's connect/read/write time-outs are
// the backstop that frees the thread.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/mysql/connection.hpp"
#include "platform/mysql/options.hpp"
#include "platform/mysql/value.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::mysql {

class Pool;

// The end of one call that runs several statements (on one connection or on
// several one after the other), on the pool's clock: every wait and
// statement of the call ends by it, each statement also within the pool's
// query_timeout. None: each statement has a query_timeout of its own.
using Deadline = std::optional<rt::MonoTime>;

namespace detail {

struct StallWatch;

// One blocking call, shared by its caller, its deadline and the pool thread
// that runs it. The first of the call's end and its deadline decides. At its
// end the caller takes the outcome and the connection back. At the deadline
// the call is cancelled (mariadb_cancel()) and the caller answered at once;
// the connection and the pool slot it stands in then stay with the call, and
// the thread closes the one and gives back the other once the blocking call
// has returned. So the connection is never handed out again, and a thread
// held by a server that stopped answering (until the cancel or, at the
// latest, the connector's own time-outs end the call) keeps its slot: later
// callers wait for a slot, within acquire_timeout, instead of queueing
// without bound behind a thread that is not free.
struct CallBase {
  enum class State { Running, Done, Expired };
  std::mutex m;
  State state = State::Running;
  std::shared_ptr<Pool> pool;
  // The connection the call runs on; none while one is being opened.
  std::unique_ptr<Connection> conn;
  // Connection::uncertain_sends() when the call began, and whether it moved
  // by the deadline: whether the call may have committed anything.
  uint64_t sends_at_start = 0;
  bool uncertain = false;
  rt::OneshotSender<> wake;
  // Cancels the deadline's wait, only while the wait has not ended
  // (deadline_ended); both under m.
  boost::asio::cancellation_signal deadline_wait;
  bool deadline_ended = false;

  // At the deadline, on the caller's executor: gives up on a call still
  // running.
  void expire();
  // Waits for the deadline at `at` on `ex` (the caller's executor), then
  // gives up on the call; with `watch`, a call whose count has moved since
  // the wait began is waited for again, `idle` more each time, up to the
  // deadline of its call.
  static void arm_deadline(std::shared_ptr<CallBase> call, rt::MonoTime at, const rt::Executor& ex,
                           std::shared_ptr<StallWatch> watch);
  // On the pool thread, after a call given up on: closes its connection
  // there and gives back its slot with `kept` in it (a connection fit for
  // reuse, or none).
  void abandon(std::unique_ptr<Connection> kept);
};

template <class R>
struct Call : CallBase {
  std::optional<R> result;
  // On the pool thread once the call returned: hands `r` to the caller, or
  // false when the deadline came first (`r` stays with the thread).
  bool finish(R& r) {
    std::lock_guard g(m);
    if (state == State::Expired) return false;
    state = State::Done;
    result.emplace(std::move(r));
    wake.send();
    return true;
  }
};

// The answer to a call given up after `timeout`: with code
// Errc::commit_outcome_unknown when it may have committed something.
Error deadline_error(std::chrono::milliseconds timeout, bool uncertain);
// The answer to a statement not sent because its call's deadline had passed:
// nothing of it reached the server.
Error deadline_passed();

// The rollback of a connection that came back with a transaction open, under
// the query deadline: at the deadline it is cancelled, and the connection is
// closed instead of kept. `running` is the connection while the rollback
// runs, under m.
struct Rollback {
  std::mutex m;
  Connection* running = nullptr;
  boost::asio::cancellation_signal deadline_wait;
  bool deadline_ended = false;
};

}  // namespace detail

// A deadline that moves while its call makes progress (a statement whose work
// grows with a table; fn adds its units of work to `count` as it goes): the
// call is given up once `idle` passes without the count moving, however long
// the work takes (and at the latest at the deadline of the call the
// connection was taken for).
struct StallPolicy {
  std::shared_ptr<const std::atomic<uint64_t>> count;
  std::chrono::milliseconds idle{0};
};

namespace detail {

// A StallPolicy while its call runs, under the call's m.
struct StallWatch {
  StallPolicy policy;
  // The end of the call the connection was taken for: the deadline moves no
  // further than that.
  Deadline deadline;
  rt::MonoTime start;
  // The count when last looked at, and when it was last seen to move.
  uint64_t seen = 0;
  rt::MonoTime moved_at;
  // Whether the call's deadline came before the call stalled, and the call's
  // time by its end.
  bool capped = false;
  std::chrono::milliseconds ran{0};
};

// The answer to a call given up after `idle` without progress, as
// deadline_error.
Error stall_error(std::chrono::milliseconds idle, bool uncertain);

}  // namespace detail

// A connection taken from a pool: one slot of the pool's capacity, with its
// connection. Goes back when destroyed, also when the taker is cancelled
// half-way; a transaction left open is rolled back first (on the pool's
// threads, under the query deadline: a rollback that the server does not
// answer by then is cancelled and its connection closed), and a broken
// connection is closed instead of kept. Taken with a Deadline, each of
// its statements ends by that deadline as well, and one that would start
// after it is not sent (detail::deadline_passed).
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
  // resumes the caller with its result: several statements in one hop. At
  // the deadline the caller is answered with detail::deadline_error (code
  // Errc::commit_outcome_unknown when the call may have committed anything) while
  // fn may still run: fn must own what it uses (capture by value), and this
  // PooledConn is empty afterwards, its connection gone with the call.
  template <class R, class F>
  boost::asio::awaitable<R> blocking(F fn);
  // The same under a time-out of the caller's choosing (a statement whose
  // work grows with a table).
  template <class R, class F>
  boost::asio::awaitable<R> blocking_for(F fn, std::chrono::milliseconds timeout);
  // The same under a deadline that moves while the call makes progress (see
  // StallPolicy).
  template <class R, class F>
  boost::asio::awaitable<R> blocking_while_progressing(F fn, StallPolicy policy);
  // The pool's time-out of one statement.
  std::chrono::milliseconds query_timeout() const;
  // The time-out of the next statement: query_timeout, or less when the
  // call's deadline comes first (zero or less once it has passed).
  std::chrono::milliseconds statement_timeout() const;
  // The deadline of the call this connection was taken for (none: each
  // statement has its query_timeout).
  const Deadline& deadline() const { return deadline_; }

  bool in_transaction() const { return conn_ && conn_->in_transaction(); }
  // The pool this connection belongs to (none once released or given up at
  // a deadline).
  const std::shared_ptr<Pool>& pool() const { return pool_; }
  explicit operator bool() const { return conn_ != nullptr; }

 private:
  friend class Pool;
  PooledConn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, Deadline deadline,
             boost::asio::any_io_executor ex)
      : pool_(std::move(pool)), conn_(std::move(conn)), deadline_(deadline), ex_(std::move(ex)) {}
  void release();
  template <class R, class F>
  boost::asio::awaitable<R> run_blocking(F fn, std::chrono::milliseconds timeout,
                                         std::shared_ptr<detail::StallWatch> watch);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  Deadline deadline_;
  // The taker's executor, where the deadline of a rollback at the return
  // runs (the pool's threads may all be held by a server that stopped).
  boost::asio::any_io_executor ex_;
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
  // With `deadline`, the wait for a slot, the check and the open end by it as
  // well, and so does every statement on the connection handed out.
  boost::asio::awaitable<Result<PooledConn>> get_conn(Deadline deadline = std::nullopt);

  // The deadline of a call that starts now: query_timeout from now.
  rt::MonoTime deadline() const { return time_->mono_now() + options_.query_timeout; }

  // Closes the idle connections and refuses new requests; connections in use
  // are closed when they come back.
  boost::asio::awaitable<void> disconnect();

  const Options& options() const { return options_; }
  boost::asio::thread_pool::executor_type blocking_executor() { return threads_->get_executor(); }

 private:
  friend class PooledConn;
  friend struct detail::CallBase;
  struct Slots;
  Pool(Options options, rt::TimeRef time);
  void give_back(std::unique_ptr<Connection> conn);
  // Opens the connection of `held`'s slot on the pool's threads, answering
  // by the call deadline; given up there, the slot goes with the open.
  boost::asio::awaitable<Result<std::unique_ptr<Connection>>> open_within_deadline(
      boost::asio::any_io_executor ex, PooledConn& held);

  Options options_;
  rt::TimeRef time_;
  std::shared_ptr<boost::asio::thread_pool> threads_;
  // options_ with a connect time-out no longer than the call deadline.
  Options connect_options_;
  std::unique_ptr<Slots> slots_;
  std::atomic<bool> closed_{false};
};

template <class R, class F>
boost::asio::awaitable<R> PooledConn::blocking(F fn) {
  return blocking_for<R>(std::move(fn), pool_ ? statement_timeout() : std::chrono::milliseconds(0));
}

template <class R, class F>
boost::asio::awaitable<R> PooledConn::blocking_for(F fn, std::chrono::milliseconds timeout) {
  return run_blocking<R>(std::move(fn), timeout, nullptr);
}

template <class R, class F>
boost::asio::awaitable<R> PooledConn::blocking_while_progressing(F fn, StallPolicy policy) {
  std::chrono::milliseconds first = policy.idle;
  auto watch = std::make_shared<detail::StallWatch>();
  watch->policy = std::move(policy);
  watch->deadline = deadline_;
  if (deadline_ && pool_)
    first = std::min(
        first, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - pool_->time_->mono_now()));
  return run_blocking<R>(std::move(fn), first, std::move(watch));
}

template <class R, class F>
boost::asio::awaitable<R> PooledConn::run_blocking(F fn, std::chrono::milliseconds timeout,
                                                   std::shared_ptr<detail::StallWatch> watch) {
  namespace asio = boost::asio;
  if (!conn_) co_return make_error("the connection was released");
  // Past the call's deadline nothing is sent; the connection stays.
  if (timeout <= std::chrono::milliseconds(0)) co_return std::unexpected(detail::deadline_passed());
  auto [wake, woken] = rt::oneshot();
  auto call = std::make_shared<detail::Call<R>>();
  call->sends_at_start = conn_->uncertain_sends();
  call->pool = std::move(pool_);
  call->conn = std::move(conn_);
  call->wake = std::move(wake);
  Pool& pool = *call->pool;
  auto ex = co_await asio::this_coro::executor;
  if (watch) watch->start = watch->moved_at = pool.time_->mono_now();
  detail::CallBase::arm_deadline(call, pool.time_->mono_now() + timeout, ex, watch);
  // The function and what it holds live on the thread as long as the call
  // runs there, also after its caller was answered at the deadline.
  auto body = [call, fn = std::move(fn)]() mutable {
    R r = fn(*call->conn);
    if (!call->finish(r)) call->abandon(nullptr);
  };
  asio::post(*pool.threads_, std::move(body));
  // The caller's cancellation does not reach the wait: the call may commit,
  // and its caller must learn whether it did. The deadline ends the wait.
  auto wait = [woken = std::move(woken)]() mutable -> asio::awaitable<std::optional<rt::Unit>> {
    co_return co_await woken.recv();
  };
  co_await asio::co_spawn(ex, std::move(wait),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  std::lock_guard g(call->m);
  // A wait that has ended must not be cancelled: its timer may be gone. Under
  // the lock, the wait's handler (and its timer) outlives the cancel.
  if (!call->deadline_ended) call->deadline_wait.emit(asio::cancellation_type::terminal);
  if (call->state != detail::CallBase::State::Done) {
    if (watch && !watch->capped) co_return std::unexpected(detail::stall_error(timeout, call->uncertain));
    co_return std::unexpected(detail::deadline_error(watch ? watch->ran : timeout, call->uncertain));
  }
  pool_ = std::move(call->pool);
  conn_ = std::move(call->conn);
  co_return std::move(*call->result);
}

}  // namespace nusk::mysql

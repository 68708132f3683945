#include "platform/mysql/pool.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/runtime/select.hpp"

namespace nusk::mysql {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

// Free slots of the pool: idle connections plus slots without a connection
// yet. Waiters queue in order; a released slot goes to the first waiter,
// which is woken through its one-shot channel. The waiter's time-out runs on
// the pool's time source.
struct Pool::Slots {
  struct Waiter {
    rt::OneshotSender<> wake;
    bool granted = false;
    std::unique_ptr<Connection> conn;
  };
  struct Idle {
    std::unique_ptr<Connection> conn;
    rt::MonoTime since;
  };
  std::mutex m;
  std::deque<Idle> idle;
  size_t empty = 0;  // slots with no connection open
  std::deque<std::shared_ptr<Waiter>> waiters;

  // A slot comes back: hand it to the first waiter or keep it.
  void put(std::unique_ptr<Connection> conn, rt::MonoTime now) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard g(m);
      if (waiters.empty()) {
        if (conn) {
          idle.push_back(Idle{std::move(conn), now});
        } else {
          ++empty;
        }
        return;
      }
      w = std::move(waiters.front());
      waiters.pop_front();
      w->granted = true;
      w->conn = std::move(conn);
    }
    w->wake.send();
  }
};

namespace {

// The connector's threads are started from a thread of their own name, which
// they inherit: their CPU shows apart from the io threads' in thread lists
// and profiles.
std::shared_ptr<asio::thread_pool> named_threads(size_t n) {
  std::shared_ptr<asio::thread_pool> threads;
  std::thread([&] {
    pthread_setname_np(pthread_self(), "nusk-mysql");
    threads = std::make_shared<asio::thread_pool>(n);
  }).join();
  return threads;
}

}  // namespace

Pool::Pool(Options options, rt::TimeRef time)
    : options_(std::move(options)),
      time_(std::move(time)),
      threads_(named_threads(options_.pool_max)),
      connect_options_(options_),
      slots_(std::make_unique<Slots>()) {
  slots_->empty = options_.pool_max;
  // A connect past the call deadline has no one left to serve: its thread
  // and slot come free by then (the connector counts whole seconds).
  auto deadline = std::chrono::ceil<std::chrono::seconds>(options_.query_timeout);
  connect_options_.connect_timeout = std::clamp(deadline, std::chrono::seconds(1),
                                                std::max(options_.connect_timeout, std::chrono::seconds(1)));
}

std::shared_ptr<Pool> Pool::create(Options options, rt::TimeRef time) {
  return std::shared_ptr<Pool>(new Pool(std::move(options), std::move(time)));
}

Pool::~Pool() {
  slots_.reset();
  // The last holder may be a task on our own threads, which cannot join
  // themselves: leave the join to a thread of its own then.
  if (threads_ && threads_->get_executor().running_in_this_thread()) {
    std::thread([t = std::move(threads_)]() mutable { t.reset(); }).detach();
  }
}

void Pool::give_back(std::unique_ptr<Connection> conn) { slots_->put(std::move(conn), time_->mono_now()); }

awaitable<Result<PooledConn>> Pool::get_conn(Deadline deadline) {
  if (closed_) co_return make_error(fmt::format("connection pool of {} is closed", options_.redacted()));
  auto ex = co_await asio::this_coro::executor;
  // The wait for a slot ends by the call's deadline, when that comes first.
  auto wait_for_slot = std::chrono::duration_cast<std::chrono::milliseconds>(options_.acquire_timeout);
  bool call_ends_wait = false;
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - time_->mono_now());
    if (left <= std::chrono::milliseconds(0))
      co_return make_error(
          fmt::format("the call's deadline passed before a connection to {} was taken", options_.redacted()));
    if (left < wait_for_slot) {
      wait_for_slot = left;
      call_ends_wait = true;
    }
  }
  std::unique_ptr<Connection> conn;
  bool have = false;
  bool check = false;
  std::shared_ptr<Slots::Waiter> w;
  rt::OneshotReceiver<> woken;
  {
    std::lock_guard g(slots_->m);
    if (!slots_->idle.empty()) {
      auto& front = slots_->idle.front();
      check = time_->mono_now() - front.since > options_.idle_check_after;
      conn = std::move(front.conn);
      slots_->idle.pop_front();
      have = true;
    } else if (slots_->empty > 0) {
      --slots_->empty;
      have = true;
    } else {
      auto [wake, granted] = rt::oneshot();
      w = std::make_shared<Slots::Waiter>();
      w->wake = std::move(wake);
      woken = std::move(granted);
      slots_->waiters.push_back(w);
    }
  }
  if (!have) {
    rt::Sleep timeout(time_, wait_for_slot);
    bool cancelled = false;
    try {
      co_await rt::select(rt::SelectOrder::InOrder, woken, timeout);
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    // A slot handed over meanwhile is taken, whatever ended the wait.
    std::lock_guard g(slots_->m);
    if (!w->granted) {
      std::erase(slots_->waiters, w);
      if (cancelled)
        co_return make_error(
            fmt::format("cancelled while waiting for a connection to {}", options_.redacted()));
      if (call_ends_wait)
        co_return make_error(fmt::format("the call's deadline passed while waiting for a connection to {}",
                                         options_.redacted()));
      co_return make_error(fmt::format("timed out after {} ms waiting for a connection to {}",
                                       options_.acquire_timeout.count(), options_.redacted()));
    }
    conn = std::move(w->conn);
  }
  // The slot is ours from here on: whatever ends this call (an error, or a
  // cancellation at one of the waits below), `held` gives it back.
  PooledConn held(shared_from_this(), std::move(conn), deadline, ex);
  if (closed_) co_return make_error(fmt::format("connection pool of {} is closed", options_.redacted()));
  if (held.conn_) {
    // A server that restarted or timed the connection out has closed its
    // end, which the socket shows at once, however briefly the connection
    // sat idle: such a connection is never handed out. A round trip checks
    // the rest (a server gone without closing, a notice it left unread),
    // under the call deadline: a server that stopped answering must not
    // hold the taker.
    Connection::Idle state = held.conn_->idle_state();
    bool alive = state != Connection::Idle::Closed;
    if (alive && (check || state == Connection::Idle::Unread)) {
      auto ping = [](Connection& c) -> Status { return c.ping(); };
      Status pinged = co_await held.blocking<Status>(std::move(ping));
      // Given up at the deadline: the slot went with the ping.
      if (!held.pool_)
        co_return std::unexpected(
            pinged.error().context(fmt::format("checking an idle connection to {}", options_.redacted())));
      // Not sent, the call's deadline past: the connection stays idle.
      if (!pinged && held.statement_timeout() <= std::chrono::milliseconds(0))
        co_return std::unexpected(
            pinged.error().context(fmt::format("checking an idle connection to {}", options_.redacted())));
      alive = pinged.has_value();
    }
    if (!alive) {
      // Closing talks to the server: never on the caller's thread.
      asio::post(*threads_, [dead = std::move(held.conn_)]() mutable { dead.reset(); });
    }
  }
  if (!held.conn_) {
    Result<std::unique_ptr<Connection>> opened = co_await open_within_deadline(ex, held);
    if (!opened) co_return std::unexpected(std::move(opened).error());
    held.conn_ = std::move(*opened);
  }
  co_return std::move(held);
}

awaitable<Result<std::unique_ptr<Connection>>> Pool::open_within_deadline(asio::any_io_executor ex,
                                                                          PooledConn& held) {
  using Opened = Result<std::unique_ptr<Connection>>;
  const std::chrono::milliseconds timeout = held.statement_timeout();
  if (timeout <= std::chrono::milliseconds(0))
    co_return make_error(
        fmt::format("failed to connect to {}: the call's deadline passed first", options_.redacted()));
  auto [wake, woken] = rt::oneshot();
  auto call = std::make_shared<detail::Call<Opened>>();
  call->pool = std::move(held.pool_);
  call->wake = std::move(wake);
  auto at_deadline = [call](boost::system::error_code ec) {
    {
      std::lock_guard g(call->m);
      call->deadline_ended = true;
    }
    if (!ec) call->expire();
  };
  time_->wait_until(time_->mono_now() + timeout, ex, call->deadline_wait.slot(), std::move(at_deadline));
  // An open cannot be cancelled: the connect time-out ends it. Given up at
  // the deadline, it still keeps its slot until then, and a connection it
  // opens after all is kept for the next taker.
  auto body = [call, opts = connect_options_]() {
    Opened opened = Connection::open(opts);
    if (call->finish(opened)) return;
    call->abandon(opened && !call->pool->closed_ ? std::move(*opened) : nullptr);
  };
  asio::post(*threads_, std::move(body));
  auto wait = [woken = std::move(woken)]() mutable -> awaitable<std::optional<rt::Unit>> {
    co_return co_await woken.recv();
  };
  co_await asio::co_spawn(ex, std::move(wait),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), use_awaitable));
  std::lock_guard g(call->m);
  // A wait that has ended must not be cancelled: its timer may be gone. Under
  // the lock, the wait's handler (and its timer) outlives the cancel.
  if (!call->deadline_ended) call->deadline_wait.emit(asio::cancellation_type::terminal);
  if (call->state != detail::CallBase::State::Done)
    co_return make_error(fmt::format("failed to connect to {}: no answer within the deadline of {} ms",
                                     options_.redacted(), timeout.count()));
  held.pool_ = std::move(call->pool);
  co_return std::move(*call->result);
}

namespace detail {

void CallBase::expire() {
  std::lock_guard g(m);
  if (state != State::Running) return;
  state = State::Expired;
  if (conn) {
    uncertain = conn->uncertain_sends() != sends_at_start;
    conn->cancel();
  }
  wake.send();
}

void CallBase::abandon(std::unique_ptr<Connection> kept) {
  // Given up at the deadline: the caller has gone and touches neither.
  std::shared_ptr<Pool> p = std::move(pool);
  conn.reset();
  if (p->closed_) kept.reset();
  p->give_back(std::move(kept));
}

void CallBase::arm_deadline(std::shared_ptr<CallBase> call, rt::MonoTime at, const rt::Executor& ex,
                            std::shared_ptr<StallWatch> watch) {
  const rt::TimeRef& time = call->pool->time_;
  asio::cancellation_slot slot = call->deadline_wait.slot();
  auto at_deadline = [call, ex, watch = std::move(watch)](boost::system::error_code ec) mutable {
    {
      std::lock_guard g(call->m);
      // Waited for again under the lock: the caller, once answered, cancels
      // whichever wait is armed, also under it. The pool is still the call's
      // while it runs.
      if (!ec && watch && call->state == State::Running) {
        const StallPolicy& d = watch->policy;
        const uint64_t count = d.count->load(std::memory_order_acquire);
        const rt::MonoTime cap = watch->deadline ? *watch->deadline : rt::MonoTime::max();
        const rt::MonoTime now = call->pool->time_->mono_now();
        if (count != watch->seen) {
          watch->seen = count;
          watch->moved_at = now;
        }
        const rt::MonoTime stalls_at = watch->moved_at + d.idle;
        if (now < stalls_at && now < cap) {
          arm_deadline(std::move(call), std::min(stalls_at, cap), ex, std::move(watch));
          return;
        }
        watch->capped = now < stalls_at;
        watch->ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - watch->start);
      }
      call->deadline_ended = true;
    }
    if (!ec) call->expire();
  };
  time->wait_until(at, ex, slot, std::move(at_deadline));
}

Error stall_error(std::chrono::milliseconds idle, bool uncertain) {
  if (uncertain)
    return Error(fmt::format("COMMIT outcome unknown: the call was cancelled after no progress within its "
                             "deadline of {} ms",
                             idle.count()),
                 Errc::commit_outcome_unknown);
  return Error(fmt::format(
      "statement cancelled after no progress within the deadline of {} ms; nothing of it was committed",
      idle.count()));
}

Error deadline_error(std::chrono::milliseconds timeout, bool uncertain) {
  if (uncertain)
    return Error(fmt::format("COMMIT outcome unknown: the call was cancelled at its deadline of {} ms",
                             timeout.count()),
                 Errc::commit_outcome_unknown);
  return Error(fmt::format("statement cancelled after the deadline of {} ms; nothing of it was committed",
                           timeout.count()));
}

Error deadline_passed() {
  return Error("statement not sent: the deadline of its call had passed; nothing of it was committed");
}

}  // namespace detail

awaitable<void> Pool::disconnect() {
  closed_ = true;
  std::deque<std::unique_ptr<Connection>> idle;
  {
    std::lock_guard g(slots_->m);
    for (auto& i : slots_->idle) idle.push_back(std::move(i.conn));
    slots_->empty += slots_->idle.size();
    slots_->idle.clear();
  }
  auto close_all = [idle = std::move(idle)]() mutable { idle.clear(); };
  co_await rt::spawn_blocking(*threads_, std::move(close_all));
}

PooledConn& PooledConn::operator=(PooledConn&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    deadline_ = o.deadline_;
    ex_ = std::move(o.ex_);
  }
  return *this;
}

PooledConn::~PooledConn() { release(); }

void PooledConn::release() {
  if (!pool_) return;
  auto pool = std::move(pool_);
  auto conn = std::move(conn_);
  auto ex = std::move(ex_);
  if (!conn) {
    pool->give_back(nullptr);
    return;
  }
  if (!conn->broken() && !conn->in_transaction() && !pool->closed_) {
    pool->give_back(std::move(conn));
    return;
  }
  // Rolling back or closing talks to the server: never on the caller's thread.
  Pool* p = pool.get();
  std::shared_ptr<detail::Rollback> rb;
  if (ex && conn->in_transaction() && !conn->broken() && !pool->closed_) {
    // A server that stopped answering would hold the rollback, its thread
    // and its slot until the connector's read time-out: at the query
    // deadline the rollback is cancelled and the connection closed (the
    // server rolls back what it held once it sees the connection gone).
    rb = std::make_shared<detail::Rollback>();
    rb->running = conn.get();
    auto at_deadline = [rb](boost::system::error_code ec) {
      std::lock_guard g(rb->m);
      rb->deadline_ended = true;
      if (!ec && rb->running) rb->running->cancel();
    };
    p->time_->wait_until(p->time_->mono_now() + p->options_.query_timeout, ex, rb->deadline_wait.slot(),
                         std::move(at_deadline));
  }
  asio::post(*p->threads_, [pool = std::move(pool), conn = std::move(conn), rb, ex]() mutable {
    if (pool->closed_ || conn->broken()) {
      conn.reset();
    } else if (conn->in_transaction() && !conn->rollback()) {
      conn.reset();
    }
    if (rb) {
      {
        std::lock_guard g(rb->m);
        rb->running = nullptr;
      }
      // Cancelled at the deadline: closed, whatever the rollback answered.
      if (conn && conn->broken()) conn.reset();
      // The deadline's wait goes at once, on its own executor.
      asio::post(ex, [rb] {
        std::lock_guard g(rb->m);
        if (!rb->deadline_ended) rb->deadline_wait.emit(asio::cancellation_type::terminal);
      });
    }
    pool->give_back(std::move(conn));
  });
}

awaitable<Result<ExecResult>> PooledConn::query(std::string sql) {
  auto fn = [sql = std::move(sql)](Connection& c) { return c.query(sql); };
  co_return co_await blocking<Result<ExecResult>>(std::move(fn));
}

awaitable<Result<std::vector<ExecResult>>> PooledConn::query_all(std::string sql) {
  auto fn = [sql = std::move(sql)](Connection& c) { return c.query_all(sql); };
  co_return co_await blocking<Result<std::vector<ExecResult>>>(std::move(fn));
}

awaitable<Result<ExecResult>> PooledConn::exec(std::string sql, Params params) {
  auto fn = [sql = std::move(sql), params = std::move(params)](Connection& c) { return c.exec(sql, params); };
  co_return co_await blocking<Result<ExecResult>>(std::move(fn));
}

awaitable<Status> PooledConn::exec_batch(std::string sql, std::vector<Params> sets) {
  auto fn = [sql = std::move(sql), sets = std::move(sets)](Connection& c) { return c.exec_batch(sql, sets); };
  co_return co_await blocking<Status>(std::move(fn));
}

std::chrono::milliseconds PooledConn::query_timeout() const { return pool_->options().query_timeout; }

std::chrono::milliseconds PooledConn::statement_timeout() const {
  std::chrono::milliseconds t = pool_->options().query_timeout;
  if (deadline_)
    t = std::min(
        t, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - pool_->time_->mono_now()));
  return t;
}

awaitable<Result<std::string>> PooledConn::warnings_text() {
  auto fn = [](Connection& c) { return c.warnings_text(); };
  co_return co_await blocking<Result<std::string>>(std::move(fn));
}

awaitable<Status> PooledConn::begin() {
  auto fn = [](Connection& c) { return c.begin(); };
  co_return co_await blocking<Status>(std::move(fn));
}

awaitable<Status> PooledConn::commit() {
  auto fn = [](Connection& c) { return c.commit(); };
  co_return co_await blocking<Status>(std::move(fn));
}

awaitable<Status> PooledConn::rollback() {
  auto fn = [](Connection& c) { return c.rollback(); };
  co_return co_await blocking<Status>(std::move(fn));
}

}  // namespace nusk::mysql

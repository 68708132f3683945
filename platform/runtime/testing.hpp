#pragma once
// The way tests drive coroutines. A TestLoop owns a private io_context and,
// when given one, the ManualTime the code under test waits on:
//
//   rt::testing::TestLoop loop(time);
//   auto done = loop.spawn(body());   // starts it; nothing runs yet
//   loop.settle();                    // runs every ready handler, until idle
//   loop.advance(5s);                 // time in steps, settling after each
//   loop.advance_until(pred, 60s);    // time a second at a time until pred()
//   auto value = loop.run(other());   // to completion, time jumping to each wait
//   loop.wait(done);                  // the same for one spawned before
//   loop.run_until(pred, 10s);        // real I/O until pred() holds; time stays
//   auto v = loop.run_settled(aw);    // to its end, time staying (or throws)
//   auto w = loop.settled_value(f);   // the same for one spawned before
//   loop.drain(10s);                  // until no work is left (bounded)
//
// The manual time moves only in advance(), advance_until(), run() and
// wait(). run_until(), run_settled() and settled_value() leave it where it
// is; with a limit of zero they settle once and answer exactly (what has not
// happened then never will, as nothing moves the time), with a limit they
// also run what real I/O on other threads brings, for at most that long.
//
// A loop made without manual time drives code whose waits are real I/O
// (a database, a socket): run() then blocks for each completion. Such I/O
// may post back to the loop after the awaited coroutine has ended (a
// connection going back to its pool): a loop shared with such a pool lives
// as long as the pool and is drained before it goes.
//
// Tests that exist to exercise real threads (the runtime's own primitives, a
// threaded Runtime, the stress and concurrency tests) keep their threads and
// use the helpers below the loop: on(), sleep_for(), await_waiters() and,
// where only a real peer on another thread ends the wait, eventually().

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/runtime/time.hpp"

namespace nusk::rt::testing {

class TestLoop {
 public:
  explicit TestLoop(std::shared_ptr<ManualTime> time = nullptr) : time_(std::move(time)) {}

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
  // The manual time (none when the loop was made without one) as handed in.
  const std::shared_ptr<ManualTime>& time() const { return time_; }
  void set_stall_limit(Duration d) { stall_limit_ = d; }

  // Starts `aw` on the loop; it runs while the loop is driven.
  template <class T>
  std::future<T> spawn(awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future);
  }

  // Runs ready handlers until none is left (waits on the manual time stay
  // parked); the number run.
  size_t settle() {
    size_t n = 0;
    for (;;) {
      io_.restart();
      size_t ran = io_.poll();
      if (ran == 0) return n;
      n += ran;
    }
  }

  // Moves the manual time forward by `d` in steps of at most `step`,
  // settling after each, so that a coroutine woken in one step parks its
  // next wait before the following step.
  void advance(Duration d, Duration step = std::chrono::milliseconds(1)) {
    require_time();
    settle();
    while (d > Duration::zero()) {
      Duration s = std::min(d, step);
      time_->advance(s);
      settle();
      d -= s;
    }
  }

  // Runs `aw` to completion: settles; while it has not ended, moves the
  // manual time to the next parked wait, or (nothing parked) blocks for the
  // next completion from outside the loop (real I/O). Throws when nothing
  // completes within the stall limit (real time, 30 s unless set): the
  // coroutine waits on something the test never provides.
  template <class T>
  T run(awaitable<T> aw) {
    auto fut = spawn(std::move(aw));
    wait(fut);
    return fut.get();
  }

  // Drives the loop as run() does until `fut`, of a coroutine spawned on it,
  // is ready (for several coroutines that run side by side to their ends).
  template <class T>
  void wait(const std::future<T>& fut) {
    for (;;) {
      settle();
      if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
      if (time_ && time_->advance_to_next()) continue;
      io_.restart();
      if (io_.run_one_for(stall_limit_) == 0 &&
          fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::logic_error("TestLoop::run: the coroutine waits on nothing that completes");
    }
  }

  // Runs the loop until `done()` holds, the manual time staying where it is:
  // settles and, while `done()` fails, blocks for the next completion from
  // outside the loop (a peer answering over a socket, a database's threads)
  // in slices of at most 1 ms, so that `done()` is read again as time
  // passes. With `limit` zero, one settle and `done()` read once. False when
  // `done()` still fails after `limit` (real time).
  template <class Pred>
  bool run_until(Pred done, Duration limit = std::chrono::seconds(10)) {
    settle();
    if (done()) return true;
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      Duration left = until - std::chrono::steady_clock::now();
      if (left <= Duration::zero()) return done();
      io_.restart();
      io_.run_one_for(std::min<Duration>(left, std::chrono::milliseconds(1)));
      settle();
      if (done()) return true;
    }
  }

  // The value of `fut`, of a coroutine spawned on the loop, once run_until()
  // finds it ready within `limit` (zero: it must have ended after settling);
  // the manual time stays. Throws when it has not ended.
  template <class T>
  T settled_value(std::future<T>& fut, Duration limit = Duration::zero()) {
    if (!run_until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, limit))
      throw std::logic_error("TestLoop: the coroutine has not ended after settling");
    return fut.get();
  }

  // Runs `aw` to its end without moving the manual time (see settled_value).
  template <class T>
  T run_settled(awaitable<T> aw, Duration limit = Duration::zero()) {
    auto fut = spawn(std::move(aw));
    return settled_value(fut, limit);
  }

  // Settles, then moves the manual time by `step` (settling after each)
  // until `done()` holds; false when it still fails after `limit` of manual
  // time.
  template <class Pred>
  bool advance_until(Pred done, Duration limit, Duration step = std::chrono::seconds(1)) {
    settle();
    for (Duration moved = Duration::zero(); !done(); moved += step) {
      if (moved >= limit) return false;
      advance(step, step);
    }
    return true;
  }

  // Runs the loop until it has no work left, for at most `limit` of real
  // time, so that what other threads still post to it (a connection going
  // back to its pool after the query's end) runs before the loop goes; the
  // manual time stays. False when work is still left after `limit`.
  bool drain(Duration limit) {
    io_.restart();
    io_.run_for(limit);
    return io_.stopped();
  }

 private:
  void require_time() const {
    if (!time_) throw std::logic_error("TestLoop: no manual time to advance");
  }

  std::shared_ptr<ManualTime> time_;
  Duration stall_limit_ = std::chrono::seconds(30);
  asio::io_context io_;
};

// A real pause, for tests of the primitives' interleavings on real threads
// (not of time: time-driven code waits on the ManualTime of a TestLoop).
inline awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Whether the calling thread runs `ex` (an io_context executor).
inline bool on(const Executor& ex) {
  auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

// For tasks on a threaded Runtime: waits (real time, bounded by `limit`)
// until at least `n` waits are parked on `time`, so that the next advance()
// finds them. False on time-out.
inline bool await_waiters(const ManualTime& time, size_t n,
                          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (time.waiters() < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Polls `done()` (real time, bounded by `limit`) while other threads work,
// for outcomes that only a real peer answering over a socket brings.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace nusk::rt::testing

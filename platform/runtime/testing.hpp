#pragma once
// The way tests drive coroutines. A TestLoop owns a private io_context and,
// when given one, the ManualTime the code under test waits on:
//
//   rt::testing::TestLoop loop(time);
//   auto done = loop.spawn(body());   // starts it; nothing runs yet
//   loop.settle();                    // runs every ready handler, until idle
//   loop.advance(5s);                 // time in steps, settling after each
//   auto value = loop.run(other());   // to completion, time jumping to each wait
//   loop.wait(done);                  // the same for one spawned before
//   loop.run_until(pred);             // real I/O until pred() holds (bounded)
//
// A loop made without manual time drives code whose waits are real I/O
// (a database, a socket): run() then blocks for each completion.
//
// Tests that exist to exercise real threads (the runtime's own primitives, a
// threaded Runtime, the stress and concurrency tests) keep their threads and
// use the helpers below the loop: on(), sleep_for(), await_waiters() and,
// where only a real peer on another thread ends the wait, eventually().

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

  // Runs the loop until `done()` holds, for outcomes that a real peer
  // answering over a socket brings: settles, then blocks for the next
  // completion from outside (in slices of 1 ms, so that `done()` is read
  // again as time passes); the manual time stays where it is. False when
  // `done()` still fails after `limit` (real time).
  template <class Pred>
  bool run_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      settle();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(1));
    }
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

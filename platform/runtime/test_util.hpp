#pragma once
// Shared bits of the runtime tests, and the drivers of manual time.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::rt::test {

// A real pause, for tests of the primitives' interleavings (not of time).
inline awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Whether the calling thread runs `ex` (an io_context executor).
inline bool on(const Executor& ex) {
  auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}

// Runs `io` on the calling thread until `done()` holds: whenever the context
// has nothing left to run, `time` moves to its next parked deadline. False
// when neither can make progress any more (nothing ready, nothing parked) or
// after `max_steps` moves of time.
template <class Pred>
bool run_until(asio::io_context& io, ManualTime& time, Pred done, size_t max_steps = 100'000) {
  for (size_t step = 0;; ++step) {
    io.restart();
    io.poll();
    if (done()) return true;
    if (step == max_steps || !time.advance_to_next()) {
      io.restart();
      io.poll();
      return done();
    }
  }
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
// for outcomes that depend on a real peer answering.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

}  // namespace nusk::rt::test

#pragma once
// The way tests drive coroutines. A TestLoop owns a private io_context and,
// when given one, the ManualTime the code under test waits on:
//
//   rt::testing::TestLoop loop(time);
//   auto done = loop.spawn(body());   // starts it; nothing runs yet
//   loop.settle();                    // runs every ready handler, until idle
//   loop.advance(5s);                 // time in steps, settling after each
//   auto value = loop.run(other());   // to completion, time jumping to each wait
//
// run_sync(aw) is the short form for code without manual time: a private
// io_context run until the coroutine has ended (real I/O completes on it).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>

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
    for (;;) {
      settle();
      if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return fut.get();
      if (time_ && time_->advance_to_next()) continue;
      io_.restart();
      if (io_.run_one_for(stall_limit_) == 0 &&
          fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        throw std::logic_error("TestLoop::run: the coroutine waits on nothing that completes");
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

// Runs `aw` on `io` until it has ended.
template <class T>
T run_sync(asio::io_context& io, awaitable<T> aw) {
  auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

// The same on a private io_context.
template <class T>
T run_sync(awaitable<T> aw) {
  asio::io_context io;
  return run_sync(io, std::move(aw));
}

}  // namespace nusk::rt::testing

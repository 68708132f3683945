#pragma once
// Periodic interval. The first tick is immediate; later ticks come one period
// apart. When ticks were missed (the consumer was slow), Burst fires them one
// after the other without waiting until the schedule has caught up, Skip
// fires once at once and then keeps to the original grid, dropping the rest.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "platform/runtime/detail/wait_list.hpp"

namespace nusk::rt {

enum class MissedTick { Burst, Skip };

// The deadline after a tick that was due at `due` and fired at `now`.
template <class TimePoint, class Duration>
TimePoint next_tick(MissedTick mode, TimePoint due, TimePoint now, Duration period) {
  TimePoint next = due + period;
  if (mode == MissedTick::Burst || next > now) return next;
  // Skip: the first point of the grid due + k * period that lies after now.
  auto behind = now - due;
  return due + (behind / period + 1) * period;
}

class Interval {
 public:
  using Clock = std::chrono::steady_clock;

  Interval(const Executor& ex, Clock::duration period, MissedTick mode = MissedTick::Burst)
      : timer_(ex), period_(period), mode_(mode), due_(Clock::now()) {
    timer_.expires_at(due_);
  }

  // Waits for the next tick and returns the time it was due.
  awaitable<Clock::time_point> tick() {
    co_await timer_.async_wait(asio::use_awaitable);
    auto due = due_;
    due_ = next_tick(mode_, due_, Clock::now(), period_);
    timer_.expires_at(due_);
    co_return due;
  }

  // Starts the schedule afresh: the next tick is one period from now.
  void reset() {
    due_ = Clock::now() + period_;
    timer_.expires_at(due_);
  }

  // For select(): the next tick is due (tick() would not wait).
  bool is_ready() const { return Clock::now() >= due_; }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return timer_.async_wait(std::forward<Token>(token));
  }

  Clock::duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  MissedTick mode_;
  Clock::time_point due_;
};

}  // namespace nusk::rt

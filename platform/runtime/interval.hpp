#pragma once
// Periodic interval. The first tick is immediate; later ticks come one period
// apart. When ticks were missed (the consumer was slow), Burst fires them one
// after the other without waiting until the schedule has caught up, Skip
// fires once at once and then keeps to the original grid, dropping the rest.

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "platform/runtime/detail/wait_list.hpp"
#include "platform/runtime/time.hpp"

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

// Ticks on a TimeSource. A zero or negative period is refused
// (std::invalid_argument): such an interval would spin or divide by zero.
class Interval {
 public:
  Interval(TimeRef time, const Executor& ex, Duration period, MissedTick mode = MissedTick::Burst)
      : time_(std::move(time)), ex_(ex), period_(checked(period)), mode_(mode), due_(time_->mono_now()) {}

  // Waits for the next tick and returns the time it was due.
  awaitable<MonoTime> tick() {
    MonoTime due = due_;
    co_await time_->sleep_until(due);
    MonoTime now = time_->mono_now();
    due_ = next_tick(mode_, due_, now, period_);
    co_return due;
  }

  // Starts the schedule afresh: the next tick is one period from now.
  void reset() { due_ = time_->mono_now() + period_; }

  // For select(): the next tick is due (tick() would not wait).
  bool is_ready() const { return time_->mono_now() >= due_; }
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return time_->async_wait_until(due_, std::forward<Token>(token));
  }

  Duration period() const { return period_; }
  const TimeRef& time() const { return time_; }

 private:
  static Duration checked(Duration period) {
    if (period <= Duration::zero()) throw std::invalid_argument("interval period must be above zero");
    return period;
  }

  TimeRef time_;
  Executor ex_;
  Duration period_;
  MissedTick mode_;
  MonoTime due_;
};

}  // namespace nusk::rt

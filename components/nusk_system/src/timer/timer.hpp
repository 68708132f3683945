#pragma once
// The process-wide timer, driven by the thread named "timer" and reading a
// ratchet clock over the monotonic clock. Its handle makes delays and
// intervals from any thread, independent of the io contexts' own timers:
//
//   auto st = co_await GLOBAL_TIMER_HANDLE->delay_until(deadline);
//   nusk::timer::Interval ticks(*GLOBAL_TIMER_HANDLE, first, period);

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/runtime/time.hpp"
#include "platform/timer/timer.hpp"

namespace nusk_system::system_mod::timer {

inline constexpr std::string_view kTarget = "nusk_system::system_mod::timer";

using nusk::timer::Instant;
using nusk::timer::TimerHandle;

// The monotonic clock of a time source: by default the process's one source
// over the operating system's monotonic clock.
class SystemClock : public nusk::timer::Clock {
 public:
  explicit SystemClock(nusk::rt::TimeRef time = nusk::rt::TimeSource::system()) : time_(std::move(time)) {}
  Instant now() const override { return time_->mono_now(); }
  const nusk::rt::TimeRef& time() const { return time_; }

 private:
  nusk::rt::TimeRef time_;
};

// A clock over a source clock that never goes back: it reports the base
// instant plus the greatest whole number of milliseconds elapsed so far.
class RatchetClock : public nusk::timer::Clock {
 public:
  explicit RatchetClock(std::shared_ptr<const nusk::timer::Clock> source);
  Instant now() const override;

 private:
  std::shared_ptr<const nusk::timer::Clock> source_;
  Instant base_;
  mutable std::mutex mu_;
  mutable uint64_t greatest_ms_ = 0;
};

// Starts a thread (through the thread wrapper) that drives a new timer over a
// ratchet clock laid on `source`, waiting on the source's time, and returns
// the timer's handle. The thread is named `name`, or `name` + "::" + the
// calling thread's tag when it has one.
nusk::Result<TimerHandle> start_timer_thread(const std::string& name,
                                             std::shared_ptr<const SystemClock> source);

// The handle of the process-wide timer; the first access starts the "timer"
// thread and waits for it. If the thread cannot be started, the failure is
// logged and every wait on the handle ends with the timer's shut-down error.
class GlobalTimerHandle {
 public:
  const TimerHandle& get() const;
  const TimerHandle& operator*() const { return get(); }
  const TimerHandle* operator->() const { return &get(); }
};

inline constexpr GlobalTimerHandle GLOBAL_TIMER_HANDLE{};

}  // namespace nusk_system::system_mod::timer

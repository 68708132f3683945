/*
 * Provides a clock that does not run backwards and starts the thread that drives a timer. The new
 * thread builds the timer on its own stack, passes a handle back through a promise and then keeps
 * running it, while the starter waits for that handle. The global handle is made this way on first
 * use.
 */
#include "components/nusk_system/src/timer/timer.hpp"

#include <future>

#include "components/nusk_system/src/thread/thread.hpp"
#include "platform/log/log.hpp"

namespace nusk_system::system_mod::timer {

// Reads the member, since the parameter has been moved from; source_ must therefore be declared
// before base_.
RatchetClock::RatchetClock(std::shared_ptr<const nusk::timer::Clock> source)
    : source_(std::move(source)), base_(source_->now()) {}

Instant RatchetClock::now() const {
  std::lock_guard lock(mu_);
  Instant reading = source_->now();
  uint64_t elapsed = 0;
  if (reading > base_)
    elapsed =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(reading - base_).count());
  // Readings of 100 ms and then 40 ms after the base both return base + 100 ms.
  if (elapsed > greatest_ms_) greatest_ms_ = elapsed;
  return base_ + std::chrono::milliseconds(greatest_ms_);
}

nusk::Result<TimerHandle> start_timer_thread(const std::string& name,
                                             std::shared_ptr<const SystemClock> source) {
  // Taken before source is moved into the clock.
  nusk::rt::TimeRef time = source->time();
  auto clock = std::make_shared<RatchetClock>(std::move(source));
  std::string thread_name = name;
  // A caller named "pool::worker" gets a thread called "timer::worker".
  if (auto tag = get_tag_from_thread_name()) thread_name += "::" + *tag;

  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto handed_over = std::make_shared<std::promise<TimerHandle>>();
  auto handle = handed_over->get_future();
  auto spawned = thread::StdThreadBuildWrapper::spawn_wrapper(nusk::thread::Builder().name(thread_name),
                                                              [clock, time, tx = std::move(handed_over)] {
                                                                nusk::timer::Timer timer(clock, time);
                                                                tx->set_value(timer.handle());
                                                                timer.run();  // turns until the process ends
                                                              });
  if (!spawned) return std::unexpected(spawned.error());
  spawned->detach();
  return handle.get();
}

const TimerHandle& GlobalTimerHandle::get() const {
  // Initialised once, with concurrent first callers waiting. A failed start is kept as well, so
  // later calls get the shut-down handle without another attempt.
  static const TimerHandle handle = [] {
    auto source = std::make_shared<SystemClock>();
    auto h = start_timer_thread("timer", source);
    if (h) return *h;
    NUSK_ERROR(kTarget, "failed to start the timer thread, err={}", h.error().message());
    return nusk::timer::Timer::shut_down_handle(source);
  }();
  return handle;
}

}  // namespace nusk_system::system_mod::timer

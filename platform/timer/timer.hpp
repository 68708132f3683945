#pragma once
// A timer driven by a thread of its own: deadlines are kept in order, the
// driving thread parks until the earliest one is due (or a new one is
// registered) and completes what is due. Time comes from a replaceable clock.
// Handles are cheap copies usable from any thread; waits complete on the
// waiter's own executor, so a coroutine resumes where it awaited.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::timer {

namespace asio = boost::asio;

// The instants of the process's one time source (rt::TimeSource's
// monotonic clock), which the timer's clocks read.
using Instant = rt::MonoTime;
using Duration = rt::Duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

using ErrorCode = boost::system::error_code;

enum class TimerErrc { shut_down = 1 };
const boost::system::error_category& timer_category();
inline ErrorCode make_error_code(TimerErrc e) { return {static_cast<int>(e), timer_category()}; }

namespace detail {

struct TimerState {
  TimerState(std::shared_ptr<const Clock> c, rt::TimeRef t) : clock(std::move(c)), time(std::move(t)) {}

  using Key = std::pair<Instant, uint64_t>;
  using Completion = std::move_only_function<void(ErrorCode)>;

  // Registers a completion; completes it at once (on its executor) when the
  // timer has shut down. Returns the key for cancel().
  Key add(Instant deadline, Completion c);
  // Completes the entry with operation_aborted if it is still waiting.
  void cancel(Key key);
  void shutdown();
  // Drives the timer on the calling thread until shutdown: the thread parks
  // in an io_context of its own until the time source's wait for the
  // earliest deadline completes or a new registration wakes it, then
  // completes what is due.
  void run();

  std::shared_ptr<const Clock> clock;  // the readings that decide what is due
  rt::TimeRef time;                    // the waits (the clock reads the same source)
  std::mutex mu;
  std::map<Key, Completion> waiting;
  uint64_t next_id = 0;
  bool down = false;
  asio::io_context* io = nullptr;  // the driving thread's, while run() runs

 private:
  // On the driving thread: completes what is due and waits for the next.
  void turn();
  std::optional<Instant> armed_;
  std::shared_ptr<asio::cancellation_signal> arm_sig_;
  uint64_t arm_gen_ = 0;
};

}  // namespace detail

class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<detail::TimerState> s) : s_(std::move(s)) {}

  bool valid() const { return s_ != nullptr; }
  bool operator==(const TimerHandle&) const = default;
  // The timer's clock.
  Instant now() const { return s_->clock->now(); }

  // Completes with an empty ErrorCode at the deadline, with
  // asio::error::operation_aborted when cancelled through the token's
  // cancellation slot, or with TimerErrc::shut_down. The handler runs on its
  // associated executor. Signature void(ErrorCode).
  template <class Token>
  auto async_wait_until(Instant deadline, Token&& token) const {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [](auto handler, std::shared_ptr<detail::TimerState> s, Instant d) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          auto key = s->add(d, [h = std::move(handler), w = std::move(work)](ErrorCode ec) mutable {
            auto ex = w.get_executor();
            asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
          });
          if (slot.is_connected()) {
            std::weak_ptr<detail::TimerState> weak = s;
            slot.assign([weak, key](asio::cancellation_type) {
              if (auto st = weak.lock()) st->cancel(key);
            });
          }
        },
        token, s_, deadline);
  }

  // Coroutine forms. An error means the wait was cancelled or the timer has
  // shut down.
  asio::awaitable<Status> delay_until(Instant deadline) const;
  asio::awaitable<Status> delay_for(Duration d) const;

 private:
  std::shared_ptr<detail::TimerState> s_;
};

// Ticks at first, first + period, first + 2 * period, ...: a late tick fires
// at once and the schedule does not drift.
class Interval {
 public:
  Interval(TimerHandle h, Instant first, Duration period) : h_(std::move(h)), next_(first), period_(period) {}
  // Waits for the next tick and returns its deadline.
  asio::awaitable<Result<Instant>> tick();

 private:
  TimerHandle h_;
  Instant next_;
  Duration period_;
};

// Owns the timer state and drives it from the thread that calls run().
class Timer {
 public:
  // `clock` reads `time`'s monotonic clock (perhaps through a ratchet);
  // `time` gives the waits.
  explicit Timer(std::shared_ptr<const Clock> clock, rt::TimeRef time = rt::TimeSource::system());
  // Shuts the timer down: waiting and later waits end with TimerErrc::shut_down.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  TimerHandle handle() const { return TimerHandle(s_); }
  // Turns the timer until shutdown() is called.
  void run() { s_->run(); }
  void shutdown() { s_->shutdown(); }

  // A handle whose waits all end with TimerErrc::shut_down.
  static TimerHandle shut_down_handle(std::shared_ptr<const Clock> clock);

 private:
  std::shared_ptr<detail::TimerState> s_;
};

}  // namespace nusk::timer

template <>
struct boost::system::is_error_code_enum<nusk::timer::TimerErrc> : std::true_type {};

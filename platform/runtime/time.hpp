#pragma once
// The one source of time of the process: wall-clock and monotonic readings
// and waits on the monotonic clock. Everything time-driven takes a TimeRef,
// so that tests hand in a ManualTime and move time by hand instead of
// sleeping. A wait always completes on the waiter's own executor, with an
// empty error_code at its deadline or with operation_aborted when it is
// cancelled through its handler's cancellation slot.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace nusk::rt {

namespace asio = boost::asio;
using error_code = boost::system::error_code;
using asio::awaitable;
using Executor = asio::any_io_executor;

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class TimeSource {
 public:
  using Completion = std::move_only_function<void(error_code)>;

  virtual ~TimeSource() = default;
  virtual WallTime wall_now() const = 0;
  virtual MonoTime mono_now() const = 0;

  // The primitive every wait is built on: runs `done` on `ex` once `deadline`
  // has come (empty error_code), or with operation_aborted once `slot` (when
  // connected) is emitted first. `done` runs exactly once.
  virtual void wait_until(MonoTime deadline, Executor ex, asio::cancellation_slot slot,
                          Completion done) const = 0;

  // Asio form of wait_until: signature void(error_code); the handler's
  // associated executor and cancellation slot are honoured.
  template <class Token>
  auto async_wait_until(MonoTime deadline, Token&& token) const {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, MonoTime d) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto work = asio::make_work_guard(asio::get_associated_executor(handler));
          Executor ex = work.get_executor();
          wait_until(d, ex, slot, [h = std::move(handler), w = std::move(work)](error_code ec) mutable {
            std::move(h)(ec);
          });
        },
        token, deadline);
  }

  // Coroutine forms; a cancelled sleep throws system_error(operation_aborted)
  // like any other Asio wait.
  awaitable<void> sleep_until(MonoTime deadline) const;
  awaitable<void> sleep_for(Duration d) const;

  // The process's real clocks, with Asio timers on the waiter's executor.
  static std::shared_ptr<const TimeSource> system();
};

using TimeRef = std::shared_ptr<const TimeSource>;

// Time that moves only when told to. Waits are parked in deadline order;
// advance() moves the clocks forward and completes every wait that falls due,
// earliest first, each on its own executor, with the clocks standing at that
// wait's deadline while it is released. advance() does not wait for the woken
// coroutines to run: a test drives its executors between steps (see the test
// helpers). Safe to use from any thread. Create it with std::make_shared.
//
// Like a real timer's, a parked wait ends with the execution context it
// completes on: when that context shuts down (Runtime::shutdown, or the
// io_context's destruction) the wait is destroyed without running, and with
// it the coroutine frame parked on it. A coroutine that holds a reference to
// this source while it waits therefore forms no cycle that outlives the
// context.
namespace detail {
class ManualTimeParking;
}

class ManualTime final : public TimeSource, public std::enable_shared_from_this<ManualTime> {
 public:
  explicit ManualTime(WallTime wall = WallTime(std::chrono::seconds(1'700'000'000)),
                      MonoTime mono = MonoTime(std::chrono::hours(1)));

  WallTime wall_now() const override;
  MonoTime mono_now() const override;
  void wait_until(MonoTime deadline, Executor ex, asio::cancellation_slot slot,
                  Completion done) const override;

  // Moves both clocks forward by `d` (negative durations are ignored) and
  // releases the waits that fall due, in deadline order.
  void advance(Duration d);
  // Moves the clocks to the earliest parked deadline and releases it (and any
  // others due at the same instant); false when nothing is parked.
  bool advance_to_next();
  // Sets the wall clock only (the monotonic clock never goes back).
  void set_wall(WallTime t);

  // Waits parked now, and the earliest of their deadlines.
  size_t waiters() const;
  std::optional<MonoTime> next_deadline() const;

 private:
  struct Waiter {
    Executor ex;
    Completion done;
  };
  using Key = std::pair<MonoTime, uint64_t>;
  friend class detail::ManualTimeParking;
  static void release(Waiter w, error_code ec);
  void cancel(Key key) const;
  // Removes the waits that complete on `ctx` and hands them to the caller,
  // which destroys them outside the lock.
  std::vector<Waiter> take_parked_on(const asio::execution_context& ctx) const;

  mutable std::mutex mu_;
  WallTime wall_;
  MonoTime mono_;
  mutable std::map<Key, Waiter> waiting_;
  mutable uint64_t seq_ = 0;
};

}  // namespace nusk::rt

#pragma once
// Spawning tasks: a TaskHandle can abort its task and await its end. Dropping
// the handle detaches the task, which runs on.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/runtime/detail/wait_list.hpp"
#include "platform/runtime/runtime.hpp"

namespace nusk::rt {

// Why a task gave no result: it was aborted, or it ended with an exception.
struct JoinError {
  bool cancelled = false;
  std::string what;
};

template <class T>
using JoinResult = std::expected<T, JoinError>;

namespace detail {
template <class T>
struct TaskState : Lockable {
  explicit TaskState(Executor e) : ex(std::move(e)) {}
  Executor ex;
  asio::cancellation_signal signal;  // used on `ex` only
  bool aborted = false;
  std::optional<JoinResult<T>> result;
  WaitList waiters;

  void finish(std::exception_ptr e) {
    std::lock_guard lock(mu);
    result.emplace(std::unexpected(error_of(e)));
    waiters.wake_all();
  }
  JoinError error_of(std::exception_ptr e) const {
    JoinError err;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      err.cancelled = aborted && se.code() == asio::error::operation_aborted;
      err.what = se.what();
    } catch (const std::exception& ex) {
      err.what = ex.what();
    } catch (...) {
      err.what = "unknown exception";
    }
    return err;
  }
};
}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  // Asks the task to stop: its current (or next) wait ends with
  // operation_aborted. Returns at once; no effect on an ended task.
  void abort() const {
    if (!st_) return;
    asio::post(st_->ex, [st = st_] {
      {
        std::lock_guard lock(st->mu);
        if (st->result) return;
        st->aborted = true;
      }
      st->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->result.has_value();
  }

  // Waits for the task's end; the result moves out, a second join sees a
  // JoinError.
  awaitable<JoinResult<T>> join() {
    if (!st_) co_return std::unexpected(JoinError{false, "no task"});
    co_await async_wait_on(
        st_, &detail::TaskState<T>::waiters,
        [](const detail::TaskState<T>& s) { return s.result.has_value(); }, asio::use_awaitable);
    std::lock_guard lock(st_->mu);
    JoinResult<T> r = std::move(*st_->result);
    st_->result.emplace(std::unexpected(JoinError{false, "already joined"}));
    co_return r;
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// Spawns `task` on `ex` (an io executor of the runtime).
template <class T>
TaskHandle<T> spawn(Executor ex, awaitable<T> task) {
  auto st = std::make_shared<detail::TaskState<T>>(ex);
  auto slot = st->signal.slot();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, [st](std::exception_ptr e) {
                     st->signal.slot().clear();
                     if (e) return st->finish(e);
                     std::lock_guard lock(st->mu);
                     st->result.emplace();
                     st->waiters.wake_all();
                   }));
  } else {
    asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(slot, [st](std::exception_ptr e, T v) {
                     st->signal.slot().clear();
                     if (e) return st->finish(e);
                     std::lock_guard lock(st->mu);
                     st->result.emplace(std::move(v));
                     st->waiters.wake_all();
                   }));
  }
  return TaskHandle<T>(std::move(st));
}

// Spawns on the next io executor of the global runtime.
template <class T>
TaskHandle<T> spawn(awaitable<T> task) {
  return spawn(Runtime::global()->executor(), std::move(task));
}

}  // namespace nusk::rt

#pragma once
// Asynchronous once-cell: set at most once, by the first caller whose
// initialiser succeeds. Concurrent callers wait for the one that runs the
// initialiser; when it fails (or is cancelled) the next waiter runs its own.

#include <atomic>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "platform/base/error.hpp"
#include "platform/runtime/detail/wait_list.hpp"

namespace nusk::rt {

namespace detail {
struct OnceState : Lockable {
  bool running = false;  // an initialiser is in progress
  bool set = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OnceCell {
 public:
  OnceCell() : st_(std::make_shared<detail::OnceState>()) {}
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, or nullptr while unset.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // Sets the value unless it is set or being initialised; false then.
  bool set(T v) {
    std::lock_guard lock(st_->mu);
    if (st_->set || st_->running) return false;
    publish(std::move(v));
    return true;
  }

  // The value, initialised with `init` (a callable returning
  // awaitable<Result<T>>) when nobody has set it yet. `init`'s error is
  // returned to this caller only.
  template <class F>
  awaitable<Result<const T*>> get_or_try_init(F init) {
    for (;;) {
      if (auto* v = get()) co_return v;
      bool mine = false;
      {
        std::lock_guard lock(st_->mu);
        if (st_->set) continue;
        if (!st_->running) mine = st_->running = true;
      }
      if (!mine) {
        co_await async_wait_on(
            st_, &detail::OnceState::waiters, [](const detail::OnceState& s) { return s.set || !s.running; },
            asio::use_awaitable);
        continue;
      }
      // Gives the turn to a waiter when the initialiser fails, throws or its
      // frame is destroyed.
      struct Turn {
        detail::OnceState* s;
        bool done = false;
        ~Turn() {
          if (done) return;
          std::lock_guard lock(s->mu);
          s->running = false;
          s->waiters.wake_one();
        }
      } turn{st_.get()};
      Result<T> r = co_await init();
      if (!r) co_return std::unexpected(std::move(r).error());
      std::lock_guard lock(st_->mu);
      turn.done = true;
      publish(std::move(*r));
      co_return &*value_;
    }
  }

  // Infallible form: `init` returns awaitable<T>; the result is never null.
  template <class F>
  awaitable<const T*> get_or_init(F init) {
    auto wrapped = [&init]() -> awaitable<Result<T>> { co_return co_await init(); };
    auto r = co_await get_or_try_init(wrapped);
    co_return *r;
  }

 private:
  // Caller holds the lock.
  void publish(T v) {
    value_.emplace(std::move(v));
    st_->set = true;
    st_->running = false;
    ready_.store(true, std::memory_order_release);
    st_->waiters.wake_all();
  }

  std::shared_ptr<detail::OnceState> st_;
  std::optional<T> value_;
  std::atomic<bool> ready_{false};
};

}  // namespace nusk::rt

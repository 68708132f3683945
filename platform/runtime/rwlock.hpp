#pragma once
// Asynchronous read/write lock guarding a value. Fair in arrival order: a
// waiting writer holds back the readers that come after it, and on release
// the longest waiter goes first (a run of waiting readers goes together).
// Guards are RAII objects that may be held across co_await. A wait that is
// cancelled before the lock was granted leaves the queue; one granted at the
// moment of cancellation still yields its guard, which releases it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/detail/wait_list.hpp"
#include "platform/runtime/time.hpp"

namespace nusk::rt {

namespace detail {

class RwLockCore : public Lockable {
 public:
  enum Mode { Read = 0, Write = 1 };

  bool try_acquire(Mode m) {
    std::lock_guard lock(mu);
    if (!waiters_.empty() || !compatible(m)) return false;
    take(m);
    return true;
  }

  template <class Token>
  auto async_acquire(Mode m, Token&& token) {
    return asio::async_initiate<Token, void(error_code)>(
        [this](auto handler, Mode m) {
          std::unique_lock lock(mu);
          if (waiters_.empty() && compatible(m)) {
            take(m);
            lock.unlock();
            post_now(std::move(handler));
            return;
          }
          waiters_.park(std::move(handler), *this, m);
        },
        token, m);
  }

  void release(Mode m) {
    std::lock_guard lock(mu);
    if (m == Write)
      writer_ = false;
    else
      --readers_;
    grant();
  }

  void on_waiter_cancelled() override { grant(); }

  bool has_waiters() {
    std::lock_guard lock(mu);
    return !waiters_.empty();
  }

 private:
  bool compatible(Mode m) const { return m == Read ? !writer_ : !writer_ && readers_ == 0; }
  void take(Mode m) {
    if (m == Write)
      writer_ = true;
    else
      ++readers_;
  }
  // Hands the lock to the waiters at the head while they fit.
  void grant() {
    while (!waiters_.empty()) {
      Mode m = Mode(waiters_.front()->tag);
      if (!compatible(m)) return;
      take(m);
      waiters_.pop_front()->post_complete({});
    }
  }

  size_t readers_ = 0;
  bool writer_ = false;
  WaitList waiters_;
};

}  // namespace detail

template <class T>
class RwLock;

template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  ReadGuard& operator=(ReadGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
  }
  ~ReadGuard() { unlock(); }
  const T& operator*() const { return lock_->value_; }
  const T* operator->() const { return &lock_->value_; }
  // Releases early.
  void unlock() {
    if (lock_) std::exchange(lock_, nullptr)->core_->release(detail::RwLockCore::Read);
  }

 private:
  friend class RwLock<T>;
  explicit ReadGuard(const RwLock<T>* l) : lock_(l) {}
  const RwLock<T>* lock_;
};

template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  WriteGuard& operator=(WriteGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      lock_ = std::exchange(o.lock_, nullptr);
    }
    return *this;
  }
  ~WriteGuard() { unlock(); }
  T& operator*() const { return lock_->value_; }
  T* operator->() const { return &lock_->value_; }
  void unlock() {
    if (lock_) std::exchange(lock_, nullptr)->core_->release(detail::RwLockCore::Write);
  }

 private:
  friend class RwLock<T>;
  explicit WriteGuard(RwLock<T>* l) : lock_(l) {}
  RwLock<T>* lock_;
};

// The lock must outlive its guards.
template <class T>
class RwLock {
 public:
  template <class... A>
  explicit RwLock(A&&... a) : value_(std::forward<A>(a)...), core_(std::make_shared<detail::RwLockCore>()) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  // A lock that is free and has no waiters is taken without a trip through
  // the executor's queue; the order of arrival is kept all the same.
  awaitable<ReadGuard<T>> read() const {
    if (!core_->try_acquire(detail::RwLockCore::Read))
      co_await core_->async_acquire(detail::RwLockCore::Read, asio::use_awaitable);
    co_return ReadGuard<T>(this);
  }
  awaitable<WriteGuard<T>> write() {
    if (!core_->try_acquire(detail::RwLockCore::Write))
      co_await core_->async_acquire(detail::RwLockCore::Write, asio::use_awaitable);
    co_return WriteGuard<T>(this);
  }
  // The write lock, or none once `deadline` on `time` has come first: the
  // wait then leaves the queue, and the waiters behind it go on as before.
  awaitable<std::optional<WriteGuard<T>>> write_until(TimeRef time, MonoTime deadline) {
    if (core_->try_acquire(detail::RwLockCore::Write)) co_return WriteGuard<T>(this);
    if (time->mono_now() >= deadline) co_return std::nullopt;
    // Both signals are used on this coroutine's executor only, where the
    // timer's completion runs too; the shared state outlives whichever ends
    // last.
    struct Wait {
      asio::cancellation_signal lock_wait;
      asio::cancellation_signal timer;
      bool timer_done = false;
    };
    auto w = std::make_shared<Wait>();
    Executor ex = co_await asio::this_coro::executor;
    time->wait_until(deadline, ex, w->timer.slot(), [w](error_code ec) {
      w->timer_done = true;
      if (!ec) w->lock_wait.emit(asio::cancellation_type::terminal);
    });
    auto token = asio::bind_cancellation_slot(w->lock_wait.slot(), asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await core_->async_acquire(detail::RwLockCore::Write, std::move(token));
    if (!w->timer_done) w->timer.emit(asio::cancellation_type::terminal);
    if (ec) co_return std::nullopt;
    co_return WriteGuard<T>(this);
  }
  std::optional<ReadGuard<T>> try_read() const {
    if (!core_->try_acquire(detail::RwLockCore::Read)) return std::nullopt;
    return ReadGuard<T>(this);
  }
  std::optional<WriteGuard<T>> try_write() {
    if (!core_->try_acquire(detail::RwLockCore::Write)) return std::nullopt;
    return WriteGuard<T>(this);
  }
  // True while a caller waits for the lock: tests reach an interleaving
  // with it (a task parked behind a guard the test holds).
  bool has_waiters() const { return core_->has_waiters(); }

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;
  mutable T value_;
  std::shared_ptr<detail::RwLockCore> core_;
};

}  // namespace nusk::rt

#pragma once
// Unbounded FIFO queue: many senders, one receiver. Sending never waits. The
// queue is closed for the receiver when every sender is gone and nothing is
// left, and for the senders when the receiver is gone (queued messages are
// then destroyed unhandled). Waiting is cancellation-safe: a cancelled wait
// takes nothing out of the queue.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/detail/wait_list.hpp"

namespace nusk::rt {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct QueueState : Lockable {
  std::deque<T> items;
  size_t senders = 1;
  bool receiver_alive = true;
  WaitList readers;
};
}  // namespace detail

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel();

template <class T>
class Sender {
 public:
  Sender() = default;  // a sender of no queue: every send fails
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mu);
      ++st_->senders;
    }
  }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; false (and `value` is destroyed) when the receiver is gone.
  bool send(T value) const {
    if (!st_) return false;
    std::unique_lock lock(st_->mu);
    if (!st_->receiver_alive) {
      lock.unlock();
      return false;
    }
    st_->items.push_back(std::move(value));
    st_->readers.wake_all();
    return true;
  }

  // True once the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return !st_->receiver_alive;
  }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Sender(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      if (--st_->senders == 0) st_->readers.wake_all();
    }
    st_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next message, or nullopt once the queue is closed and empty.
  // Cancelling the wait (operation_aborted is thrown) loses no message.
  awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto v = try_recv()) co_return v;
      if (is_closed()) co_return std::nullopt;
      co_await async_wait_ready(asio::use_awaitable);
    }
  }

  // The next message when one is queued, without waiting.
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lock(st_->mu);
    if (st_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(st_->items.front()));
    st_->items.pop_front();
    return v;
  }

  // Closed: every sender is gone and no message is left.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return st_->senders == 0 && st_->items.empty();
  }

  // A message is queued, or the queue is closed (recv would not wait).
  bool is_ready() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return !st_->items.empty() || st_->senders == 0;
  }

  size_t len() const {
    if (!st_) return 0;
    std::lock_guard lock(st_->mu);
    return st_->items.size();
  }

  // Completes (void(error_code)) once is_ready() holds; takes nothing.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return async_wait_on(
        st_, &detail::QueueState<T>::readers,
        [](const detail::QueueState<T>& s) { return !s.items.empty() || s.senders == 0; },
        std::forward<Token>(token));
  }

  // Closes the queue for the senders and destroys what is queued.
  void close() { release(); }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded_channel<T>();
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->items);
      st_->readers.wake_all();
    }
    st_.reset();
    // `dropped` is destroyed here, outside the lock: a message may own
    // channel ends whose release locks other states.
  }

  std::shared_ptr<detail::QueueState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace nusk::rt

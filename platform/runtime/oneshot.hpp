#pragma once
// One-shot channel: one value, sent at most once. Destroying the sender
// without sending closes the channel, and the receiver sees that.

#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/detail/wait_list.hpp"

namespace nusk::rt {

// The value of a one-shot channel that carries no value.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {
template <class T>
struct OneshotState : Lockable {
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};
}  // namespace detail

template <class T = Unit>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

template <class T = Unit>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers `value` and gives up the sender. False when the receiver is
  // gone or the sender was already used; `value` is then destroyed.
  bool send(T value = T{}) {
    if (!st_) return false;
    auto st = std::move(st_);
    std::unique_lock lock(st->mu);
    st->sender_alive = false;
    if (!st->receiver_alive) return false;
    st->value.emplace(std::move(value));
    st->waiters.wake_all();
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
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  void release() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      st_->sender_alive = false;
      st_->waiters.wake_all();
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T = Unit>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender was destroyed unsent (or the value
  // was already taken). A cancelled wait takes nothing.
  awaitable<std::optional<T>> recv() {
    for (;;) {
      if (is_ready()) co_return try_recv();
      co_await async_wait_ready(asio::use_awaitable);
    }
  }

  // The value if it has arrived (and was not taken yet).
  std::optional<T> try_recv() {
    if (!st_) return std::nullopt;
    std::lock_guard lock(st_->mu);
    if (!st_->value) return std::nullopt;
    std::optional<T> v = std::move(st_->value);
    st_->value.reset();
    return v;
  }

  // The value has arrived, or it never will (recv would not wait).
  bool is_ready() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return ready(*st_);
  }

  // The sender is gone without a value left to take.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mu);
    return !st_->sender_alive && !st_->value;
  }

  template <class Token>
  auto async_wait_ready(Token&& token) {
    return async_wait_on(st_, &detail::OneshotState<T>::waiters, &OneshotReceiver::ready,
                         std::forward<Token>(token));
  }

  // Refuses the value: a later send fails.
  void close() { release(); }

  explicit operator bool() const { return st_ != nullptr; }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  static bool ready(const detail::OneshotState<T>& s) { return s.value.has_value() || !s.sender_alive; }

  void release() {
    if (!st_) return;
    std::optional<T> dropped;
    {
      std::lock_guard lock(st_->mu);
      st_->receiver_alive = false;
      dropped.swap(st_->value);
      st_->waiters.wake_all();
    }
    st_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace nusk::rt

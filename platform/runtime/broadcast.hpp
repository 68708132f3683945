#pragma once
// Broadcast channel: every receiver sees every event published after it
// subscribed, in order. The channel keeps only the latest `capacity` events;
// a receiver that fell further behind gets a lag error telling how many it
// missed and then continues with the oldest kept event. Publishing never
// waits.

#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "platform/runtime/detail/wait_list.hpp"

namespace nusk::rt {

struct BroadcastError {
  enum Kind { Closed, Lagged, Empty } kind = Closed;
  uint64_t missed = 0;  // for Lagged
  // Empty is only returned by try_recv: nothing is waiting yet.
  bool operator==(const BroadcastError&) const = default;
};

template <class T>
using BroadcastResult = std::expected<T, BroadcastError>;

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

namespace detail {
template <class T>
struct BroadcastState : Lockable {
  explicit BroadcastState(size_t cap) : capacity(cap ? cap : 1) {}
  size_t capacity;
  std::deque<T> ring;     // the kept events, oldest first
  uint64_t head_seq = 0;  // sequence number of ring.front()
  size_t senders = 1;
  size_t receivers = 1;
  WaitList waiters;
  uint64_t tail_seq() const { return head_seq + ring.size(); }
};
}  // namespace detail

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(size_t capacity);

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    std::lock_guard lock(st_->mu);
    ++st_->senders;
  }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    if (--st_->senders == 0) st_->waiters.wake_all();
  }

  // Publishes `value`; returns the number of receivers that will see it.
  size_t send(T value) const {
    std::optional<T> evicted;
    std::lock_guard lock(st_->mu);
    st_->ring.push_back(std::move(value));
    if (st_->ring.size() > st_->capacity) {
      evicted.emplace(std::move(st_->ring.front()));
      st_->ring.pop_front();
      ++st_->head_seq;
    }
    st_->waiters.wake_all();
    return st_->receivers;
  }

  // A new receiver that sees the events published from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver<T>(st_, st_->tail_seq());
  }

  size_t receiver_count() const {
    std::lock_guard lock(st_->mu);
    return st_->receivers;
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : st_(std::move(o.st_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  // The next event; Lagged when events were lost to the ring's capacity;
  // Closed when every sender is gone and this receiver has seen the rest. A
  // cancelled wait takes nothing.
  awaitable<BroadcastResult<T>> recv() {
    for (;;) {
      if (is_ready()) co_return try_recv();
      co_await async_wait_ready(asio::use_awaitable);
    }
  }

  // Like recv without waiting: Empty when nothing is waiting yet.
  BroadcastResult<T> try_recv() {
    std::lock_guard lock(st_->mu);
    auto& s = *st_;
    if (next_ < s.head_seq) {
      uint64_t missed = s.head_seq - next_;
      next_ = s.head_seq;
      return std::unexpected(BroadcastError{BroadcastError::Lagged, missed});
    }
    if (next_ < s.tail_seq()) return s.ring[next_++ - s.head_seq];
    return std::unexpected(
        BroadcastError{s.senders == 0 ? BroadcastError::Closed : BroadcastError::Empty, 0});
  }

  // An event (or a lag) is waiting, or the channel is closed.
  bool is_ready() const {
    std::lock_guard lock(st_->mu);
    return ready(*st_);
  }

  template <class Token>
  auto async_wait_ready(Token&& token) {
    return async_wait_on(
        st_, &detail::BroadcastState<T>::waiters,
        [this](const detail::BroadcastState<T>& s) { return ready(s); }, std::forward<Token>(token));
  }

  // Another receiver at this one's position.
  BroadcastReceiver clone() const {
    std::lock_guard lock(st_->mu);
    ++st_->receivers;
    return BroadcastReceiver(st_, next_);
  }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel<T>(size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st, uint64_t next)
      : st_(std::move(st)), next_(next) {}

  bool ready(const detail::BroadcastState<T>& s) const { return next_ < s.tail_seq() || s.senders == 0; }

  void release() {
    if (!st_) return;
    std::lock_guard lock(st_->mu);
    --st_->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  uint64_t next_ = 0;  // sequence number of the next event to hand out
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(size_t capacity) {
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(st), BroadcastReceiver<T>(st, 0)};
}

}  // namespace nusk::rt

#pragma once
// Sliding-window rates over the monotonic clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "src/meta/writer/common/wall_time.hpp"

namespace nusk::meta::writer::common {

// The entries of a window, oldest first: a vector whose front is dropped by
// moving past it, compacted once the dropped part is half of it. Every shard
// has two counters, most of them with one entry or none, and a double-ended
// queue would allocate some 600 bytes for each of them up front.
template <class T>
class WindowEntries {
 public:
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  const T& front() const { return items_[head_]; }
  const T& back() const { return items_.back(); }
  T& back() { return items_.back(); }
  auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() const { return items_.end(); }
  template <class... A>
  void emplace_back(A&&... a) {
    items_.emplace_back(std::forward<A>(a)...);
  }
  void push_back(T v) { items_.push_back(std::move(v)); }
  void pop_front() {
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 16 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};

// A byte rate: one entry per recorded amount, oldest first.
class RateCounter {
 public:
  explicit RateCounter(std::chrono::nanoseconds window) : window_(window) {}

  // Appends (now, count), then drops the entries older than the window (an
  // entry exactly one window old stays).
  void record(uint64_t count, MonoTime now);

  // Bytes per second over the entries at most one window old: their sum over
  // the time between the first and the last of them, or over the whole window
  // when they share one instant. 0 when nothing qualifies or the sum is 0.
  // Drops nothing.
  double bps(MonoTime now) const;

  uint64_t total() const { return total_; }
  size_t size() const { return samples_.size(); }
  std::chrono::nanoseconds window() const { return window_; }

 private:
  WindowEntries<std::pair<MonoTime, uint64_t>> samples_;
  std::chrono::nanoseconds window_;
  uint64_t total_ = 0;
};

// An event rate: one entry per instant with the events recorded at it, oldest
// first. A busy shard is written thousands of times a second and the window
// is long: events of one instant (the appends of one commit) share an entry.
class QpsCounter {
 public:
  explicit QpsCounter(std::chrono::nanoseconds window) : window_(window) {}

  // Records `n` events at t, then drops the entries that lie more than one
  // window before t.
  void record(MonoTime t, uint64_t n = 1);

  // Events per second. With n events at most one window old: n >= 2 gives
  // n / window; n = 1 gives 1 / its age (infinity at age 0). When every entry
  // is older than the window, the newest one counts as a single event, so the
  // rate of a shard that stopped being written keeps falling instead of
  // staying at the last busy figure until the next write. No entries: 0.
  double qps(MonoTime now) const;

  // Entries (instants) held.
  size_t size() const { return samples_.size(); }

 private:
  WindowEntries<std::pair<MonoTime, uint64_t>> samples_;
  std::chrono::nanoseconds window_;
};

}  // namespace nusk::meta::writer::common

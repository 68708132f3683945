#pragma once
// Sliding-window rates over the monotonic clock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

#include "src/meta/writer/common/clock.hpp"

namespace nusk::meta::writer::common {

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
  std::deque<std::pair<MonoTime, uint64_t>> samples_;
  std::chrono::nanoseconds window_;
  uint64_t total_ = 0;
};

// An event rate: one entry per recorded event, oldest first.
class QpsCounter {
 public:
  explicit QpsCounter(std::chrono::nanoseconds window) : window_(window) {}

  // Appends t, then drops the entries that lie more than one window before t.
  void record(MonoTime t);

  // Events per second. With n entries at most one window old: n >= 2 gives
  // n / window; n = 1 gives 1 / its age (infinity at age 0). When every entry
  // is older than the window, the newest one counts as a single event, so the
  // rate of a shard that stopped being written keeps falling instead of
  // staying at the last busy figure until the next write. No entries: 0.
  double qps(MonoTime now) const;

  size_t size() const { return samples_.size(); }

 private:
  std::deque<MonoTime> samples_;
  std::chrono::nanoseconds window_;
};

}  // namespace nusk::meta::writer::common

/*
 * Keeps timed samples of a window and turns them into rates. Recording appends at the back and
 * drops stale entries from the front, so samples must arrive in clock order: the rate methods find
 * the window's start by binary search. Reading changes nothing and skips entries that have aged
 * since the last record.
 */
#include "src/meta/writer/common/rate_counter.hpp"

#include <algorithm>
#include <limits>

namespace nusk::meta::writer::common {

namespace {
double secs(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

void RateCounter::record(uint64_t count, MonoTime now) {
  samples_.emplace_back(now, count);
  total_ += count;
  MonoTime oldest = now - window_;
  while (!samples_.empty() && samples_.front().first < oldest) {
    // The total shrinks with what is dropped, so it covers the held entries and not the counter's
    // whole life.
    total_ -= samples_.front().second;
    samples_.pop_front();
  }
}

double RateCounter::bps(MonoTime now) const {
  MonoTime oldest = now - window_;
  // Instants are recorded in clock order, so the qualifying entries are a tail.
  auto first =
      std::partition_point(samples_.begin(), samples_.end(), [&](const auto& s) { return s.first < oldest; });
  if (first == samples_.end()) return 0.0;
  double sum = 0.0;
  for (auto it = first; it != samples_.end(); ++it) sum += static_cast<double>(it->second);
  if (sum == 0.0) return 0.0;
  double span = std::max(0.0, secs(samples_.back().first - first->first));
  // A single instant has no span to divide by, so the window stands in: 3000 bytes over 30 s give
  // 100.
  if (span == 0.0) span = secs(window_);
  return sum / span;
}

void QpsCounter::record(MonoTime t, uint64_t n) {
  if (!samples_.empty() && samples_.back().first == t)
    samples_.back().second += n;
  else
    samples_.emplace_back(t, n);
  MonoTime oldest = t - window_;
  while (!samples_.empty() && samples_.front().first < oldest) samples_.pop_front();
}

double QpsCounter::qps(MonoTime now) const {
  if (samples_.empty()) return 0.0;
  MonoTime oldest = now - window_;
  auto first =
      std::partition_point(samples_.begin(), samples_.end(), [&](const auto& s) { return s.first < oldest; });
  uint64_t n = 0;
  for (auto it = first; it != samples_.end(); ++it) n += it->second;
  // n counts events, not entries: one entry holding 4 events in a 300 s window gives 4 / 300.
  if (n >= 2) return static_cast<double>(n) / secs(window_);
  // One recent event, or only stale ones: the newest entry as a single event.
  double age = secs(now - samples_.back().first);
  if (age <= 0.0) return std::numeric_limits<double>::infinity();
  return 1.0 / age;
}

}  // namespace nusk::meta::writer::common

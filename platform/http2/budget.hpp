#pragma once
// A server-wide account of memory that requests in flight hold: what one
// party takes, it gives back when done. Thread-safe.

#include <atomic>
#include <cstddef>

namespace nusk::platform::http2 {

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit) : limit_(limit) {}

  // Takes n bytes, or nothing and false when that would pass the limit.
  bool try_take(size_t n) {
    size_t cur = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ - cur) return false;
    } while (!used_.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  size_t limit() const { return limit_; }
  size_t in_use() const { return used_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

}  // namespace nusk::platform::http2

#pragma once
// Reader choice strategies: which of the active readers takes a shard's cache.
// One strategy object exists per process (the shard cache manager owns it);
// it is shared by every allocation without a lock around it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug_fmt/debug_fmt.hpp"

namespace nusk::meta::reader::reader_pool {

class ReaderNodeMeta;
}

namespace nusk::meta::reader::cache_scheduler {

using ReaderRef = std::shared_ptr<reader_pool::ReaderNodeMeta>;

class ReaderCacheScheduler {
 public:
  virtual ~ReaderCacheScheduler() = default;
  virtual void fmt_debug(debug_fmt::Formatter& f) const = 0;
  // One of `readers` (a new reference), or none for an empty list. Never waits.
  virtual std::optional<ReaderRef> select_reader(const std::vector<ReaderRef>& readers) const = 0;
  virtual std::string_view name() const = 0;
};

class RandomCacheScheduler final : public ReaderCacheScheduler {
 public:
  void fmt_debug(debug_fmt::Formatter& f) const override;
  std::optional<ReaderRef> select_reader(const std::vector<ReaderRef>& readers) const override;
  std::string_view name() const override { return "random"; }
};

// Rotates over list positions with one process-wide counter; an empty list
// does not move it.
class RoundRobinCacheScheduler final : public ReaderCacheScheduler {
 public:
  void fmt_debug(debug_fmt::Formatter& f) const override;
  std::optional<ReaderRef> select_reader(const std::vector<ReaderRef>& readers) const override;
  std::string_view name() const override { return "round_robin"; }

  uint64_t counter() const { return counter_.load(std::memory_order_relaxed); }
  void set_counter(uint64_t v) { counter_.store(v, std::memory_order_relaxed); }

 private:
  mutable std::atomic<uint64_t> counter_{0};
};

struct CacheSchedulerFactory {
  // "round_robin" or "roundrobin" in any letter case: round robin; any other
  // text (the empty one too): random.
  static std::unique_ptr<ReaderCacheScheduler> create_cache_scheduler(std::string_view strategy);
};

}  // namespace nusk::meta::reader::cache_scheduler

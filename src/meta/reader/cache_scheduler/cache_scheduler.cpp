/*
 * Picks a reader for a shard cache either at random or in turn, with a factory that maps a
 * strategy name to one of the two. Both return nothing for an empty list.
 */
#include "src/meta/reader/cache_scheduler/cache_scheduler.hpp"

#include <random>

namespace nusk::meta::reader::cache_scheduler {

void RandomCacheScheduler::fmt_debug(debug_fmt::Formatter& f) const { f.write("RandomCacheScheduler"); }

std::optional<ReaderRef> RandomCacheScheduler::select_reader(const std::vector<ReaderRef>& readers) const {
  if (readers.empty()) return std::nullopt;
  // One engine per thread, seeded on that thread's first call, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, readers.size() - 1);
  return readers[pick(rng)];
}

void RoundRobinCacheScheduler::fmt_debug(debug_fmt::Formatter& f) const {
  debug_fmt::StructWriter(f, "RoundRobinCacheScheduler").field("counter", counter()).finish();
}

std::optional<ReaderRef> RoundRobinCacheScheduler::select_reader(
    const std::vector<ReaderRef>& readers) const {
  if (readers.empty()) return std::nullopt;
  // fetch_add returns the old value, so concurrent callers get distinct turns: with 3 readers,
  // turn 4 picks index 1.
  uint64_t prev = counter_.fetch_add(1, std::memory_order_relaxed);
  return readers[prev % readers.size()];
}

std::unique_ptr<ReaderCacheScheduler> CacheSchedulerFactory::create_cache_scheduler(
    std::string_view strategy) {
  // Strategy names are ASCII; lower-casing other characters cannot make one.
  std::string lower(strategy);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Any other name, misspelt or empty, falls through to random without an error.
  if (lower == "round_robin" || lower == "roundrobin") return std::make_unique<RoundRobinCacheScheduler>();
  return std::make_unique<RandomCacheScheduler>();
}

}  // namespace nusk::meta::reader::cache_scheduler

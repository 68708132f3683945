/*
 * Refreshes a set of gauges from the allocator's own statistics whenever collect() runs. create()
 * makes the gauges and records descriptors; collect() writes new readings into those same gauges
 * and returns their families in one list. Per-thread figures are first summed by thread name,
 * under the lock of the map they come from.
 */
#include "components/nusk_system/src/metrics/allocator_metrics.hpp"

#include <array>
#include <map>

#include "components/quarn_alloc/imp.hpp"

namespace nusk_system::system_mod::metrics::allocator_metrics {

namespace {

// Gauges take int64_t, so a value of 2^63 or more shows up as negative with the same bits.
int64_t bits(uint64_t v) { return static_cast<int64_t>(v); }

}  // namespace

nusk::Result<std::shared_ptr<AllocStatsCollector>> AllocStatsCollector::create(const std::string& ns) {
  std::shared_ptr<AllocStatsCollector> c(new AllocStatsCollector());
  c->allocator_stats_ = NUSK_TRY(
      prom::IntGaugeVec::make(prom::Opts("allocator_stats", "Allocator stats").with_namespace(ns), {"type"}));
  c->thread_stats_ = NUSK_TRY(prom::IntGaugeVec::make(
      prom::Opts("allocator_thread_stats", "The allocation statistic for threads.").with_namespace(ns),
      {"type", "thread_name"}));
  c->thread_allocation_ = NUSK_TRY(prom::IntGaugeVec::make(
      prom::Opts("allocator_thread_allocation", "The allocation statistic for threads.").with_namespace(ns),
      {"type", "thread_name"}));
  c->arena_count_ = NUSK_TRY(prom::IntGauge::make(
      prom::Opts("allocator_arena_count", "The count of arenas in the allocator.").with_namespace(ns)));
  // descs_ holds raw pointers and owns nothing; the vectors that handed them out stay alive as
  // members.
  for (const auto* m : std::initializer_list<const prom::Collector*>{
           c->allocator_stats_.get(), c->thread_stats_.get(), c->thread_allocation_.get()})
    for (const prom::Desc* d : m->desc()) c->descs_.push_back(d);
  return c;
}

std::vector<prom::MetricFamily> AllocStatsCollector::collect() const {
  namespace imp = quarn_alloc::imp;

  // A failed refresh leaves the previous values in place.
  if (auto stats = imp::fetch_stats())
    for (const auto& [name, value] : *stats) allocator_stats_->with_label_values({name}).set(bits(value));

  if (auto n = imp::fetch_arena_count()) arena_count_->set(static_cast<int64_t>(*n));

  {
    // Held to the end of this block, so the map cannot change during the walk, and released before
    // the second map is locked.
    auto arenas = imp::THREAD_ARENA_MAP.lock();
    // Several threads may share a name, and set() overwrites. Summing first turns two "worker"
    // entries with 4096 and 8192 resident bytes into one series of 12288 instead of whichever came
    // last.
    std::map<std::string, std::array<uint64_t, 3>> sums;
    for (const auto& [id, entry] : *arenas) {
      auto s = imp::profiling::fetch_arena_stats(entry.arena_index);
      auto& sum = sums[entry.thread_name];
      sum[0] += s.resident;
      sum[1] += s.mapped;
      sum[2] += s.retained;
    }
    for (const auto& [name, sum] : sums) {
      thread_stats_->with_label_values({"resident", name}).set(bits(sum[0]));
      thread_stats_->with_label_values({"mapped", name}).set(bits(sum[1]));
      thread_stats_->with_label_values({"retained", name}).set(bits(sum[2]));
    }
  }
  {
    auto threads = imp::THREAD_MEMORY_MAP.lock();
    std::map<std::string, std::array<uint64_t, 2>> sums;
    for (const auto& [id, acc] : *threads) {
      auto& sum = sums[acc.thread_name];
      // A counter that cannot be read adds 0, so the thread's name still gets its series.
      sum[0] += acc.read_allocated().value_or(0);
      sum[1] += acc.read_deallocated().value_or(0);
    }
    for (const auto& [name, sum] : sums) {
      thread_allocation_->with_label_values({"alloc", name}).set(bits(sum[0]));
      thread_allocation_->with_label_values({"dealloc", name}).set(bits(sum[1]));
    }
  }

  std::vector<prom::MetricFamily> out;
  for (const prom::Collector* m : std::initializer_list<const prom::Collector*>{
           allocator_stats_.get(), thread_stats_.get(), thread_allocation_.get(), arena_count_.get()})
    for (auto& f : m->collect()) out.push_back(std::move(f));
  return out;
}

}  // namespace nusk_system::system_mod::metrics::allocator_metrics

#pragma once
// Publishes the allocator's state as gauges, read afresh on every gather.

#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/prometheus/prometheus.hpp"

namespace nusk_system::system_mod::metrics::allocator_metrics {

namespace prom = ::nusk::prometheus;

class AllocStatsCollector : public prom::Collector {
 public:
  // The families <ns>_allocator_stats, <ns>_allocator_thread_stats,
  // <ns>_allocator_thread_allocation and <ns>_allocator_arena_count.
  static nusk::Result<std::shared_ptr<AllocStatsCollector>> create(const std::string& ns);

  // The first three families; the arena count has no descriptor here.
  std::vector<const prom::Desc*> desc() const override { return descs_; }
  std::vector<prom::MetricFamily> collect() const override;

 private:
  AllocStatsCollector() = default;

  std::vector<const prom::Desc*> descs_;
  std::shared_ptr<prom::IntGaugeVec> allocator_stats_;
  std::shared_ptr<prom::IntGaugeVec> thread_stats_;
  std::shared_ptr<prom::IntGaugeVec> thread_allocation_;
  std::shared_ptr<prom::IntGauge> arena_count_;
};

}  // namespace nusk_system::system_mod::metrics::allocator_metrics

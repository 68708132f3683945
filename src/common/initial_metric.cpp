/*
 * Creates the allocator statistics collector and registers it with prometheus; a failure of either
 * step lands in the same Status, so one log line covers both and the caller sees no error.
 */
#include "src/common/initial_metric.hpp"

#include "components/nusk_system/src/metrics/allocator_metrics.hpp"
#include "platform/log/log.hpp"
#include "src/common/server_util.hpp"

namespace nusk::common::server_util {

void initial_metric() {
  using nusk_system::system_mod::metrics::allocator_metrics::AllocStatsCollector;
  auto collector = AllocStatsCollector::create("nusk");
  Status st =
      collector ? prometheus::register_collector(*collector) : Status(std::unexpected(collector.error()));
  if (!st) NUSK_ERROR(kTarget, "failed to monitor allocator stats, err={}", st.error().message());
}

}  // namespace nusk::common::server_util

#pragma once
// The metric families of the meta service. Each is registered in the default
// registry on its first access; a labelled family shows up in the exposition
// once its first label value is used.
//
//   SHARD_EVENT_COUNTER_VEC->with_label_values({"split"}).inc();
//   auto t = BACKEND_DELAY_DURATION_HISTOGRAM->with_label_values({"shard_update"}).start_timer();

#include "platform/prometheus/prometheus.hpp"

namespace nusk::meta::metrics {

namespace prom = ::nusk::prometheus;

// Label `type` everywhere a family has a label.
extern constinit prom::Lazy<prom::IntGaugeVec> SHARD_COUNT_GAUGE_VEC;
extern constinit prom::Lazy<prom::IntGaugeVec> INDEX_COUNT_GAUGE_VEC;
extern constinit prom::Lazy<prom::IntCounterVec> SHARD_EVENT_COUNTER_VEC;
// Recorded in milliseconds against the default buckets.
extern constinit prom::Lazy<prom::HistogramVec> SHARD_TASK_DURATION_HISTOGRAM;
// Bytes.
extern constinit prom::Lazy<prom::Histogram> SHARD_SIZE_HISTOGRAM;
// Seconds per metadata-store operation.
extern constinit prom::Lazy<prom::HistogramVec> BACKEND_DELAY_DURATION_HISTOGRAM;
extern constinit prom::Lazy<prom::IntCounter> SHARD_CACHE_HIT_COUNTER;
extern constinit prom::Lazy<prom::IntCounter> SHARD_CACHE_MISS_COUNTER;
// Seconds per warm-up request.
extern constinit prom::Lazy<prom::Histogram> SHARD_CACHE_WARM_UP_LATENCY_HISTOGRAM;
// A gauge despite its name: raised and lowered with the allocations.
extern constinit prom::Lazy<prom::IntGauge> SHARD_CACHE_ALLOCATE_COUNTER;
extern constinit prom::Lazy<prom::IntGauge> SHARD_CACHE_READER_COUNT_GAUGE;
extern constinit prom::Lazy<prom::IntGauge> READER_SHARD_COUNT_GAUGE;

}  // namespace nusk::meta::metrics

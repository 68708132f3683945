/*
 * Defines the metric globals, each as a lazy cell around a lambda that builds the options and
 * registers the metric when the cell is first used. Labelled families go through by_type, which
 * fixes their label name in one place; the others call register_new directly. Custom histogram
 * bounds come from exp_buckets, so a bad set of bounds shows up at first use of that histogram,
 * not at program start.
 */
#include "src/meta/metrics.hpp"

namespace nusk::meta::metrics {

namespace {

// Yields count upper bounds, each factor times the one before: (1, 2, 4) gives 1, 2, 4, 8. The
// callers here pass literals, so a refusal is a programming mistake and ends the process instead
// of being returned.
std::vector<double> exp_buckets(double start, double factor, size_t count) {
  auto b = prom::exponential_buckets(start, factor, count);
  if (!b) {
    std::fprintf(stderr, "invalid metric buckets: %s\n", b.error().message().c_str());
    std::abort();
  }
  return *b;
}

// M cannot be deduced from typename M::Options, so callers must name it. The single label means
// that with_label_values takes exactly one value.
template <class M>
std::shared_ptr<M> by_type(typename M::Options opts) {
  return prom::register_new<M>(std::move(opts), std::vector<std::string>{"type"});
}

}  // namespace

// constinit rejects an initialiser that would need run-time code, so the cell itself is ready
// before any dynamic initialisation, whatever the order of the source files.
constinit prom::Lazy<prom::IntGaugeVec> SHARD_COUNT_GAUGE_VEC{
    [] { return by_type<prom::IntGaugeVec>(prom::Opts("nusk_meta_shard_count", "Number of shards")); }};

constinit prom::Lazy<prom::IntGaugeVec> INDEX_COUNT_GAUGE_VEC{
    [] { return by_type<prom::IntGaugeVec>(prom::Opts("nusk_meta_index_count", "Number of indexes")); }};

constinit prom::Lazy<prom::IntCounterVec> SHARD_EVENT_COUNTER_VEC{[] {
  return by_type<prom::IntCounterVec>(prom::Opts("nusk_meta_shard_event_count", "Number of shard events"));
}};

constinit prom::Lazy<prom::HistogramVec> SHARD_TASK_DURATION_HISTOGRAM{[] {
  return by_type<prom::HistogramVec>(
      prom::HistogramOpts("nusk_meta_shard_task_duration", "The time takes to handle shard tasks"));
}};

// 20 bounds doubling from 1 MiB: the last is 1048576 * 2^19 bytes, or 512 GiB. Larger shards are
// counted only in the +Inf bucket.
constinit prom::Lazy<prom::Histogram> SHARD_SIZE_HISTOGRAM{[] {
  return prom::register_new<prom::Histogram>(
      prom::HistogramOpts("nusk_meta_shard_size", "Bucketed histogram of approximate shard size")
          .with_buckets(exp_buckets(1048576, 2, 20)));
}};

constinit prom::Lazy<prom::HistogramVec> BACKEND_DELAY_DURATION_HISTOGRAM{[] {
  return by_type<prom::HistogramVec>(
      prom::HistogramOpts("nusk_backend_delay_duration", "Bucketed histogram of backend")
          .with_buckets(exp_buckets(1, 2, 16)));
}};

constinit prom::Lazy<prom::IntCounter> SHARD_CACHE_HIT_COUNTER{[] {
  return prom::register_new<prom::IntCounter>(
      prom::Opts("nusk_meta_shard_cache_hit_count", "Number of shard cache hits"));
}};

constinit prom::Lazy<prom::IntCounter> SHARD_CACHE_MISS_COUNTER{[] {
  return prom::register_new<prom::IntCounter>(
      prom::Opts("nusk_meta_shard_cache_miss_count", "Number of shard cache misses"));
}};

// 12 doubling bounds from 1 ms: the last is 0.001 * 2^11 = 2.048 s, and slower requests are
// counted only in the +Inf bucket.
constinit prom::Lazy<prom::Histogram> SHARD_CACHE_WARM_UP_LATENCY_HISTOGRAM{[] {
  return prom::register_new<prom::Histogram>(
      prom::HistogramOpts("nusk_meta_shard_cache_warm_up_latency",
                          "Bucketed histogram of shard cache warm up latency.")
          .with_buckets(exp_buckets(0.001, 2, 12)));
}};

constinit prom::Lazy<prom::IntGauge> SHARD_CACHE_ALLOCATE_COUNTER{[] {
  return prom::register_new<prom::IntGauge>(
      prom::Opts("nusk_meta_shard_cache_allocate_count", "Current number of shard cache allocations"));
}};

constinit prom::Lazy<prom::IntGauge> SHARD_CACHE_READER_COUNT_GAUGE{[] {
  return prom::register_new<prom::IntGauge>(
      prom::Opts("nusk_meta_shard_cache_reader_count", "Number of active reader nodes"));
}};

constinit prom::Lazy<prom::IntGauge> READER_SHARD_COUNT_GAUGE{[] {
  return prom::register_new<prom::IntGauge>(
      prom::Opts("nusk_meta_reader_shard_count", "Total shards tracked by reader module (event-driven)."));
}};

}  // namespace nusk::meta::metrics

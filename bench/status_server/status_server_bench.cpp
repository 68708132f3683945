// The status port's hot costs: rendering /metrics with every family of the
// service populated (goal: at most 1 ms uncompressed), and what the CPU
// sampler at 99 Hz costs a busy thread (goal: at most 2 % of one core).
#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/profiling/sampler.hpp"
#include "src/common/initial_metric.hpp"
#include "src/meta/metrics.hpp"
#include "src/status_server/router.hpp"

namespace {

using namespace nusk::meta::metrics;

void populate() {
  static bool done = false;
  if (done) return;
  done = true;
  nusk::common::server_util::initial_metric();
  const char* types[] = {"total", "split", "merge", "append_delta", "compaction", "import", "create", "drop"};
  for (const char* t : types) {
    SHARD_COUNT_GAUGE_VEC->with_label_values({t}).set(7);
    INDEX_COUNT_GAUGE_VEC->with_label_values({t}).set(3);
    SHARD_EVENT_COUNTER_VEC->with_label_values({t}).inc_by(5);
    auto& task = SHARD_TASK_DURATION_HISTOGRAM->with_label_values({t});
    for (double ms : {20.0, 0.004, 0.5, 300.0}) task.observe(ms);
    auto& backend = BACKEND_DELAY_DURATION_HISTOGRAM->with_label_values({t});
    backend.observe(0.2);
    backend.observe(40000);
  }
  SHARD_SIZE_HISTOGRAM->observe(500 * 1024);
  SHARD_SIZE_HISTOGRAM->observe(3 * 1024 * 1024);
  SHARD_CACHE_HIT_COUNTER->inc_by(4);
  SHARD_CACHE_MISS_COUNTER->inc_by(2);
  SHARD_CACHE_ALLOCATE_COUNTER->set(1);
  SHARD_CACHE_WARM_UP_LATENCY_HISTOGRAM->observe(0.0015);
  SHARD_CACHE_READER_COUNT_GAUGE->set(2);
  READER_SHARD_COUNT_GAUGE->set(11);
}

void BM_MetricsRender(benchmark::State& state) {
  populate();
  nusk::status_server::StatusRequest req;
  req.method = "GET";
  req.target = "/metrics";
  if (state.range(0)) req.headers.emplace_back("Accept-Encoding", "gzip");
  size_t bytes = 0;
  for (auto _ : state) {
    auto resp = nusk::status_server::metrics_response(req);
    bytes = resp.body.size();
    benchmark::DoNotOptimize(resp);
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

__attribute__((noinline)) uint64_t work(uint64_t n) {
  uint64_t x = 1;
  for (uint64_t i = 0; i < n; ++i) {
    x = x * 6364136223846793005ULL + i;
    benchmark::DoNotOptimize(x);
  }
  return x;
}

// Fixed work on this thread with the sampler off (0) or on at 99 Hz (1): the
// difference of the two times is the sampler's cost.
void BM_BusyThreadUnderSampler(benchmark::State& state) {
  std::unique_ptr<nusk::profiling::Sampler> sampler;
  if (state.range(0)) sampler = std::move(*nusk::profiling::Sampler::start({99, {"libc", "vdso"}}));
  for (auto _ : state) benchmark::DoNotOptimize(work(20'000'000));
  if (sampler) {
    auto report = sampler->stop();
    uint64_t n = 0;
    for (const auto& [k, c] : report.counts) n += c;
    state.counters["samples"] = static_cast<double>(n);
  }
}

}  // namespace

BENCHMARK(BM_MetricsRender)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BusyThreadUnderSampler)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_MAIN();

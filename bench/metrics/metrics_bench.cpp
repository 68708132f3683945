// Cost of one metric update while 8 threads update the same series, against
// the floor of one relaxed atomic add on a shared word.
#include <benchmark/benchmark.h>

#include <atomic>

#include "platform/prometheus/prometheus.hpp"

namespace prom = nusk::prometheus;

namespace {

// All the series live at namespace scope, so every thread of a run updates the same objects and
// the contention is real.
std::atomic<uint64_t> g_word{0};
auto g_counter = *prom::IntCounter::make(prom::Opts("bench_counter", "c"));
auto g_counter_vec = *prom::IntCounterVec::make(prom::Opts("bench_counter_vec", "c"), {"type"});
auto g_hist = *prom::Histogram::make(prom::HistogramOpts("bench_hist", "h"));
auto g_hist_vec = *prom::HistogramVec::make(
    prom::HistogramOpts("bench_hist_vec", "h").with_buckets(*prom::exponential_buckets(1048576, 2, 20)),
    {"type"});

void BM_RelaxedAtomicAdd(benchmark::State& state) {
  for (auto _ : state) g_word.fetch_add(1, std::memory_order_relaxed);
}

void BM_CounterInc(benchmark::State& state) {
  for (auto _ : state) g_counter->inc();
}

void BM_CounterVecResolvedInc(benchmark::State& state) {
  // Each thread looks the child up once, ahead of the loop, so only the increment is timed. The
  // variant below repeats the lookup per iteration, and the gap between the two at 8 threads is
  // its price.
  auto& child = g_counter_vec->with_label_values({"split"});
  for (auto _ : state) child.inc();
}

void BM_CounterVecLookupInc(benchmark::State& state) {
  for (auto _ : state) g_counter_vec->with_label_values({"split"}).inc();
}

void BM_HistogramObserve(benchmark::State& state) {
  // Threads start apart, from 0.001 for thread 0 to 0.008 for thread 7.
  double v = 0.001 * (state.thread_index() + 1);
  for (auto _ : state) {
    g_hist->observe(v);
    // Sweeps the value range instead of hitting one bucket: thread 0 needs 25 steps from 0.001 to
    // pass 20, then restarts.
    v = v > 20 ? 0.001 : v * 1.5;
  }
}

void BM_HistogramVecResolvedObserve(benchmark::State& state) {
  auto& child = g_hist_vec->with_label_values({"x"});
  double v = 65536.0 * (state.thread_index() + 1);
  for (auto _ : state) {
    child.observe(v);
    // The sweep starts below the first bucket bound of 1048576 and restarts once past 1e12.
    v = v > 1e12 ? 65536.0 : v * 1.7;
  }
}

}  // namespace

BENCHMARK(BM_RelaxedAtomicAdd)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CounterInc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_CounterVecResolvedInc)->Threads(8)->UseRealTime();
BENCHMARK(BM_CounterVecLookupInc)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HistogramObserve)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_HistogramVecResolvedObserve)->Threads(8)->UseRealTime();

BENCHMARK_MAIN();

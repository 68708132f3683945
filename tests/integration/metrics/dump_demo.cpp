// Registers the service and allocator families, applies known updates and
// prints the exposition: `dump_demo` (full), `dump_demo --simplify`,
// `dump_demo --gzip FILE` (the full text, gzip-compressed, into FILE) and
// `dump_demo --jemalloc` (1 when the allocator statistics are real).
#include <cstdio>
#include <cstring>
#include <string>

#include "components/nusk_system/src/metrics/metrics.hpp"
#include "components/nusk_system/src/timer/timer.hpp"
#include "components/quarn_alloc/imp.hpp"
#include "src/common/initial_metric.hpp"
#include "src/meta/metrics.hpp"

namespace prom = nusk::prometheus;
using namespace nusk::meta::metrics;

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--jemalloc") == 0) {
    // Answers before anything is registered, so a caller can learn whether allocator figures are
    // real without producing a dump.
    std::printf("%d\n", quarn_alloc::imp::stats_available() ? 1 : 0);
    return 0;
  }
  // Registers the allocator collector once; a repeated call would only log a duplicate
  // registration and keep the first.
  nusk::common::server_util::initial_metric();
  (void)nusk_system::system_mod::timer::GLOBAL_TIMER_HANDLE.get();  // the "timer" thread

  SHARD_COUNT_GAUGE_VEC->with_label_values({"total"}).set(7);
  INDEX_COUNT_GAUGE_VEC->with_label_values({"total"}).set(3);
  // Set to 3 and then lowered by one, the gauge reads 2 in the dump.
  INDEX_COUNT_GAUGE_VEC->with_label_values({"total"}).dec();
  SHARD_EVENT_COUNTER_VEC->with_label_values({"split"}).inc();
  SHARD_EVENT_COUNTER_VEC->with_label_values({"split"}).inc();
  SHARD_EVENT_COUNTER_VEC->with_label_values({"merge_failed_overlap"}).inc_by(5);
  auto& task = SHARD_TASK_DURATION_HISTOGRAM->with_label_values({"append_delta"});
  // 20 lies above the highest bound, 10, so it shows only in the count and the sum, which comes to
  // 20.504.
  for (double ms : {20.0, 0.004, 0.5}) task.observe(ms);
  // 512000 bytes fall under the first bound, 1048576; the 3145728 of the next call pass it.
  SHARD_SIZE_HISTOGRAM->observe(500 * 1024);
  SHARD_SIZE_HISTOGRAM->observe(3 * 1024 * 1024);
  auto& backend = BACKEND_DELAY_DURATION_HISTOGRAM->with_label_values({"shard_update"});
  backend.observe(0.2);
  backend.observe(40000);
  SHARD_CACHE_HIT_COUNTER->inc_by(4);
  SHARD_CACHE_WARM_UP_LATENCY_HISTOGRAM->observe(0.0015);
  SHARD_CACHE_READER_COUNT_GAUGE->set(2);
  READER_SHARD_COUNT_GAUGE->set(11);
  // Untouched on purpose: SHARD_CACHE_MISS_COUNTER, SHARD_CACHE_ALLOCATE_COUNTER.

  auto escapes = prom::register_new<prom::IntCounterVec>(
      prom::Opts("nusk_demo_escapes", "Help with \\ and\nline"), std::vector<std::string>{"path"});
  // Quote, backslash and newline are the characters the text format escapes in a label value, so
  // the series stays on one line.
  escapes->with_label_values({"a\"b\\c\nd"}).inc();
  // A counter at zero and a histogram without samples stand in the full dump and drop out of the
  // simplified one.
  prom::register_new<prom::IntCounter>(prom::Opts("nusk_demo_zero", "Never incremented"));
  prom::register_new<prom::Histogram>(prom::HistogramOpts("nusk_demo_unobserved", "Never observed"));

  // Without FILE this test fails, and the full text goes to stdout instead.
  if (argc > 2 && std::strcmp(argv[1], "--gzip") == 0) {
    auto gz = prom::gzip_compress(nusk_system::system_mod::metrics::dump(false));
    if (!gz) return 1;
    // Binary mode keeps the compressed bytes from any newline translation.
    FILE* f = std::fopen(argv[2], "wb");
    if (!f) return 1;
    std::fwrite(gz->data(), 1, gz->size(), f);
    std::fclose(f);
    return 0;
  }
  bool simplify = argc > 1 && std::strcmp(argv[1], "--simplify") == 0;
  std::fputs(nusk_system::system_mod::metrics::dump(simplify).c_str(), stdout);
  return 0;
}

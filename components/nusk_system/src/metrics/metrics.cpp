/*
 * Renders the gathered metrics as Prometheus text, either whole or without the counters and
 * histograms that have recorded nothing. An encoding error is logged, and the caller still gets
 * the text built so far.
 */
#include "components/nusk_system/src/metrics/metrics.hpp"

#include "platform/log/log.hpp"
#include "platform/prometheus/prometheus.hpp"

namespace nusk_system::system_mod::metrics {

namespace prom = ::nusk::prometheus;

namespace {

void log_encoding_error(const nusk::Error& e) {
  NUSK_WARN(kTarget, "prometheus encoding error, err {}", e.chain());
}

// The series of a family that carry information worth sending.
bool keep(const prom::MetricFamily& f, const prom::Metric& m) {
  // A gauge at 0 is kept, since zero is a real reading there.
  switch (f.type) {
    case prom::MetricType::Counter:
      return m.counter && *m.counter > 0;
    case prom::MetricType::Histogram:
      return m.histogram && m.histogram->sample_count != 0;
    default:
      return true;
  }
}

}  // namespace

std::string dump(bool simplify) {
  std::vector<prom::MetricFamily> families = prom::gather();
  std::string out;
  if (!simplify) {
    if (auto st = prom::encode_text(families, out); !st) log_encoding_error(st.error());
    return out;
  }
  for (prom::MetricFamily& f : families) {
    std::erase_if(f.metrics, [&](const prom::Metric& m) { return !keep(f, m); });
    if (f.metrics.empty()) continue;
    // Encoding family by family means that a failure in one does not stop those after it.
    if (auto st = prom::encode_text(f, out); !st) log_encoding_error(st.error());
  }
  return out;
}

}  // namespace nusk_system::system_mod::metrics

/*
 * Builds and checks what identifies a metric family. Options are joined into a full name, and
 * Desc::make() validates the name and labels before it computes two hashes: one over the name and
 * constant label values, one over the help and label names. Desc::label_pairs() later combines the
 * constant labels with one series' values. Bucket helpers supply histogram bounds.
 */
#include "platform/prometheus/metric.hpp"

#include <algorithm>
#include <cmath>
#include <set>

namespace nusk::prometheus {

using detail::fnv_append;
using detail::kFnvBasis;

std::string_view type_name(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Histogram:
      return "histogram";
    case MetricType::Untyped:
      break;
  }
  return "untyped";
}

std::string Opts::fq_name() const {
  std::string out;
  // Empty parts add no underscore: namespace "app", no subsystem and name "hits" give "app_hits".
  for (const std::string* part : {&namespace_, &subsystem, &name}) {
    if (part->empty()) continue;
    if (!out.empty()) out += '_';
    out += *part;
  }
  return out;
}

HistogramOpts::HistogramOpts(std::string name, std::string help)
    : common(std::move(name), std::move(help)), buckets(default_buckets()) {}

const std::vector<double>& default_buckets() {
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0};
  return b;
}

Result<std::vector<double>> exponential_buckets(double start, double factor, size_t count) {
  if (count < 1) return make_error("exponential buckets need a positive count, got 0");
  // Written as a negated comparison so that NaN is refused too; the factor check does the same.
  if (!(start > 0))
    return make_error("exponential buckets need a positive start, got " + std::to_string(start));
  if (!(factor > 1))
    return make_error("exponential buckets need a factor greater than 1, got " + std::to_string(factor));
  std::vector<double> out;
  out.reserve(count);
  double v = start;
  // A start of 1, factor 2 and count 4 give 1, 2, 4, 8.
  for (size_t i = 0; i < count; ++i) {
    out.push_back(v);
    v *= factor;
  }
  return out;
}

bool valid_metric_name(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A digit may not come first: "http2" passes, "5xx" does not.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

bool valid_label_name(std::string_view name) {
  // Two leading underscores are refused, a single one is fine. Unlike metric names, labels may not
  // contain a colon.
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Result<Desc> Desc::make(const Opts& opts, std::vector<std::string> variable_labels) {
  Desc d;
  d.fq_name_ = opts.fq_name();
  d.help_ = opts.help;
  if (!valid_metric_name(d.fq_name_)) return make_error("'" + d.fq_name_ + "' is not a valid metric name");
  std::set<std::string_view> seen;
  for (const auto& [n, v] : opts.const_labels) {
    if (!valid_label_name(n)) return make_error("'" + n + "' is not a valid label name");
    seen.insert(n);
    d.const_labels_.push_back({n, v});
  }
  for (const auto& n : variable_labels) {
    if (!valid_label_name(n)) return make_error("'" + n + "' is not a valid label name");
    // Catches a repeated variable label as well as one that matches a constant label.
    if (!seen.insert(n).second) return make_error("duplicate label name '" + n + "'");
  }
  // Moving the vector hands over its buffer, so the strings keep their addresses and the views in
  // seen, read below, stay valid.
  d.variable_labels_ = std::move(variable_labels);

  uint64_t id = fnv_append(kFnvBasis, d.fq_name_);
  // The map yields constant labels in name order, so the order in which they were added does not
  // affect the hash.
  for (const auto& lp : d.const_labels_) id = fnv_append(id, lp.value);
  d.id_ = id;

  std::vector<std::string_view> names(seen.begin(), seen.end());  // sorted
  uint64_t dim = fnv_append(kFnvBasis, d.help_);
  // Constant and variable names are mixed in sorted order, so listing the variable labels
  // differently gives the same hash.
  for (auto n : names) dim = fnv_append(dim, n);
  d.dim_hash_ = dim;
  return d;
}

std::vector<LabelPair> Desc::label_pairs(const std::vector<std::string>& values) const {
  std::vector<LabelPair> out = const_labels_;
  out.reserve(out.size() + values.size());
  // Stops at the shorter list, so surplus values or labels without a value are left out.
  for (size_t i = 0; i < variable_labels_.size() && i < values.size(); ++i)
    out.push_back({variable_labels_[i], values[i]});
  // Constant zone="a" and variable method="get" come out as method, zone.
  std::sort(out.begin(), out.end(), [](const LabelPair& a, const LabelPair& b) { return a.name < b.name; });
  return out;
}

}  // namespace nusk::prometheus

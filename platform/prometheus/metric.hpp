#pragma once
// The data model of the metrics library: gathered families with their samples,
// metric options and descriptors, and the collector interface every
// registered object implements.

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.hpp"

namespace nusk::prometheus {

enum class MetricType { Counter, Gauge, Histogram, Untyped };

namespace detail {
inline constexpr uint64_t kFnvBasis = 14695981039346656037ull;
// FNV-1a over s, then a separator byte that cannot occur in text, so that
// ("ab", "c") and ("a", "bc") hash apart.
inline uint64_t fnv_append(uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= 0xff;
  return h * 1099511628211ull;
}
}  // namespace detail

std::string_view type_name(MetricType t);

struct LabelPair {
  std::string name;
  std::string value;
  auto operator<=>(const LabelPair&) const = default;
};

struct Bucket {
  uint64_t cumulative_count = 0;
  double upper_bound = 0;
};

struct HistogramSample {
  uint64_t sample_count = 0;
  double sample_sum = 0;
  // Finite upper bounds in increasing order; the encoder adds "+Inf".
  std::vector<Bucket> buckets;
};

// The value of one counter, gauge or untyped series: a double, or the exact
// integer of an integer counter or gauge, which the text format writes digit
// for digit (a double holds integers exactly only up to 2^53). Reads as a
// double where one is wanted.
class SampleValue {
 public:
  enum class Kind { Double, Signed, Unsigned };

  SampleValue(double v) : kind_(Kind::Double), d_(v) {}
  template <std::integral I>
  SampleValue(I v) {
    if constexpr (std::is_signed_v<I>) {
      kind_ = Kind::Signed;
      i_ = v;
    } else {
      kind_ = Kind::Unsigned;
      u_ = v;
    }
  }

  Kind kind() const { return kind_; }
  int64_t as_i64() const { return i_; }   // Kind::Signed only
  uint64_t as_u64() const { return u_; }  // Kind::Unsigned only
  double as_double() const {
    switch (kind_) {
      case Kind::Signed:
        return static_cast<double>(i_);
      case Kind::Unsigned:
        return static_cast<double>(u_);
      case Kind::Double:
        break;
    }
    return d_;
  }
  operator double() const { return as_double(); }

 private:
  Kind kind_;
  union {
    double d_;
    int64_t i_;
    uint64_t u_;
  };
};

// One series. Exactly the field of the family's type is expected to be set.
struct Metric {
  std::vector<LabelPair> labels;  // sorted by name
  std::optional<SampleValue> counter;
  std::optional<SampleValue> gauge;
  std::optional<SampleValue> untyped;
  std::optional<HistogramSample> histogram;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::Untyped;
  std::vector<Metric> metrics;
};

// Options shared by every metric kind. The full name joins the non-empty
// namespace, subsystem and name with "_".
struct Opts {
  Opts() = default;
  Opts(std::string name_, std::string help_) : name(std::move(name_)), help(std::move(help_)) {}

  std::string namespace_;
  std::string subsystem;
  std::string name;
  std::string help;
  std::map<std::string, std::string> const_labels;

  Opts& with_namespace(std::string ns) {
    namespace_ = std::move(ns);
    return *this;
  }
  Opts& with_subsystem(std::string s) {
    subsystem = std::move(s);
    return *this;
  }
  Opts& const_label(std::string n, std::string v) {
    const_labels[std::move(n)] = std::move(v);
    return *this;
  }
  std::string fq_name() const;
};

struct HistogramOpts {
  HistogramOpts() = default;
  HistogramOpts(std::string name, std::string help);
  HistogramOpts(Opts o, std::vector<double> b) : common(std::move(o)), buckets(std::move(b)) {}

  Opts common;
  // Upper bounds, strictly increasing; a trailing +Inf is dropped.
  std::vector<double> buckets;

  HistogramOpts& with_buckets(std::vector<double> b) {
    buckets = std::move(b);
    return *this;
  }
};

// 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10.
const std::vector<double>& default_buckets();
// start * factor^i for i in [0, count); start > 0, factor > 1, count >= 1.
Result<std::vector<double>> exponential_buckets(double start, double factor, size_t count);

bool valid_metric_name(std::string_view name);
bool valid_label_name(std::string_view name);

// Describes one family: its full name, help, constant labels and the names of
// its variable labels. Registration compares descriptors.
class Desc {
 public:
  static Result<Desc> make(const Opts& opts, std::vector<std::string> variable_labels);

  const std::string& fq_name() const { return fq_name_; }
  const std::string& help() const { return help_; }
  const std::vector<LabelPair>& const_labels() const { return const_labels_; }
  const std::vector<std::string>& variable_labels() const { return variable_labels_; }
  // Identifies the name and constant label values.
  uint64_t id() const { return id_; }
  // Identifies the help and the label names.
  uint64_t dim_hash() const { return dim_hash_; }

  // Label pairs of one series: constant and variable labels, sorted by name.
  std::vector<LabelPair> label_pairs(const std::vector<std::string>& values) const;

 private:
  std::string fq_name_;
  std::string help_;
  std::vector<LabelPair> const_labels_;
  std::vector<std::string> variable_labels_;
  uint64_t id_ = 0;
  uint64_t dim_hash_ = 0;
};

// What the registry collects from. desc() is stable for the collector's life;
// collect() may be called from any thread at any time.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<const Desc*> desc() const = 0;
  virtual std::vector<MetricFamily> collect() const = 0;
};

}  // namespace nusk::prometheus

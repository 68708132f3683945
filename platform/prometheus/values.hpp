#pragma once
// The value cells behind every series. Updates are lock-free: counters and
// gauges are one atomic word; a histogram spreads its buckets over per-thread
// shards so that concurrent observers do not contend on one cache line.

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/prometheus/metric.hpp"

namespace nusk::prometheus {

namespace detail {

template <class T>
inline void atomic_add(std::atomic<T>& a, T v) {
  if constexpr (std::is_integral_v<T>) {
    a.fetch_add(v, std::memory_order_relaxed);
  } else {
    T old = a.load(std::memory_order_relaxed);
    while (!a.compare_exchange_weak(old, old + v, std::memory_order_relaxed)) {
    }
  }
}

}  // namespace detail

struct NoConfig {};

// A monotonically growing value. T is uint64_t or double.
template <class T>
class CounterCell {
 public:
  using Options = Opts;
  using Config = NoConfig;
  static constexpr MetricType kType = MetricType::Counter;
  static Result<Config> configure(const Options&, const std::vector<std::string>&) { return Config{}; }
  static const Opts& common(const Options& o) { return o; }

  explicit CounterCell(const Config& = {}) {}
  CounterCell(const CounterCell&) = delete;
  CounterCell& operator=(const CounterCell&) = delete;

  void inc() { detail::atomic_add<T>(value_, T(1)); }
  // A negative amount of a floating counter is ignored: counters only grow.
  void inc_by(T v) {
    if constexpr (std::is_floating_point_v<T>) {
      if (!(v >= 0)) return;
    }
    detail::atomic_add<T>(value_, v);
  }
  T get() const { return value_.load(std::memory_order_relaxed); }
  void write(Metric& m) const { m.counter = SampleValue(get()); }

 private:
  std::atomic<T> value_{0};
};

// A value that can go up and down. T is int64_t or double.
template <class T>
class GaugeCell {
 public:
  using Options = Opts;
  using Config = NoConfig;
  static constexpr MetricType kType = MetricType::Gauge;
  static Result<Config> configure(const Options&, const std::vector<std::string>&) { return Config{}; }
  static const Opts& common(const Options& o) { return o; }

  explicit GaugeCell(const Config& = {}) {}
  GaugeCell(const GaugeCell&) = delete;
  GaugeCell& operator=(const GaugeCell&) = delete;

  void set(T v) { value_.store(v, std::memory_order_relaxed); }
  void inc() { add(T(1)); }
  void dec() { sub(T(1)); }
  void add(T v) { detail::atomic_add<T>(value_, v); }
  void sub(T v) { detail::atomic_add<T>(value_, -v); }
  T get() const { return value_.load(std::memory_order_relaxed); }
  void write(Metric& m) const { m.gauge = SampleValue(get()); }

 private:
  std::atomic<T> value_{0};
};

class HistogramCell;

// Times a span of work; observes its length in seconds into the histogram when
// observe_duration() is called or the timer is destroyed, unless discarded.
class HistogramTimer {
 public:
  explicit HistogramTimer(HistogramCell& h) : h_(&h), start_(std::chrono::steady_clock::now()) {}
  HistogramTimer(HistogramTimer&& o) noexcept : h_(o.h_), start_(o.start_) { o.h_ = nullptr; }
  HistogramTimer& operator=(HistogramTimer&&) = delete;
  ~HistogramTimer() { observe_duration(); }

  // Observes and returns the elapsed seconds (0 when already observed).
  double observe_duration();
  void stop_and_discard() { h_ = nullptr; }

 private:
  HistogramCell* h_;
  std::chrono::steady_clock::time_point start_;
};

class HistogramCell {
 public:
  using Options = HistogramOpts;
  using Config = std::shared_ptr<const std::vector<double>>;
  static constexpr MetricType kType = MetricType::Histogram;
  static Result<Config> configure(const Options& o, const std::vector<std::string>& label_names);
  static const Opts& common(const Options& o) { return o.common; }

  explicit HistogramCell(const Config& bounds);
  ~HistogramCell();
  HistogramCell(const HistogramCell&) = delete;
  HistogramCell& operator=(const HistogramCell&) = delete;

  void observe(double v) {
    const std::vector<double>& b = *bounds_;
    // First bound >= v; NaN and values above every bound go to +Inf.
    size_t i = 0;
    while (i < b.size() && !(b[i] >= v)) ++i;
    std::atomic<uint64_t>* s = shard();
    s[1 + i].fetch_add(1, std::memory_order_relaxed);
    uint64_t old = s[0].load(std::memory_order_relaxed);
    while (!s[0].compare_exchange_weak(old, std::bit_cast<uint64_t>(std::bit_cast<double>(old) + v),
                                       std::memory_order_relaxed)) {
    }
  }
  HistogramTimer start_timer() { return HistogramTimer(*this); }

  HistogramSample sample() const;
  uint64_t get_sample_count() const { return sample().sample_count; }
  double get_sample_sum() const { return sample().sample_sum; }
  void write(Metric& m) const { m.histogram = sample(); }

 private:
  std::atomic<uint64_t>* shard() const;

  Config bounds_;
  size_t stride_;  // words per shard, a whole number of cache lines
  std::atomic<uint64_t>* cells_;
};

}  // namespace nusk::prometheus

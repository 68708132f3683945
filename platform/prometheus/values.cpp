/*
 * Implements histogram storage and its timer. Observers update the shard chosen by their thread's
 * slot, and sample adds the shards up into cumulative buckets. configure validates the bounds that
 * the constructor then uses to size the shards.
 */
#include "platform/prometheus/values.hpp"

#include <cmath>
#include <new>
#include <thread>

namespace nusk::prometheus {

namespace {

constexpr size_t kLineWords = 64 / sizeof(uint64_t);

// Smallest power of two not below the hardware thread count, capped at 16: 6 threads give 8
// shards, an unknown count of 0 gives 1.
size_t shard_count() {
  static const size_t n = [] {
    size_t hw = std::thread::hardware_concurrency();
    size_t p = 1;
    while (p < hw && p < 16) p <<= 1;
    return p;
  }();
  return n;
}

std::atomic<unsigned> g_next_thread_slot{0};

unsigned thread_slot() {
  thread_local const unsigned slot = g_next_thread_slot.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

}  // namespace

double HistogramTimer::observe_duration() {
  if (!h_) return 0;
  auto elapsed = std::chrono::steady_clock::now() - start_;
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  // Whole seconds and remainder are converted apart: 1500000000 ns gives 1 + 0.5.
  double secs = static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
  h_->observe(secs);
  h_ = nullptr;
  return secs;
}

Result<HistogramCell::Config> HistogramCell::configure(const Options& o,
                                                       const std::vector<std::string>& labels) {
  for (const auto& l : labels)
    if (l == "le") return make_error("'le' is not allowed as label name in histograms");
  if (o.common.const_labels.contains("le"))
    return make_error("'le' is not allowed as label name in histograms");
  std::vector<double> b = o.buckets;
  // A trailing +Inf is implied by the extra count word, so {1, +Inf} is stored as {1}.
  if (!b.empty() && std::isinf(b.back()) && b.back() > 0) b.pop_back();
  for (size_t i = 0; i < b.size(); ++i) {
    if (std::isnan(b[i])) return make_error("histogram bucket bounds must not be NaN");
    if (i > 0 && !(b[i - 1] < b[i]))
      return make_error("histogram buckets must be in increasing order: " + std::to_string(b[i - 1]) +
                        " >= " + std::to_string(b[i]));
  }
  return std::make_shared<const std::vector<double>>(std::move(b));
}

HistogramCell::HistogramCell(const Config& bounds) : bounds_(bounds) {
  size_t words = 1 + bounds_->size() + 1;  // sum, buckets, +Inf
  // Rounds up to whole cache lines: 3 bounds need 5 words and get 8, 7 bounds need 9 and get 16.
  stride_ = (words + kLineWords - 1) / kLineWords * kLineWords;
  size_t total = stride_ * shard_count();
  void* raw = ::operator new (total * sizeof(std::atomic<uint64_t>), std::align_val_t{64});
  cells_ = static_cast<std::atomic<uint64_t>*>(raw);
  for (size_t i = 0; i < total; ++i) new (&cells_[i]) std::atomic<uint64_t>(0);
  // Word 0 of every shard holds the bits of a double sum; 0.0 is all zero bits.
}

// Atomics of uint64_t need no destructor calls, but the alignment must match the one used to
// allocate.
HistogramCell::~HistogramCell() { ::operator delete (cells_, std::align_val_t{64}); }

std::atomic<uint64_t>* HistogramCell::shard() const {
  // The mask needs a power-of-two shard count: with 16 shards, slot 17 shares shard 1 with slot 1.
  return cells_ + stride_ * (thread_slot() & (shard_count() - 1));
}

// Not an atomic snapshot: the sum may differ by observations in progress. The count is derived
// from the same bucket words, so it agrees with the buckets.
HistogramSample HistogramCell::sample() const {
  const std::vector<double>& b = *bounds_;
  std::vector<uint64_t> counts(b.size() + 1, 0);
  double sum = 0;
  for (size_t s = 0; s < shard_count(); ++s) {
    const std::atomic<uint64_t>* sh = cells_ + stride_ * s;
    sum += std::bit_cast<double>(sh[0].load(std::memory_order_relaxed));
    for (size_t i = 0; i <= b.size(); ++i) counts[i] += sh[1 + i].load(std::memory_order_relaxed);
  }
  HistogramSample out;
  out.sample_sum = sum;
  uint64_t cum = 0;
  out.buckets.reserve(b.size());
  for (size_t i = 0; i < b.size(); ++i) {
    cum += counts[i];
    out.buckets.push_back({cum, b[i]});
  }
  out.sample_count = cum + counts[b.size()];
  return out;
}

}  // namespace nusk::prometheus

/*
 * Pairs a value cell with a descriptor so that both can be collected as a MetricFamily. make()
 * runs the cell type's configure, then builds the Desc, and constructs the object only once both
 * have succeeded. Updates go straight to a cell, while collect() asks each cell to write itself
 * into a Metric labelled through the Desc. In the vector, lookups and collection hold mu_ shared,
 * and adding a child holds it exclusively.
 */
#pragma once
// Registrable metrics: a single series (Single) or a family of series keyed by
// label values (MetricVec). A vector looks its children up under its own
// reader-writer lock; a child, once resolved, is updated without any lock and
// lives as long as its vector.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/prometheus/metric.hpp"
#include "platform/prometheus/values.hpp"

namespace nusk::prometheus {

template <class Cell>
class Single : public Collector, public Cell {
 public:
  using Options = typename Cell::Options;

  // Both steps get an empty label list, which matches the empty value list collect() passes to
  // label_pairs.
  static Result<std::shared_ptr<Single>> make(const Options& opts) {
    auto config = NUSK_TRY(Cell::configure(opts, {}));
    auto desc = NUSK_TRY(Desc::make(Cell::common(opts), {}));
    return std::shared_ptr<Single>(new Single(std::move(desc), config));
  }

  std::vector<const Desc*> desc() const override { return {&desc_}; }
  std::vector<MetricFamily> collect() const override {
    MetricFamily f{desc_.fq_name(), desc_.help(), Cell::kType, {}};
    Metric m;
    m.labels = desc_.label_pairs({});
    // this-> is required: write comes from the dependent base Cell, which unqualified lookup in a
    // template does not search.
    this->write(m);
    f.metrics.push_back(std::move(m));
    return {std::move(f)};
  }

 private:
  Single(Desc d, const typename Cell::Config& c) : Cell(c), desc_(std::move(d)) {}
  Desc desc_;
};

template <class Cell>
class MetricVec : public Collector {
 public:
  using Options = typename Cell::Options;

  static Result<std::shared_ptr<MetricVec>> make(const Options& opts, std::vector<std::string> label_names) {
    // Must run before the next line, which moves label_names away.
    auto config = NUSK_TRY(Cell::configure(opts, label_names));
    auto desc = NUSK_TRY(Desc::make(Cell::common(opts), std::move(label_names)));
    return std::shared_ptr<MetricVec>(new MetricVec(std::move(desc), std::move(config)));
  }

  // The child for these label values (one per variable label, in declared
  // order), created on first use.
  Result<Cell*> get_metric_with_label_values(std::span<const std::string_view> values) {
    const size_t want = desc_.variable_labels().size();
    // find() indexes each child's stored values by the caller's count, so the counts have to agree
    // before any lookup.
    if (values.size() != want)
      return make_error("inconsistent label cardinality, expect " + std::to_string(want) +
                        " label values, but got " + std::to_string(values.size()));
    const uint64_t h = hash(values);
    {
      std::shared_lock lock(mu_);
      if (Cell* c = find(h, values)) return c;
    }
    std::unique_lock lock(mu_);
    // Another thread may have added the same child between the release of the shared lock and this
    // point; without a second lookup the series would exist twice.
    if (Cell* c = find(h, values)) return c;
    Child child;
    // Copies the text, since the caller's views need not outlive the call.
    child.values.assign(values.begin(), values.end());
    child.cell = std::make_unique<Cell>(config_);
    // Taken before the move below. The cell sits on the heap, so its address survives vector
    // growth and rehashing.
    Cell* out = child.cell.get();
    children_[h].push_back(std::move(child));
    return out;
  }

  // As above; a wrong number of values is a programming error and aborts.
  Cell& with_label_values(std::initializer_list<std::string_view> values) {
    return with_label_values(std::span<const std::string_view>(values.begin(), values.size()));
  }
  Cell& with_label_values(std::span<const std::string_view> values) {
    auto r = get_metric_with_label_values(values);
    if (!r) {
      std::fprintf(stderr, "metric %s: %s\n", desc_.fq_name().c_str(), r.error().message().c_str());
      std::abort();
    }
    // The first dereference unwraps the Result, the second the Cell pointer.
    return **r;
  }

  std::vector<const Desc*> desc() const override { return {&desc_}; }
  // The shared lock keeps the set of children fixed but does not stop cell updates, so series may
  // reflect slightly different moments. Their order is that of the unordered map, and a vector
  // without children yields a family without metrics.
  std::vector<MetricFamily> collect() const override {
    MetricFamily f{desc_.fq_name(), desc_.help(), Cell::kType, {}};
    std::shared_lock lock(mu_);
    for (const auto& [h, list] : children_) {
      for (const Child& c : list) {
        Metric m;
        m.labels = desc_.label_pairs(c.values);
        c.cell->write(m);
        f.metrics.push_back(std::move(m));
      }
    }
    return {std::move(f)};
  }

 private:
  struct Child {
    std::vector<std::string> values;
    std::unique_ptr<Cell> cell;
  };

  MetricVec(Desc d, typename Cell::Config c) : desc_(std::move(d)), config_(std::move(c)) {}

  // Folds the values in label order. Equal hashes do not prove equal labels, so find() still
  // compares the strings.
  static uint64_t hash(std::span<const std::string_view> values) {
    uint64_t h = detail::kFnvBasis;
    for (auto v : values) h = detail::fnv_append(h, v);
    return h;
  }

  // The caller must hold mu_, shared or exclusive, and pass as many values as there are variable
  // labels.
  Cell* find(uint64_t h, std::span<const std::string_view> values) const {
    auto it = children_.find(h);
    if (it == children_.end()) return nullptr;
    for (const Child& c : it->second) {
      bool same = true;
      for (size_t i = 0; i < values.size() && same; ++i) same = c.values[i] == values[i];
      if (same) return c.cell.get();
    }
    return nullptr;
  }

  Desc desc_;
  typename Cell::Config config_;
  mutable std::shared_mutex mu_;
  // Label hash to the children sharing it; colliding label sets sit side by side in one list.
  // Entries are only added, which keeps handed-out Cell pointers valid.
  std::unordered_map<uint64_t, std::vector<Child>> children_;
};

using IntCounterChild = CounterCell<uint64_t>;
using CounterChild = CounterCell<double>;
using IntGaugeChild = GaugeCell<int64_t>;
using GaugeChild = GaugeCell<double>;
using HistogramChild = HistogramCell;

using IntCounter = Single<IntCounterChild>;
using Counter = Single<CounterChild>;
using IntGauge = Single<IntGaugeChild>;
using Gauge = Single<GaugeChild>;
using Histogram = Single<HistogramChild>;

using IntCounterVec = MetricVec<IntCounterChild>;
using CounterVec = MetricVec<CounterChild>;
using IntGaugeVec = MetricVec<IntGaugeChild>;
using GaugeVec = MetricVec<GaugeChild>;
using HistogramVec = MetricVec<HistogramChild>;

}  // namespace nusk::prometheus

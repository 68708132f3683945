/*
 * Keeps the set of registered collectors and turns them into one sorted snapshot. Registration and
 * removal work on descriptor ids and on a per-name hash of help and label names, with the mutex
 * guarding the four containers together. gather copies the handles under that mutex, then
 * collects, merges and sorts without it. The free functions forward to a single process-wide
 * instance.
 */
#include "platform/prometheus/registry.hpp"

#include <algorithm>

#include "platform/log/log.hpp"

namespace nusk::prometheus {

namespace {

// XOR makes the result independent of descriptor order, so the same set of descriptors gives the
// same id in register_collector and unregister.
uint64_t combine(const std::vector<const Desc*>& descs) {
  uint64_t h = 0;
  for (const Desc* d : descs) h ^= d->id() * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull;
  return h;
}

}  // namespace

Status Registry::register_collector(std::shared_ptr<Collector> c) {
  std::vector<const Desc*> descs = c->desc();
  if (descs.empty()) return make_error("collector has no descriptors");
  std::lock_guard lock(mu_);
  uint64_t cid = combine(descs);
  if (collectors_.contains(cid)) return make_error("Duplicate metrics collector registration attempted");
  std::set<uint64_t> new_ids;
  std::map<std::string, uint64_t> new_dims;
  for (const Desc* d : descs) {
    // The second test catches a collector that lists one descriptor twice.
    if (desc_ids_.contains(d->id()) || !new_ids.insert(d->id()).second)
      return make_error("descriptor " + d->fq_name() +
                        " already exists with the same fully-qualified name and const label values");
    auto it = dim_hashes_.find(d->fq_name());
    if ((it != dim_hashes_.end() && it->second != d->dim_hash()) ||
        (new_dims.contains(d->fq_name()) && new_dims[d->fq_name()] != d->dim_hash()))
      return make_error("a previously registered descriptor with the same fully-qualified name as " +
                        d->fq_name() + " has different label names or a different help string");
    new_dims[d->fq_name()] = d->dim_hash();
  }
  // State changes start here, after all descriptors have passed, so a refused collector leaves the
  // registry as it was.
  desc_ids_.insert(new_ids.begin(), new_ids.end());
  dim_hashes_.insert(new_dims.begin(), new_dims.end());
  collectors_.emplace(cid, std::move(c));
  order_.push_back(cid);
  return {};
}

Status Registry::unregister(const std::shared_ptr<Collector>& c) {
  std::vector<const Desc*> descs = c->desc();
  std::lock_guard lock(mu_);
  uint64_t cid = combine(descs);
  auto it = collectors_.find(cid);
  if (it == collectors_.end()) return make_error("collector is not registered");
  collectors_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), cid), order_.end());
  for (const Desc* d : descs) desc_ids_.erase(d->id());
  // Drop the name's label dimensions once no collector describes it any more.
  for (const Desc* d : descs) {
    // The collector itself has already been erased from the map, so a match here means that
    // another one still uses the name.
    bool still = false;
    for (const auto& [id, other] : collectors_)
      for (const Desc* od : other->desc()) still = still || od->fq_name() == d->fq_name();
    if (!still) dim_hashes_.erase(d->fq_name());
  }
  return {};
}

std::vector<MetricFamily> Registry::gather() const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::lock_guard lock(mu_);
    // The copied handles keep a collector alive if it is unregistered while gather is still
    // collecting it.
    for (uint64_t id : order_) cs.push_back(collectors_.at(id));
  }
  // Collect without the registry lock, so a slow collector delays nobody's
  // registration.
  std::map<std::string, MetricFamily> by_name;
  for (const auto& c : cs) {
    for (MetricFamily& f : c->collect()) {
      auto it = by_name.find(f.name);
      if (it == by_name.end()) {
        by_name.emplace(f.name, std::move(f));
        continue;
      }
      // Collectors may share a family name, for example with different const labels. The first one
      // gathered sets type and help, and a later family that disagrees is left out.
      if (it->second.type != f.type || it->second.help != f.help) {
        NUSK_WARN(kTarget, "gathered family {} with inconsistent help or type, skipped", f.name);
        continue;
      }
      for (Metric& m : f.metrics) it->second.metrics.push_back(std::move(m));
    }
  }
  std::vector<MetricFamily> out;
  out.reserve(by_name.size());
  for (auto& [name, f] : by_name) {
    if (f.metrics.empty()) continue;
    // Being stable, the sort keeps equal label sets in gathering order, so unique below retains
    // the series of the collector registered first.
    std::stable_sort(f.metrics.begin(), f.metrics.end(),
                     [](const Metric& a, const Metric& b) { return a.labels < b.labels; });
    auto dup = std::adjacent_find(f.metrics.begin(), f.metrics.end(),
                                  [](const Metric& a, const Metric& b) { return a.labels == b.labels; });
    if (dup != f.metrics.end()) {
      NUSK_WARN(kTarget, "gathered family {} holds a series twice, duplicates dropped", name);
      f.metrics.erase(std::unique(f.metrics.begin(), f.metrics.end(),
                                  [](const Metric& a, const Metric& b) { return a.labels == b.labels; }),
                      f.metrics.end());
    }
    out.push_back(std::move(f));
  }
  return out;
}

Registry& default_registry() {
  // Allocated on the heap and not deleted, so destructors that run at process exit can still reach
  // it.
  static Registry* r = new Registry();
  return *r;
}

Status register_collector(std::shared_ptr<Collector> c) {
  return default_registry().register_collector(std::move(c));
}

std::vector<MetricFamily> gather() { return default_registry().gather(); }

}  // namespace nusk::prometheus

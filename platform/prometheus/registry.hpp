#pragma once
// A registry of collectors. Registration checks descriptors for clashes;
// gather collects every collector and returns the families sorted by name,
// their series sorted by label pairs, with empty families left out.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/prometheus/metric.hpp"

namespace nusk::prometheus {

inline constexpr std::string_view kTarget = "nusk::prometheus";

class Registry {
 public:
  // Fails when the collector (or one with the same descriptors) is already
  // registered, or when a descriptor clashes with a registered one.
  Status register_collector(std::shared_ptr<Collector> c);
  Status unregister(const std::shared_ptr<Collector>& c);
  std::vector<MetricFamily> gather() const;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::shared_ptr<Collector>> collectors_;  // by combined desc id
  std::vector<uint64_t> order_;                                // registration order
  std::set<uint64_t> desc_ids_;
  std::map<std::string, uint64_t> dim_hashes_;  // by full name
};

// The process-wide registry; created on first use and never destroyed.
Registry& default_registry();
Status register_collector(std::shared_ptr<Collector> c);
std::vector<MetricFamily> gather();

}  // namespace nusk::prometheus

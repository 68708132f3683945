#pragma once
// The exposition of the whole default registry.

#include <string>
#include <string_view>

namespace nusk_system::system_mod::metrics {

inline constexpr std::string_view kTarget = "nusk_system::system_mod::metrics";

// The default registry in the Prometheus text format. With simplify, counters
// that are 0 and histograms without observations are left out. Encoding
// failures are logged and the text written so far is returned.
std::string dump(bool simplify);

}  // namespace nusk_system::system_mod::metrics

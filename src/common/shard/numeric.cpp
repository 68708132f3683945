#include "src/common/shard/numeric.hpp"

#include <cmath>
#include <limits>

namespace nusk::common::shard {

uint64_t saturating_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  // 2^64 is exactly representable; every double below it converts safely.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

uint64_t round_saturating_u64(double v) { return saturating_u64(std::round(v)); }

uint64_t ceil_saturating_u64(double v) { return saturating_u64(std::ceil(v)); }

}  // namespace nusk::common::shard

#include "src/common/shard/numeric.hpp"

#include <cmath>

#include "components/nusk_system/src/readable.hpp"

namespace nusk::common::shard {

// One saturating conversion for the whole service: the configuration's sizes
// use the same rule.
uint64_t saturating_u64(double v) { return nusk_system::readable::saturating_f64_to_u64(v); }

uint64_t round_saturating_u64(double v) { return saturating_u64(std::round(v)); }

uint64_t ceil_saturating_u64(double v) { return saturating_u64(std::ceil(v)); }

}  // namespace nusk::common::shard

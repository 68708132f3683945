#pragma once
// Float-to-integer conversions of the shard model.
//
// A plain static_cast of an out-of-range or NaN double to an integer is
// undefined behaviour; every conversion here saturates instead.

#include <cstdint>

namespace nusk::common::shard {

// Truncates towards zero; NaN and negatives give 0, values at or above 2^64
// give UINT64_MAX.
uint64_t saturating_u64(double v);

// Rounds half away from zero, then saturates as saturating_u64.
uint64_t round_saturating_u64(double v);

// Rounds up, then saturates as saturating_u64.
uint64_t ceil_saturating_u64(double v);

}  // namespace nusk::common::shard

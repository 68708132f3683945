#pragma once
// Float-to-integer conversions and float texts shared by the shard model.
//
// A plain static_cast of an out-of-range or NaN double to an integer is
// undefined behaviour; every conversion here saturates instead.

#include <cstdint>
#include <string>
#include <string_view>

namespace nusk::common::shard {

// Truncates towards zero; NaN and negatives give 0, values at or above 2^64
// give UINT64_MAX.
uint64_t saturating_u64(double v);

// Rounds half away from zero, then saturates as saturating_u64.
uint64_t round_saturating_u64(double v);

// Rounds up, then saturates as saturating_u64.
uint64_t ceil_saturating_u64(double v);

// The shortest text that reads back to the same double. Whole values carry
// ".0" (1.0, 3.0); magnitudes from 1e16 up and below 1e-4 use an exponent
// without '+' or leading zeros (1e16, 1.5e-7). NaN, inf and -inf print as
// "NaN", "inf" and "-inf".
std::string f64_debug(double v);

// The shortest round-trip text without the ".0" of whole values and without
// an exponent (1, 0.5, 10000000000000000).
std::string f64_plain(double v);

}  // namespace nusk::common::shard

namespace nusk::common::shard {
// `s` between double quotes with the escapes of the log forms.
std::string quoted(std::string_view s);
}  // namespace nusk::common::shard

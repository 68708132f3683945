#pragma once
// The readings of the shard statistics and compactions come from the
// process's one time source (rt::TimeSource), which their owner hands in;
// these are the conversions they share.

#include <cstdint>

#include "platform/runtime/time.hpp"

namespace nusk::meta::writer::common {

using rt::MonoTime;
using rt::TimeRef;
using rt::WallTime;

// Whole milliseconds since the Unix epoch; 0 for a time before the epoch.
uint64_t unix_ms(WallTime t);

// Seconds with fraction from `from` to `to`; 0 when `to` lies before `from`.
double elapsed_secs(WallTime from, WallTime to);

}  // namespace nusk::meta::writer::common
